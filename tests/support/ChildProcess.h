#pragma once
// A shell command run as a child process in a process group of its own (a
// feeding ffmpeg, the player program). The destructor ends the whole group.
#include <chrono>
#include <optional>
#include <string>

namespace movira::test {

class ChildProcess {
public:
    // Runs `sh -c command`; standard output and error go to outputFile when given.
    explicit ChildProcess(const std::string &command, const std::string &outputFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Running();
    // Sends a signal to the whole group.
    void Signal(int signal);
    // The exit status (128 + signal for a killed child), or nothing after the time-out.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    std::optional<int> status_;
};

} // namespace movira::test
