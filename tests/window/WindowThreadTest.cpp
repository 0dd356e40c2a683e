// Timer windows and timers of the window thread, on a fake clock where timing
// matters and on the real one where the waits themselves are the point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <vector>

#include "platform/WindowThread.h"
#include "platform/movira_platform.h"

namespace mp = movira::platform;
using namespace std::chrono_literals;

namespace {

constexpr const char *kClass = "TestTimerClass";

// The fake clock: a fixed origin plus an offset that the test advances.
std::atomic<int64_t> g_fakeMs{0};
const auto g_origin = std::chrono::steady_clock::now();

void UseFakeClock()
{
    g_fakeMs = 0;
    mp::SetClockForTesting([] { return g_origin + std::chrono::milliseconds(g_fakeMs.load()); });
}

void Advance(int64_t ms) { g_fakeMs += ms; }

// Records every call of TimerProc, and optionally runs an action inside it.
struct Call {
    mp::WindowHandle window;
    unsigned int message;
    uintptr_t id;
};
std::vector<Call> g_calls;
std::function<void(mp::WindowHandle, uintptr_t)> g_insideProc;

void RecordingProc(mp::WindowHandle window, unsigned int message, uintptr_t id, uint32_t)
{
    g_calls.push_back({window, message, id});
    if (g_insideProc) g_insideProc(window, id);
}

int CallsOf(uintptr_t id)
{
    int n = 0;
    for (const Call &c : g_calls) n += c.id == id;
    return n;
}

class WindowThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mp::RegisterWindowClass(kClass, mp::DefWindowProc);
        g_calls.clear();
        g_insideProc = nullptr;
    }
    void TearDown() override { mp::SetClockForTesting(nullptr); }

    mp::WindowHandle NewWindow()
    {
        mp::WindowHandle w = mp::CreateTimerWindow(kClass, "title");
        EXPECT_NE(w, nullptr);
        return w;
    }
};

TEST_F(WindowThreadTest, PeriodIsAtLeastTenMilliseconds)
{
    UseFakeClock();
    struct Case {
        uint32_t requestedMs;
        int64_t effectiveMs;
    };
    const Case cases[] = {{0, 10}, {1, 10}, {9, 10}, {10, 10}, {25, 25}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requestedMs);
        g_calls.clear();
        mp::WindowHandle w = NewWindow();
        ASSERT_EQ(mp::SetTimer(w, 7, c.requestedMs, RecordingProc), 7u);
        Advance(c.effectiveMs - 1);
        EXPECT_EQ(mp::PumpMessages(0), 0);
        Advance(1);
        EXPECT_EQ(mp::PumpMessages(0), 1);
        // Periodic until killed.
        Advance(c.effectiveMs);
        EXPECT_EQ(mp::PumpMessages(0), 1);
        ASSERT_EQ(g_calls.size(), 2u);
        EXPECT_EQ(g_calls[0].window, w);
        EXPECT_EQ(g_calls[0].message, mp::kTimerMessage);
        EXPECT_EQ(g_calls[0].id, 7u);
        EXPECT_TRUE(mp::KillTimer(w, 7));
        Advance(1000);
        EXPECT_EQ(mp::PumpMessages(0), 0);
        EXPECT_TRUE(mp::DestroyWindow(w));
    }
}

TEST_F(WindowThreadTest, RearmReplacesThePeriodAndRestartsTheCountdown)
{
    UseFakeClock();
    mp::WindowHandle w = NewWindow();
    ASSERT_EQ(mp::SetTimer(w, 1, 50, RecordingProc), 1u);
    Advance(40);
    ASSERT_EQ(mp::SetTimer(w, 1, 20, RecordingProc), 1u); // due at 60 now, not 50
    Advance(15);
    EXPECT_EQ(mp::PumpMessages(0), 0);
    Advance(5);
    EXPECT_EQ(mp::PumpMessages(0), 1);
    Advance(20);
    EXPECT_EQ(mp::PumpMessages(0), 1);
    EXPECT_EQ(CallsOf(1), 2); // one timer, never two
}

TEST_F(WindowThreadTest, NoBurstAfterABusySpell)
{
    UseFakeClock();
    mp::WindowHandle w = NewWindow();
    ASSERT_NE(mp::SetTimer(w, 3, 10, RecordingProc), 0u);
    Advance(200); // twenty periods without pumping
    EXPECT_EQ(mp::PumpMessages(0), 1);
    EXPECT_EQ(mp::PumpMessages(0), 0);
    Advance(9);
    EXPECT_EQ(mp::PumpMessages(0), 0);
    Advance(1);
    EXPECT_EQ(mp::PumpMessages(0), 1);
    EXPECT_EQ(CallsOf(3), 2);
}

