/*
 * Points descriptor 1 at a scratch file and restores it from a saved duplicate at destruction.
 * Flushing stdout before each switch keeps buffered text on the side where it was printed, and
 * Text() flushes so the file is complete.
 */
#include "StdoutCapture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"

namespace movira::test {

StdoutCapture::StdoutCapture()
{
    std::fflush(stdout);
    path_ = ScratchDir("stdout") + "/captured.txt";
    captureFd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    savedFd_ = ::dup(STDOUT_FILENO);
    if (captureFd_ >= 0) ::dup2(captureFd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    std::fflush(stdout);
    if (savedFd_ >= 0) {
        ::dup2(savedFd_, STDOUT_FILENO);
        ::close(savedFd_);
    }
    if (captureFd_ >= 0) ::close(captureFd_);
}

std::string StdoutCapture::Text()
{
    std::fflush(stdout);
    return ReadFile(path_);
}

} // namespace movira::test
