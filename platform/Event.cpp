/*
 * Builds the event from a flag under a mutex and a condition variable.
 */
#include "platform/Event.h"

namespace movira::platform {

void Event::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    // An auto-reset signal can satisfy just one waiter, so waking the others would be pointless.
    if (manualReset_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

void Event::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Testing the flag lets an earlier Set count and ignores spurious wake-ups.
    if (!changed_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
    if (!manualReset_) signalled_ = false;
    return true;
}

bool Event::IsSet() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return signalled_;
}

} // namespace movira::platform
