// ZoTimer: the first call after one interval, the callback's result as the
// next wait, stop and restart against a running worker, late and failed starts,
// and calls from the callback's own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/TestSupport.h"
#include "util/CosLog.h"
#include "util/ZoTimer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records every call of the callback; the callback answers from a script.
struct Recorder {
    // Guards times, threads and inCallback, which the worker thread writes. results, runTime and
    // during are read without it, so a test sets them before Start.
    std::mutex mutex;
    std::condition_variable called;
    std::vector<Clock::time_point> times;
    std::vector<int> threads; // kernel thread ids: never reused at once, unlike std::thread::id
    std::vector<int> results; // the answer of call n; 0 past the end
    std::chrono::milliseconds runTime {0};
    bool inCallback = false;
    std::function<void()> during; // runs inside each call

    // The closure holds a bare this, so the Recorder must outlive the timer. The tests declare it
    // before the timer, and destruction in reverse order then ends the timer first.
    ZoTimer::Callback Callback()
    {
        return [this](void *arg) {
            EXPECT_EQ(arg, this);
            std::size_t n;
            {
                std::lock_guard<std::mutex> lock(mutex);
                inCallback = true;
                // Taken before the push, so n is this call's index from 0; the local copy still
                // picks the right answer once the lock is gone.
                n = times.size();
                times.push_back(Clock::now());
                threads.push_back(gettid());
            }
            // Signalled before during and the sleep, so WaitForCalls can return while the callback
            // is still running.
            called.notify_all();
            // Runs with the mutex released, so the hook may call into the timer without holding up
            // a test thread that wants the recorder.
            if (during) during();
            std::this_thread::sleep_for(runTime);
            {
                std::lock_guard<std::mutex> lock(mutex);
                inCallback = false;
            }
            called.notify_all();
            return n < results.size() ? results[n] : 0;
        };
    }

    // count is the total since the Recorder was made, not a number of further calls. Returns false
    // on a time-out.
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return called.wait_for(lock, timeout, [&] { return times.size() >= count; });
    }

    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.size();
    }

    // Measured from start to start, so it includes the run time of call n. Call n+1 must already
    // be recorded; the index is not checked.
    std::chrono::milliseconds Gap(std::size_t n) // between call n and n+1
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::chrono::duration_cast<std::chrono::milliseconds>(times[n + 1] - times[n]);
    }
};

std::chrono::milliseconds Since(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
}

} // namespace

TEST(ZoTimer, FirstCallComesOneIntervalAfterTheStartThenPeriodically)
{
    Recorder rec;
    rec.runTime = 10ms;
    ZoTimer timer;
    timer.SetCallback(rec.Callback(), &rec);
    // Read before Start, so thread creation can only lengthen the measured span, never shorten it
    // below the interval.
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(timer.Start(50));
    ASSERT_TRUE(rec.WaitForCalls(4));
    EXPECT_TRUE(timer.Stop());
    EXPECT_GE(Since(start, rec.times[0]), 50ms);
    // Four calls give three gaps, each at least 50 ms of wait plus 10 ms of sleep in the callback.
    // There is no upper bound, as a busy machine may stretch them.
    for (std::size_t n = 0; n + 1 < 4; ++n) EXPECT_GE(rec.Gap(n), 60ms) << "interval plus the callback's run time";
}

TEST(ZoTimer, CallbackResultSetsTheNextWait)
{
    // The upper bounds tell the rules apart: if the 1000 stuck, the gap after -5 would reach 1000
    // ms and fail, and if the 30 were ignored, the last gap would be 400 ms.
    struct Case {
        int result;
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    // Interval 400 ms: a positive result replaces it once, 0 or below keeps it.
    const Case cases[] = {
        {1000, 1000ms, 10000ms},
        {-5, 400ms, 1000ms},
        {0, 400ms, 1000ms},
        {30, 30ms, 400ms},
    };
    Recorder rec;
    for (const Case &c : cases) rec.results.push_back(c.result);
    ZoTimer timer;
    timer.SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer.Start(400));
    // The answer of call n shapes gap n, so four rows need a fifth call to close the last gap.
    ASSERT_TRUE(rec.WaitForCalls(std::size(cases) + 1));
    timer.Stop();
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        EXPECT_GE(rec.Gap(n), cases[n].atLeast) << "after result " << cases[n].result;
        EXPECT_LT(rec.Gap(n), cases[n].below) << "after result " << cases[n].result;
    }
}

TEST(ZoTimer, StopRightAfterStartAndStopWhenNeverStarted)
{
    Recorder rec;
    ZoTimer never;
    EXPECT_TRUE(never.Stop());

    ZoTimer timer;
    timer.SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer.Start(30));
    EXPECT_TRUE(timer.Stop());
    // A second Stop finds nothing running and must still report success. The sleep that follows
    // spans three intervals of 30 ms, enough for a surviving worker to show itself.
    EXPECT_TRUE(timer.Stop());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.Count(), 0u);
}

TEST(ZoTimer, StopWaitsForARunningCallbackAndNoCallFollows)
{
    Recorder rec;
    // Long enough that Stop arrives while the callback sleeps, since WaitForCalls returns at the
    // call's beginning.
    rec.runTime = 300ms;
    ZoTimer timer;
    timer.SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer.Start(10));
    ASSERT_TRUE(rec.WaitForCalls(1));
    EXPECT_TRUE(timer.Stop());
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_FALSE(rec.inCallback) << "Stop returned while the callback ran";
    }
    std::size_t after = rec.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.Count(), after);
}

