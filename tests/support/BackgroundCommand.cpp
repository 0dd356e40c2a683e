/*
 * Runs a shell command in a process group of its own, so that signals to the negative pid also
 * reach the programs it starts. Destruction sends SIGTERM, waits up to about a second (50 times 20
 * ms), then sends SIGKILL.
 */
#include "BackgroundCommand.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace movira::test {

BackgroundCommand::BackgroundCommand(const std::string &command)
{
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
}

bool BackgroundCommand::Running() const
{
    return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0;
}

BackgroundCommand::~BackgroundCommand()
{
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

} // namespace movira::test
