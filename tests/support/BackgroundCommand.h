#pragma once
// A shell command run in the background for the length of a test (a feeding
// ffmpeg, for example); the destructor ends its process group.
#include <string>

namespace movira::test {

class BackgroundCommand {
public:
    explicit BackgroundCommand(const std::string &command);
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand &) = delete;
    BackgroundCommand &operator=(const BackgroundCommand &) = delete;

    bool Running() const;

private:
    int pid_ = -1;
};

} // namespace movira::test