TEST_F(WindowThreadTest, ProcedureMayChangeTimersWhileCalled)
{
    UseFakeClock();
    mp::WindowHandle w = NewWindow();
    mp::WindowHandle created = nullptr;
    // Timer 1 (due first) kills timer 2, re-arms itself at 30 ms, and makes a
    // new window with a timer; timer 3 destroys its own window.
    mp::WindowHandle doomed = NewWindow();
    ASSERT_NE(mp::SetTimer(w, 1, 10, RecordingProc), 0u);
    Advance(1);
    ASSERT_NE(mp::SetTimer(w, 2, 10, RecordingProc), 0u);
    ASSERT_NE(mp::SetTimer(doomed, 3, 10, RecordingProc), 0u);
    g_insideProc = [&](mp::WindowHandle window, uintptr_t id) {
        if (id == 1 && !created) {
            EXPECT_TRUE(mp::KillTimer(window, 2));
            EXPECT_EQ(mp::SetTimer(window, 1, 30, RecordingProc), 1u);
            created = mp::CreateTimerWindow(kClass, "inner");
            ASSERT_NE(created, nullptr);
            EXPECT_EQ(mp::SetTimer(created, 4, 10, RecordingProc), 4u);
        }
        if (id == 3) {
            EXPECT_TRUE(mp::DestroyWindow(window));
            EXPECT_FALSE(mp::KillTimer(window, 3));
        }
    };
    Advance(10);
    EXPECT_EQ(mp::PumpMessages(0), 2); // timers 1 and 3; 2 was killed, 4 is new
    EXPECT_EQ(CallsOf(1), 1);
    EXPECT_EQ(CallsOf(2), 0);
    EXPECT_EQ(CallsOf(3), 1);
    EXPECT_EQ(CallsOf(4), 0);
    EXPECT_FALSE(mp::IsTimerWindow(doomed));
    Advance(10);
    EXPECT_EQ(mp::PumpMessages(0), 1); // only the new window's timer
    EXPECT_EQ(CallsOf(4), 1);
    Advance(20);
    EXPECT_EQ(mp::PumpMessages(0), 2); // timer 1 at its new 30 ms period, and 4
    EXPECT_EQ(CallsOf(1), 2);
    EXPECT_EQ(CallsOf(3), 1);
}

TEST_F(WindowThreadTest, OtherThreadsCannotTouchTheWindow)
{
    UseFakeClock();
    mp::WindowHandle w = NewWindow();
    ASSERT_NE(mp::SetTimer(w, 5, 10, RecordingProc), 0u);
    std::thread other([w] {
        EXPECT_EQ(mp::SetTimer(w, 5, 100, RecordingProc), 0u);
        EXPECT_EQ(mp::GetLastError(), mp::kErrorAccessDenied);
        EXPECT_EQ(mp::SetTimer(w, 6, 10, RecordingProc), 0u);
        EXPECT_FALSE(mp::KillTimer(w, 5));
        EXPECT_EQ(mp::GetLastError(), mp::kErrorAccessDenied);
        EXPECT_FALSE(mp::DestroyWindow(w));
        EXPECT_EQ(mp::GetLastError(), mp::kErrorAccessDenied);
        EXPECT_TRUE(mp::IsTimerWindow(w));
        // Its own pump never runs the owner's timers.
        EXPECT_EQ(mp::PumpMessages(0), 0);
    });
    other.join();
    Advance(10);
    EXPECT_EQ(mp::PumpMessages(0), 1); // unchanged: still 10 ms, still armed
    EXPECT_EQ(CallsOf(5), 1);
    EXPECT_EQ(CallsOf(6), 0);
}

TEST_F(WindowThreadTest, WindowsEndWithTheirThread)
{
    const std::size_t before = mp::LiveTimerWindowCount();
    std::vector<mp::WindowHandle> windows;
    std::thread owner([&] {
        for (int i = 0; i < 3; ++i) windows.push_back(mp::CreateTimerWindow(kClass, "t"));
        mp::SetTimer(windows[0], 1, 10, RecordingProc);
    });
    owner.join();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(mp::LiveTimerWindowCount(), before);
    for (mp::WindowHandle w : windows) {
        EXPECT_NE(w, nullptr);
        EXPECT_FALSE(mp::IsTimerWindow(w));
    }
}

TEST_F(WindowThreadTest, FailuresAreResults)
{
    EXPECT_FALSE(mp::RegisterWindowClass(kClass, mp::DefWindowProc));
    EXPECT_EQ(mp::GetLastError(), mp::kErrorClassAlreadyExists);
    EXPECT_EQ(mp::CreateTimerWindow("NoSuchClass", "t"), nullptr);
    EXPECT_EQ(mp::GetLastError(), mp::kErrorCannotFindWindowClass);

    mp::InjectWindowFailures(1, 1);
    EXPECT_EQ(mp::CreateTimerWindow(kClass, "t"), nullptr);
    EXPECT_EQ(mp::GetLastError(), mp::kErrorNotEnoughMemory);
    mp::WindowHandle w = NewWindow();
    EXPECT_EQ(mp::SetTimer(w, 9, 10, RecordingProc), 0u);
    EXPECT_EQ(mp::SetTimer(w, 9, 10, RecordingProc), 9u); // only one injected

    EXPECT_EQ(mp::SetTimer(w, 0, 10, RecordingProc), 0u);
    EXPECT_EQ(mp::SetTimer(nullptr, 1, 10, RecordingProc), 0u);
    EXPECT_EQ(mp::GetLastError(), mp::kErrorInvalidWindowHandle);
    EXPECT_FALSE(mp::KillTimer(w, 12345));
    EXPECT_TRUE(mp::DestroyWindow(w));
    EXPECT_FALSE(mp::DestroyWindow(w));
    EXPECT_EQ(mp::GetLastError(), mp::kErrorInvalidWindowHandle);
    EXPECT_EQ(mp::PumpMessages(-1), -1);
}

