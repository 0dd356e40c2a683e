#pragma once
// An event as the Windows one: set, reset and a wait with a time-out. An
// auto-reset event lets one successful wait through and clears itself.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace movira::platform {

class Event {
public:
    explicit Event(bool manualReset = false) : manualReset_(manualReset) {}
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void Set();
    void Reset();
    // True when the event came within the time-out, false on a time-out.
    bool Wait(std::chrono::milliseconds timeout);
    bool IsSet() const;

private:
    const bool manualReset_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool signalled_ = false;
};

} // namespace movira::platform
