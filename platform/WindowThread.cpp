/*
 * Runs window timers and posted tasks on the thread that owns them. A process-wide Registry
 * records window owners and task queues, while a thread's windows and timers sit in its
 * thread_local ThreadState and need no lock. PostTask finds the target's queue through the
 * registry and wakes its pump. PumpMessages repeats RunPass and a wait until something ran or the
 * time is up. Changes to timers end in ArmTimerFd, which keeps the pump descriptor in step. The
 * registry mutex and a queue mutex are never held together; keep it so.
 */
#include "platform/WindowThread.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/movira_platform.h"

namespace movira::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Shared by the owning thread, the registry and a poster in the middle of PostTask, so it can
// outlive its thread; closed then tells the poster that nobody will run the task.
struct TaskQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    // The pump descriptor's event counter, once the thread asked for it:
    // non-zero exactly while tasks is not empty.
    int eventFd = -1;
};

void SignalTasks(TaskQueue &queue) // under queue.mutex
{
    if (queue.eventFd < 0) return;
    // Writes add up in the counter, and a single read takes it back to zero, however many tasks
    // were posted.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(queue.eventFd, &one, sizeof one);
}

void ClearTasksSignal(TaskQueue &queue) // under queue.mutex
{
    if (queue.eventFd < 0) return;
    uint64_t count = 0;
    // The descriptor is non-blocking, so reading a zero counter returns at once instead of hanging
    // with the mutex held.
    [[maybe_unused]] ssize_t n = read(queue.eventFd, &count, sizeof count);
}

// Process-wide: which thread owns which window, the task queues by thread, the
// class names, and the test seams.
struct Registry {
    std::mutex mutex;
    std::map<WindowHandle, std::thread::id> windowOwners;
    std::map<std::thread::id, std::shared_ptr<TaskQueue>> queues;
    std::set<std::string> classes;
    // Raised by 2 before use, so the first handle is 0x10002. Handles are numbers, not addresses,
    // and must not be dereferenced.
    uintptr_t lastHandle = 0x10000;
    int createWindowFailures = 0;
    int setTimerFailures = 0;
    std::function<Clock::time_point()> clock;
    // Atomic so that Now can skip the mutex while no test clock is set.
    std::atomic<bool> fakeClock{false};
};

Registry &TheRegistry()
{
    static Registry registry;
    return registry;
}

Clock::time_point Now()
{
    Registry &registry = TheRegistry();
    if (registry.fakeClock.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(registry.mutex);
        // Checked again under the mutex, since the clock may have been removed after the flag was
        // read. The test clock runs with the mutex held and must not call anything here that locks
        // the registry.
        if (registry.clock) return registry.clock();
    }
    return Clock::now();
}

thread_local uint32_t t_lastError = 0;

bool Fail(uint32_t error)
{
    // Returns false so that a caller can record the error and fail in one statement.
    t_lastError = error;
    return false;
}

struct TimerEntry {
    TimerProc procedure = nullptr;
    milliseconds period{kMinimumTimerPeriodMs};
    Clock::time_point due;
};

struct WindowEntry {
    WindowProc procedure = nullptr;
    std::map<uintptr_t, TimerEntry> timers;
};

// The layer's state of one thread. Its windows and timers are touched only by
// the thread itself; other threads reach only its task queue.
class ThreadState {
public:
    ThreadState() : queue_(std::make_shared<TaskQueue>())
    {
        Registry &registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // From here on other threads can post to this one.
        registry.queues[std::this_thread::get_id()] = queue_;
    }

    ~ThreadState()
    {
        Registry &registry = TheRegistry();
        {
            // Leaves the registry first, so no new poster finds the queue. One that already holds
            // it is stopped by closed, which is set under the queue's mutex together with closing
            // eventFd.
            std::lock_guard<std::mutex> lock(registry.mutex);
            for (const auto &[handle, entry] : windows) registry.windowOwners.erase(handle);
            registry.queues.erase(std::this_thread::get_id());
        }
        windows.clear();
        // Tasks that never ran are destroyed with this variable, after the queue's mutex is
        // released, because their captures may run code of their own.
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(queue_->mutex);
            queue_->closed = true;
            dropped.swap(queue_->tasks);
            if (queue_->eventFd >= 0) close(queue_->eventFd);
            queue_->eventFd = -1;
        }
        if (timerFd >= 0) close(timerFd);
        if (pumpFd >= 0) close(pumpFd);
    }

    ThreadState(const ThreadState &) = delete;
    ThreadState &operator=(const ThreadState &) = delete;

    TaskQueue &Queue() { return *queue_; }

    std::map<WindowHandle, WindowEntry> windows;
    // The pump descriptor (an epoll set of the task counter and timerFd) and
    // the timer descriptor armed for the thread's next due timer; -1 until
    // the thread asks for the descriptor.
    int pumpFd = -1;
    int timerFd = -1;

