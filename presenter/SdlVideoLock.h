#pragma once
// SDL's video subsystem exists once per process: one X connection, one event
// queue, and process-wide settings (hints, the YUV conversion mode) that its
// render calls read. Each display touches its own SDL objects on its own
// thread only, but displays of several players may run on several threads:
// every SDL video, render and event call is made while holding this lock, and
// the lock is held for those calls only, never while the application is
// called. Recursive, so that a locked step may call another locked step.
#include <cstdint>
#include <mutex>

namespace movira {

class SdlVideoLock {
public:
    SdlVideoLock();
    ~SdlVideoLock();
    SdlVideoLock(const SdlVideoLock &) = delete;
    SdlVideoLock &operator=(const SdlVideoLock &) = delete;

    // Counts the ends of SDL's video subsystem: SDL objects made before the
    // last end were destroyed by it. Read and raised under the lock.
    static uint64_t VideoGeneration();
    static void VideoEnded();

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

} // namespace movira
