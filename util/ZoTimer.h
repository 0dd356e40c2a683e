#pragma once
// Calls one callback again and again on a worker thread of its own. The
// callback's result above 0 sets the wait before the next call; 0 or below
// returns to the configured interval. A generation number ties each worker to
// the start that made it, so a stop or a new start retires an old worker even
// when it wakes late.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Event.h"

class ZoTimer {
public:
    using Callback = std::function<int(void *)>;

    // Seams for tests; the defaults are the real thread start and a 1000 ms
    // wait for the worker's start signal.
    struct Hooks {
        std::function<bool(std::function<void()>, std::thread &)> startThread;
        // Waits for the start signal; false counts as a time-out.
        std::function<bool(movira::platform::Event &)> waitStarted;
        // Runs on a worker once, when it first passes its loop test.
        std::function<void()> loopEntered;
    };

    ZoTimer();
    explicit ZoTimer(Hooks hooks);
    ~ZoTimer();
    ZoTimer(const ZoTimer &) = delete;
    ZoTimer &operator=(const ZoTimer &) = delete;

    // Only while stopped: a running worker holds the lock that this takes.
    // Refused from the callback itself.
    void SetCallback(Callback callback, void *argument);

    // (Re)starts the worker; the first call comes one interval later. False
    // when no worker started (the timer is then stopped) or when called from
    // the callback.
    bool Start(std::uint32_t intervalMs);

    // Retires the worker and waits for it, a running callback included. True,
    // except from the callback's own thread, where it is refused (false).
    bool Stop();

private:
    void ThreadProc(std::uint32_t startGeneration);
    bool OnWorkerThread() const;
    void JoinWorker(std::thread &worker);

    std::mutex mutex;
    std::thread thread;
    std::atomic<std::uint32_t> generation{0};
    movira::platform::Event startedEvent;
    movira::platform::Event stopEvent;
    Callback callback;
    void *callbackArg = nullptr;
    std::atomic<std::uint32_t> intervalMs{0};
    std::atomic<std::thread::id> workerThreadId{};
    Hooks hooks;
};
