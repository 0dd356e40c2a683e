#pragma once
// Captures what the process writes to standard output (file descriptor 1)
// while an instance lives; Text() gives what was written so far.
#include <string>

namespace movira::test {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    std::string Text();

private:
    int savedFd_ = -1;
    int captureFd_ = -1;
    std::string path_;
};

} // namespace movira::test