private:
    std::shared_ptr<TaskQueue> queue_;
};

ThreadState &CurrentThreadState()
{
    // Built on the thread's first use of the layer and destroyed when the thread ends.
    // Construction locks the registry mutex, so the first call must not come while that mutex is
    // held.
    thread_local ThreadState state;
    return state;
}

// The calling thread's entry of a window; null with the last error set when
// the window is unknown or another thread's.
WindowEntry *OwnWindow(WindowHandle window)
{
    ThreadState &state = CurrentThreadState();
    auto it = state.windows.find(window);
    if (it != state.windows.end()) return &it->second;
    // The window is not in this thread's map; if the registry still knows it, it belongs to
    // another thread.
    Fail(IsTimerWindow(window) ? kErrorAccessDenied : kErrorInvalidWindowHandle);
    return nullptr;
}

bool TakeInjectedFailure(int Registry::*counter)
{
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A failure is used up by the call that takes it; at zero, calls go through normally.
    if (registry.*counter <= 0) return false;
    --(registry.*counter);
    return true;
}

int RunPostedTasks(ThreadState &state)
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(state.Queue().mutex);
        // Clearing and swapping under one lock keeps the counter and the queue in agreement: a
        // later post sets both again.
        ClearTasksSignal(state.Queue());
        tasks.swap(state.Queue().tasks);
    }
    int ran = 0;
    // Runs unlocked, so a task may post. What it posts goes to the state's queue and waits for the
    // next pass, so a task that reposts itself cannot trap this loop.
    for (auto &task : tasks) {
        if (task) task();
        ++ran;
    }
    return ran;
}

// One pass: the tasks queued before it, then every timer due at its start,
// each at most once, looked up afresh before each call.
int RunPass(ThreadState &state)
{
    int ran = RunPostedTasks(state);

    const Clock::time_point passStart = Now();
    // Holds keys rather than pointers, because a procedure may erase the windows and timers
    // collected here.
    struct Due {
        Clock::time_point due;
        WindowHandle window;
        uintptr_t id;
    };
    std::vector<Due> dueTimers;
    for (const auto &[window, entry] : state.windows) {
        for (const auto &[id, timer] : entry.timers) {
            if (timer.due <= passStart) dueTimers.push_back({timer.due, window, id});
        }
    }
    // Earliest first; timers due at the same moment keep the order of window, then id.
    std::stable_sort(dueTimers.begin(), dueTimers.end(),
                     [](const Due &a, const Due &b) { return a.due < b.due; });

    for (const Due &candidate : dueTimers) {
        auto window = state.windows.find(candidate.window);
        if (window == state.windows.end()) continue;
        auto timer = window->second.timers.find(candidate.id);
        // Killed, or re-armed by an earlier procedure of this pass.
        if (timer == window->second.timers.end() || timer->second.due > passStart) continue;
        const Clock::time_point firedAt = Now();
        // Counts from the time of firing, not from the old due time: a 10 ms timer due at 100 but
        // fired at 137 is next due at 147. Set before the call, so a nested pump does not find the
        // timer still due.
        timer->second.due = firedAt + timer->second.period;
        // Copied out because the procedure may kill its own timer or window, after which the entry
        // is gone.
        TimerProc procedure = timer->second.procedure;
        ++ran;
        if (procedure) procedure(candidate.window, kTimerMessage, candidate.id, GetTickCount());
    }
    return ran;
}

bool NextTimerDue(const ThreadState &state, Clock::time_point &due)
{
    bool any = false;
    for (const auto &[window, entry] : state.windows) {
        for (const auto &[id, timer] : entry.timers) {
            // due is written only when a timer exists; on false the caller's value is unchanged.
            if (!any || timer.due < due) due = timer.due;
            any = true;
        }
    }
    return any;
}

