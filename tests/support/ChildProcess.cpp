/*
 * Starts a shell command in a new process group and follows it through one stored exit status.
 * Wait is the only place that reaps the child: Running is a wait of zero length, and the
 * destructor waits after SIGTERM and again after SIGKILL.
 */
#include "ChildProcess.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace movira::test {

ChildProcess::ChildProcess(const std::string &command, const std::string &outputFile)
{
    pid_ = fork();
    if (pid_ == 0) {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        // Reading from /dev/null gives the command an immediate end of input, so it cannot take
        // the terminal's.
        if (in >= 0) dup2(in, 0);
        if (!outputFile.empty()) {
            int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
        }
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_); // also here, so that Signal cannot race the child's own call
}

bool ChildProcess::Running()
{
    return !Wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::Signal(int signal)
{
    // Once the status is stored the child has been reaped and its number may be used again, so no
    // signal is sent.
    if (pid_ > 0 && !status_) kill(-pid_, signal);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // An exit code passes through unchanged; a child ended by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (got < 0) {
            status_ = -1;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return status_;
}

ChildProcess::~ChildProcess()
{
    if (pid_ <= 0) return;
    if (!status_) {
        kill(-pid_, SIGTERM);
        if (!Wait(std::chrono::milliseconds(1000))) {
            kill(-pid_, SIGKILL);
            Wait(std::chrono::milliseconds(5000));
        }
    }
}

} // namespace movira::test
