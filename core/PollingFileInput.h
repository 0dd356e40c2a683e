#pragma once
// Local inputs that can block in the kernel: named pipes and character
// devices. A blocking open of a pipe with no writer, or a read from a writer
// that sends nothing, never returns, and nothing could stop the player then.
// This input opens them without blocking and waits in short polls, asking
// FFmpeg's interrupt callback (a stop, the opening's deadline, the reader's
// time-out) between them.
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira {

class PollingFileInput {
public:
    // True when the URL is a local path that names a pipe or a character device.
    static bool Needed(const std::string &url);
    // The opened input, or null when the path cannot be opened (FFmpeg's own
    // opening then reports the error).
    static std::unique_ptr<PollingFileInput> Open(const std::string &url, AVIOInterruptCB interrupt);

    ~PollingFileInput(); // frees the I/O context, then closes the file
    PollingFileInput(const PollingFileInput &) = delete;
    PollingFileInput &operator=(const PollingFileInput &) = delete;

    // The I/O context to hand to avformat_open_input as the input's pb.
    AVIOContext *Io() const { return io_; }

private:
    PollingFileInput() = default;
    static int Read(void *opaque, uint8_t *buf, int size);

    int fd_ = -1;
    bool pipe_ = false;
    bool gotData_ = false;
    AVIOContext *io_ = nullptr;
    AVIOInterruptCB interrupt_{};
};

} // namespace movira
