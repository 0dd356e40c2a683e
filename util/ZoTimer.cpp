#include "util/ZoTimer.h"

#include "platform/PlatformThread.h"
#include "util/CosLog.h"

namespace {
constexpr std::chrono::milliseconds kStartedTimeout{1000};
}

ZoTimer::ZoTimer() : ZoTimer(Hooks {}) {}

ZoTimer::ZoTimer(Hooks timerHooks) : hooks(std::move(timerHooks))
{
    if (!hooks.startThread) hooks.startThread = movira::platform::StartThread;
    if (!hooks.waitStarted)
        hooks.waitStarted = [](movira::platform::Event &started) { return started.Wait(kStartedTimeout); };
}

ZoTimer::~ZoTimer() { Stop(); }

bool ZoTimer::OnWorkerThread() const { return workerThreadId.load() == std::this_thread::get_id(); }

void ZoTimer::SetCallback(Callback newCallback, void *argument)
{
    if (OnWorkerThread()) {
        Cos_LogPrintf("ZoTimer::SetCallback", __LINE__, "MEMISC", COS_LOG_ERR, "called from the timer's own callback, refused");
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    callback = std::move(newCallback);
    callbackArg = argument;
}

void ZoTimer::JoinWorker(std::thread &worker)
{
    // Wakes a worker in its wait; one inside the callback is waited for.
    stopEvent.Set();
    worker.join();
    stopEvent.Reset();
    workerThreadId.store(std::thread::id());
}

bool ZoTimer::Start(std::uint32_t interval)
{
    if (OnWorkerThread()) {
        Cos_LogPrintf("ZoTimer::Start", __LINE__, "MEMISC", COS_LOG_ERR, "called from the timer's own callback, refused");
        return false;
    }
    Stop();
    intervalMs.store(interval);
    const std::uint32_t startGeneration = generation.load();
    startedEvent.Reset();
    std::thread worker;
    if (!hooks.startThread([this, startGeneration] { ThreadProc(startGeneration); }, worker)) return false;
    if (hooks.waitStarted(startedEvent)) {
        thread = std::move(worker);
        return true;
    }
    // Too late: retire the new worker. It may have reached its loop just now,
    // so it is woken as well as outdated, and it never calls the callback.
    generation.fetch_add(1);
    JoinWorker(worker);
    return false;
}

bool ZoTimer::Stop()
{
    if (OnWorkerThread()) {
        // Joining itself would never return (or abort the process).
        Cos_LogPrintf("ZoTimer::Stop", __LINE__, "MEMISC", COS_LOG_ERR, "called from the timer's own callback, refused");
        return false;
    }
    generation.fetch_add(1);
    if (!thread.joinable()) return true;
    JoinWorker(thread);
    return true;
}

void ZoTimer::ThreadProc(std::uint32_t startGeneration)
{
    if (startGeneration != generation.load()) return;
    std::lock_guard<std::mutex> lock(mutex);
    workerThreadId.store(std::this_thread::get_id());
    startedEvent.Set();
    std::uint32_t waitMs = intervalMs.load();
    bool first = true;
    while (startGeneration == generation.load()) {
        if (first && hooks.loopEntered) hooks.loopEntered();
        first = false;
        if (stopEvent.Wait(std::chrono::milliseconds(waitMs))) break;
        // Retired during the wait: no call after a stop or a new start.
        if (startGeneration != generation.load()) break;
        if (!callback) continue;
        int result = callback(callbackArg);
        waitMs = result > 0 ? static_cast<std::uint32_t>(result) : intervalMs.load();
    }
}