TEST_F(WindowThreadTest, PostedTaskWakesAWaitingPump)
{
    std::atomic<bool> ran{false};
    const std::thread::id pumpThread = std::this_thread::get_id();
    ASSERT_TRUE(mp::PostTask(pumpThread, [] {})); // also makes this thread's queue
    EXPECT_EQ(MvrPlatform_PumpMessages(0), 1);
    std::thread poster([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(mp::PostTask(pumpThread, [&] { ran = std::this_thread::get_id() == pumpThread; }));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MvrPlatform_PumpMessages(30000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s); // woken, not timed out
    poster.join();
    EXPECT_TRUE(ran);

    std::thread stranger([] {});
    const std::thread::id gone = stranger.get_id();
    stranger.join();
    EXPECT_FALSE(mp::PostTask(gone, [] {}));
}

// Whether the descriptor is readable within waitMs.
bool Readable(int fd, int waitMs)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

TEST_F(WindowThreadTest, PumpDescriptorIsReadableWhileThePumpHasWork)
{
    const int fd = MvrPlatform_GetPumpFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MvrPlatform_GetPumpFd(), fd);
    EXPECT_EQ(MvrPlatform_PumpMessages(0), 0);
    EXPECT_FALSE(Readable(fd, 0));

    // A task posted from another thread wakes a host's poll; the pump takes it.
    const std::thread::id pumpThread = std::this_thread::get_id();
    std::thread poster([&] { EXPECT_TRUE(mp::PostTask(pumpThread, [] {})); });
    EXPECT_TRUE(Readable(fd, 30000));
    poster.join();
    EXPECT_EQ(MvrPlatform_PumpMessages(0), 1);
    EXPECT_FALSE(Readable(fd, 0));

    // A timer makes it readable when due, not before; killed, it is quiet again.
    mp::WindowHandle w = NewWindow();
    ASSERT_NE(mp::SetTimer(w, 1, 60000, RecordingProc), 0u);
    EXPECT_FALSE(Readable(fd, 0));
    ASSERT_NE(mp::SetTimer(w, 2, 10, RecordingProc), 0u);
    EXPECT_TRUE(Readable(fd, 30000));
    EXPECT_TRUE(mp::KillTimer(w, 2));
    EXPECT_FALSE(Readable(fd, 0));

    // The pump runs the due timer; the descriptor then waits for its next period.
    ASSERT_NE(mp::SetTimer(w, 2, 1000, RecordingProc), 0u);
    EXPECT_TRUE(Readable(fd, 30000));
    EXPECT_EQ(MvrPlatform_PumpMessages(0), 1);
    EXPECT_EQ(CallsOf(2), 1);
    EXPECT_FALSE(Readable(fd, 0));

    // Each thread has its own; work queued before it was asked for counts.
    std::thread other([&] {
        ASSERT_TRUE(mp::PostTask(std::this_thread::get_id(), [] {}));
        const int otherFd = MvrPlatform_GetPumpFd();
        EXPECT_GE(otherFd, 0);
        EXPECT_NE(otherFd, fd);
        EXPECT_TRUE(Readable(otherFd, 0));
        EXPECT_EQ(MvrPlatform_PumpMessages(0), 1);
        EXPECT_FALSE(Readable(otherFd, 0));
    });
    other.join();
    EXPECT_TRUE(mp::DestroyWindow(w));
}

TEST_F(WindowThreadTest, RealPumpRunsTimersOnlyWhilePumping)
{
    mp::WindowHandle w = NewWindow();
    ASSERT_NE(mp::SetTimer(w, 1, 1, RecordingProc), 0u);
    std::this_thread::sleep_for(100ms); // not pumping: nothing runs, nothing queues up
    EXPECT_TRUE(g_calls.empty());
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 200ms) mp::PumpMessages(50);
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(g_calls.size(), 1u);
    // A 1 ms request runs at 10 ms: at most one call per 10 ms, plus the first.
    EXPECT_LE(static_cast<int64_t>(g_calls.size()), elapsedMs / 10 + 1);
    // An empty pump waits out its time.
    EXPECT_TRUE(mp::KillTimer(w, 1));
    const auto waitStart = std::chrono::steady_clock::now();
    EXPECT_EQ(mp::PumpMessages(30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 30ms);
}

} // namespace
