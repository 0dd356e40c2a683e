#pragma once
// SDL's video subsystem exists once per process: one X connection, one event
// queue, and process-wide settings (hints, the YUV conversion mode) that its
// render calls read. Each display touches its own SDL objects on its own
// thread only, but displays of several players may run on several threads:
// every SDL video, render and event call is made while holding this lock, and
// the lock is held for those calls only, never while the application is
// called. Recursive, so that a locked step may call another locked step.
#include <mutex>

namespace movira {

class SdlVideoLock {
public:
    SdlVideoLock();
    ~SdlVideoLock();
    SdlVideoLock(const SdlVideoLock &) = delete;
    SdlVideoLock &operator=(const SdlVideoLock &) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

} // namespace movira