// Arms the timer descriptor for the thread's next due timer, or disarms it.
// Arming also clears an expiry already counted, so the descriptor reads as
// ready exactly while a timer is due.
void ArmTimerFd(const ThreadState &state)
{
    if (state.timerFd < 0) return;
    // Left at zero when there is no timer, which disarms the descriptor.
    itimerspec spec{};
    Clock::time_point due;
    if (NextTimerDue(state, due)) {
        // The descriptor runs on the real monotonic clock (steady_clock's);
        // the layer's clock may be a test's.
        auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (Clock::now() + (due - Now())).time_since_epoch())
                      .count();
        at = std::max<decltype(at)>(at, 1); // 0 would disarm
        // Splits the nanoseconds: 2,500,000,000 becomes 2 s and 500,000,000 ns.
        spec.it_value.tv_sec = static_cast<time_t>(at / 1000000000);
        spec.it_value.tv_nsec = static_cast<long>(at % 1000000000);
    }
    // The time is absolute, so one already past expires at once and an overdue timer makes the
    // descriptor readable.
    timerfd_settime(state.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

int OpenPumpFd(ThreadState &state)
{
    if (state.pumpFd >= 0) return state.pumpFd;
    int events = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int set = epoll_create1(EPOLL_CLOEXEC);
    bool ok = events >= 0 && timer >= 0 && set >= 0;
    for (int fd : {events, timer}) {
        epoll_event member{};
        member.events = EPOLLIN;
        member.data.fd = fd;
        // Once something has failed, epoll_ctl is no longer called, so it never gets a descriptor
        // that could not be made.
        ok = ok && epoll_ctl(set, EPOLL_CTL_ADD, fd, &member) == 0;
    }
    if (!ok) {
        // The state is untouched so far, so after a failure the next call simply tries again.
        for (int fd : {events, timer, set})
            if (fd >= 0) close(fd);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(state.Queue().mutex);
        state.Queue().eventFd = events;
        // Tasks posted before this point found no counter to signal, so their signal is made up
        // for here; ArmTimerFd below does the same for timers already set.
        if (!state.Queue().tasks.empty()) SignalTasks(state.Queue());
    }
    state.timerFd = timer;
    state.pumpFd = set;
    ArmTimerFd(state);
    return set;
}

} // namespace

bool RegisterWindowClass(const char *className, WindowProc procedure)
{
    if (!className || !*className) return Fail(kErrorInvalidParameter);
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (!registry.classes.insert(className).second) return Fail(kErrorClassAlreadyExists);
    (void)procedure; // timers carry their own procedures; no message reaches it
    return true;
}

WindowHandle CreateTimerWindow(const char *className, const char *title)
{
    (void)title;
    // Comes before the registry is locked, since building the state takes the same mutex.
    ThreadState &state = CurrentThreadState();
    if (TakeInjectedFailure(&Registry::createWindowFailures)) {
        Fail(kErrorNotEnoughMemory);
        return nullptr;
    }
    Registry &registry = TheRegistry();
    WindowHandle handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (!className || !registry.classes.count(className)) {
            Fail(kErrorCannotFindWindowClass);
            return nullptr;
        }
        registry.lastHandle += 2;
        handle = reinterpret_cast<WindowHandle>(registry.lastHandle);
        registry.windowOwners[handle] = std::this_thread::get_id();
    }
    // Needs no lock: only the owning thread touches this map.
    state.windows[handle] = WindowEntry{};
    return handle;
}

bool DestroyWindow(WindowHandle window)
{
    if (!OwnWindow(window)) return false;
    ThreadState &state = CurrentThreadState();
    {
        Registry &registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.windowOwners.erase(window);
    }
    state.windows.erase(window);
    // The window may have held the next due timer.
    ArmTimerFd(state);
    return true;
}

bool IsTimerWindow(WindowHandle window)
{
    if (!window) return false;
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.windowOwners.count(window) != 0;
}

uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t elapseMs, TimerProc procedure)
{
    WindowEntry *entry = OwnWindow(window);
    if (!entry) return 0;
    // All refusals come before the timer map is touched, so a failed call leaves an existing timer
    // running as it was.
    if (id == 0) {
        Fail(kErrorInvalidParameter);
        return 0;
    }
    if (TakeInjectedFailure(&Registry::setTimerFailures)) {
        Fail(kErrorNotEnoughMemory);
        return 0;
    }
    // An elapse of 0 becomes 10 ms.
    const uint32_t periodMs = std::clamp(elapseMs, kMinimumTimerPeriodMs, kMaximumTimerPeriodMs);
    // Finds the existing timer or creates it, so arming an id again overwrites it and does not add
    // a second one.
    TimerEntry &timer = entry->timers[id];
    timer.procedure = procedure;
    timer.period = milliseconds(periodMs);
    timer.due = Now() + timer.period;
    ArmTimerFd(CurrentThreadState());
    return id;
}

bool KillTimer(WindowHandle window, uintptr_t id)
{
    WindowEntry *entry = OwnWindow(window);
    if (!entry) return false;
    if (entry->timers.erase(id) == 0) return Fail(kErrorInvalidTimer);
    ArmTimerFd(CurrentThreadState());
    return true;
}

intptr_t DefWindowProc(WindowHandle, unsigned int, uintptr_t, intptr_t) { return 0; }

uint32_t GetLastError() { return t_lastError; }

uint32_t GetTickCount()
{
    auto ms = std::chrono::duration_cast<milliseconds>(Now().time_since_epoch()).count();
    // Keeps the low 32 bits: 4,294,967,301 ms reads as 5.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

int PumpMessages(int maxWaitMs)
{
    if (maxWaitMs < 0) return -1;
    ThreadState &state = CurrentThreadState();
    const Clock::time_point deadline = Now() + milliseconds(maxWaitMs);
    for (;;) {
        // Comes before the deadline check, so a wait of 0 still runs what is ready.
        int ran = RunPass(state);
        // The timers that ran are due again later: the descriptor waits for that.
        ArmTimerFd(state);
        if (ran > 0) return ran;
        const Clock::time_point now = Now();
        if (now >= deadline) return 0;
        Clock::time_point wakeAt = deadline;
        Clock::time_point timerDue;
        // A timer may come due before the deadline. This thread alone changes its timers, so the
        // chosen time stays right during the wait.
        if (NextTimerDue(state, timerDue) && timerDue < wakeAt) wakeAt = timerDue;
        std::unique_lock<std::mutex> lock(state.Queue().mutex);
        // The condition is tested under the mutex before sleeping, so a task posted since the pass
        // is not missed. Whatever ends the wait, the next pass decides what runs.
        state.Queue().wake.wait_for(lock, wakeAt - now, [&] { return !state.Queue().tasks.empty(); });
    }
}

bool PostTask(std::thread::id thread, std::function<void()> task)
{
    // Makes sure the calling thread has a queue to be found, and does so before the lock below.
    if (thread == std::this_thread::get_id()) CurrentThreadState();
    std::shared_ptr<TaskQueue> queue;
    {
        Registry &registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.queues.find(thread);
        if (it == registry.queues.end()) return false;
        // This reference keeps the queue alive if its thread ends before the push.
        queue = it->second;
    }
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->closed) return false;
        queue->tasks.push_back(std::move(task));
        SignalTasks(*queue);
    }
    // Notified after unlocking, so the woken pump does not run straight into a held mutex.
    queue->wake.notify_one();
    return true;
}

int PumpFd() { return OpenPumpFd(CurrentThreadState()); }

void InjectWindowFailures(int createWindowFailures, int setTimerFailures)
{
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Replaces what was left of earlier counts; 0 turns the failures off.
    registry.createWindowFailures = createWindowFailures;
    registry.setTimerFailures = setTimerFailures;
}

std::size_t LiveTimerWindowCount()
{
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.windowOwners.size();
}

void SetClockForTesting(std::function<Clock::time_point()> now)
{
    Registry &registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The flag is taken from now before the move below empties it.
    registry.fakeClock.store(static_cast<bool>(now), std::memory_order_release);
    registry.clock = std::move(now);
}

} // namespace movira::platform

extern "C" int MvrPlatform_PumpMessages(int maxWaitMs)
{
    return movira::platform::PumpMessages(maxWaitMs);
}

extern "C" int MvrPlatform_GetPumpFd(void)
{
    return movira::platform::PumpFd();
}
