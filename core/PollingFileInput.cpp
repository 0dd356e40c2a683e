#include "core/PollingFileInput.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movira {

namespace {

constexpr int kBufferSize = 32768;
constexpr int kWaitMs = 10;

// The path of a local URL ("/a", "a", "file:/a"), or "" for other schemes.
std::string LocalPath(const std::string &url)
{
    if (url.rfind("file:", 0) == 0) return url.substr(5);
    const auto colon = url.find(':');
    if (colon != std::string::npos && url.find('/') > colon) return ""; // a scheme
    return url;
}

} // namespace

bool PollingFileInput::Needed(const std::string &url)
{
    const std::string path = LocalPath(url);
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

std::unique_ptr<PollingFileInput> PollingFileInput::Open(const std::string &url, AVIOInterruptCB interrupt)
{
    const std::string path = LocalPath(url);
    // A pipe opened so returns at once, with or without a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<PollingFileInput> input(new PollingFileInput());
    input->fd_ = fd;
    struct stat st {};
    input->pipe_ = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    input->interrupt_ = interrupt;
    auto *buffer = static_cast<unsigned char *>(av_malloc(kBufferSize));
    if (!buffer) return nullptr;
    input->io_ = avio_alloc_context(buffer, kBufferSize, 0, input.get(), &PollingFileInput::Read, nullptr, nullptr);
    if (!input->io_) {
        av_free(buffer);
        return nullptr;
    }
    return input;
}

PollingFileInput::~PollingFileInput()
{
    if (io_) {
        av_freep(&io_->buffer); // FFmpeg may have replaced the buffer given
        avio_context_free(&io_);
    }
    if (fd_ >= 0) close(fd_);
}

int PollingFileInput::Read(void *opaque, uint8_t *buf, int size)
{
    auto *self = static_cast<PollingFileInput *>(opaque);
    for (;;) {
        const ssize_t n = read(self->fd_, buf, static_cast<size_t>(size));
        if (n > 0) {
            self->gotData_ = true;
            return static_cast<int>(n);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return AVERROR(errno);
        // A device's 0 is its end. A pipe reads 0 while it has no writer: before
        // the first came (wait for it), or after the writers left, which shows
        // as a hang-up or follows the data.
        if (n == 0 && (!self->pipe_ || self->gotData_)) return AVERROR_EOF;
        pollfd p{self->fd_, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return AVERROR_EOF;
        const AVIOInterruptCB &cb = self->interrupt_;
        if (cb.callback && cb.callback(cb.opaque)) return AVERROR_EXIT;
    }
}

} // namespace movira