TEST(ZoTimer, RestartRetiresTheOldWorkerBeforeReturning)
{
    Recorder rec;
    ZoTimer timer;
    timer.SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer.Start(15));
    ASSERT_TRUE(rec.WaitForCalls(2));
    // No Stop in between: Start itself has to end the running worker. The time is read after it
    // returns, so a later call on the old thread means that worker outlived Start.
    ASSERT_TRUE(timer.Start(25));
    Clock::time_point restarted = Clock::now();
    // May already include a call by the new worker. Two more calls after this point make sure that
    // the last recorded thread is the new one.
    std::size_t before = rec.Count();
    ASSERT_TRUE(rec.WaitForCalls(before + 2));
    timer.Stop();

    std::lock_guard<std::mutex> lock(rec.mutex);
    const int oldWorker = rec.threads[0];
    for (std::size_t n = 0; n < rec.times.size(); ++n) {
        if (rec.threads[n] == oldWorker) {
            EXPECT_LT(rec.times[n], restarted) << "old worker called after the restart";
        }
    }
    EXPECT_NE(rec.threads.back(), oldWorker);
}

TEST(ZoTimer, DestroyingARunningTimerStopsItFirst)
{
    Recorder rec;
    rec.runTime = 50ms;
    auto timer = std::make_unique<ZoTimer>();
    timer->SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer->Start(5));
    ASSERT_TRUE(rec.WaitForCalls(1));
    // The callback is probably still in its 50 ms sleep here. A surviving worker would call again
    // about 55 ms after its last call, within the 100 ms watched below.
    timer.reset();
    std::size_t after = rec.Count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.Count(), after);
}

TEST(ZoTimer, WorkerThatReachesItsLoopAfterStartGaveUpNeverCalls)
{
    Recorder rec;
    ZoTimer::Hooks hooks;
    // The start signal comes, but too late for Start: it counts as a time-out.
    hooks.waitStarted = [](movira::platform::Event &started) {
        // Waits for the real signal, so the worker does exist, then reports failure to Start.
        started.Wait(5000ms);
        return false;
    };
    hooks.loopEntered = [] { std::this_thread::sleep_for(50ms); };
    ZoTimer timer(hooks);
    timer.SetCallback(rec.Callback(), &rec);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(timer.Start(300));
    // Start must wake the worker as it gives up; joining one that slept through its interval would
    // take at least 300 ms.
    EXPECT_LT(Since(start, Clock::now()), 300ms) << "the late worker was left to wait out its interval";
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_TRUE(timer.Stop());
}

TEST(ZoTimer, WorkerThatStartsLateOrNotAtAllNeverCalls)
{
    struct Case {
        const char *name;
        ZoTimer::Hooks hooks;
    };
    std::vector<Case> cases;
    {
        ZoTimer::Hooks late;
        // The body starts after 100 ms but waitStarted below allows 10 ms, so Start has given up
        // before the body runs. body is captured by value because the hook returns first.
        late.startThread = [](std::function<void()> body, std::thread &thread) {
            thread = std::thread([body] {
                std::this_thread::sleep_for(100ms);
                body();
            });
            return true;
        };
        late.waitStarted = [](movira::platform::Event &started) { return started.Wait(10ms); };
        cases.push_back({"starts after the wait", late});
        ZoTimer::Hooks none;
        // Leaves the thread object empty, so the later Stop and the destructor meet a timer
        // without a worker.
        none.startThread = [](std::function<void()>, std::thread &) { return false; };
        cases.push_back({"thread cannot be made", none});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        ZoTimer timer(c.hooks);
        timer.SetCallback(rec.Callback(), &rec);
        EXPECT_FALSE(timer.Start(20));
        // Covers the 100 ms delay plus the 20 ms interval, so a late worker that went on would
        // have called by now.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(rec.Count(), 0u);
        EXPECT_TRUE(timer.Stop());
    }
}

TEST(ZoTimer, CallsFromTheCallbackItselfAreRefused)
{
    std::string dir = movira::test::ScratchDir("timer-log");
    // The test gets no result from SetCallback, so the log is where its refusal can be seen.
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    Recorder rec;
    ZoTimer timer;
    std::vector<bool> answers;
    rec.during = [&] {
        // Only the first call makes the attempts; later calls find answers filled and just count.
        if (!answers.empty()) return;
        answers.push_back(timer.Stop());
        answers.push_back(timer.Start(5));
        timer.SetCallback(nullptr, nullptr);
    };
    timer.SetCallback(rec.Callback(), &rec);
    ASSERT_TRUE(timer.Start(10));
    // Had Stop or the null callback taken effect during call one, calls two and three would not
    // arrive.
    ASSERT_TRUE(rec.WaitForCalls(3)) << "the timer keeps running after the refusals";
    EXPECT_TRUE(timer.Stop());
    EXPECT_EQ(answers, (std::vector<bool> {false, false}));
    Cos_LogClose();
    std::string log = movira::test::ReadFile(dir + "/log/mvr_run_0.log");
    for (const char *func : {"ZoTimer::Stop", "ZoTimer::Start", "ZoTimer::SetCallback"})
        EXPECT_NE(log.find(std::string("[") + func + ":"), std::string::npos) << func;
}
