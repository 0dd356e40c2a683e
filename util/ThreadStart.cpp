#include "util/ThreadStart.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/PlatformSystem.h"

namespace movira {

namespace {

struct StartReport {
    SDL_ThreadFunction fn = nullptr;
    void *data = nullptr;
    std::mutex mutex;
    std::condition_variable reported;
    unsigned long threadId = 0;
    bool done = false;
};

int ReportingEntry(void *opaque)
{
    // Shared with the creator, which may have stopped waiting already.
    const std::shared_ptr<StartReport> start = *std::unique_ptr<std::shared_ptr<StartReport>>(
        static_cast<std::shared_ptr<StartReport> *>(opaque));
    {
        std::lock_guard<std::mutex> lock(start->mutex);
        start->threadId = static_cast<unsigned long>(platform::CurrentThreadId());
        start->done = true;
    }
    start->reported.notify_all();
    return start->fn(start->data);
}

} // namespace

SDL_Thread *CreateThreadWithId(SDL_ThreadFunction fn, const char *name, void *data, unsigned long &threadId)
{
    threadId = 0;
    auto start = std::make_shared<StartReport>();
    start->fn = fn;
    start->data = data;
    auto handedOver = std::make_unique<std::shared_ptr<StartReport>>(start);
    SDL_Thread *thread = SDL_CreateThread(&ReportingEntry, name, handedOver.get());
    if (!thread) return nullptr;
    handedOver.release(); // the new thread owns it now
    std::unique_lock<std::mutex> lock(start->mutex);
    if (start->reported.wait_for(lock, std::chrono::milliseconds(kThreadIdWaitMs), [&] { return start->done; }))
        threadId = start->threadId;
    return thread;
}

} // namespace movira
