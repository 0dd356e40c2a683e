// The refresh's choice of frames on a fake clock, the registry of timer ids,
// and the timer procedure on the window thread's real timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "VideoTestKit.h"
#include "platform/WindowThread.h"
#include "platform/movira_platform.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/VideoDisplayAccess.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;
using namespace movira::test;

namespace {

using DisplayAccess = movira::ZoVideoDisplayTestAccess;

// Stands for a missing stamp. NaN compares false with every number, so the cases that use it show
// that the timing code falls back to a usable value instead of passing NaN on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a frame with stamps and serial but no picture, which is enough for FrameDuration: it is
// called without a display and gets only the two frames and a maximum.
std::shared_ptr<ZoFrame> Stamped(double pts, double duration, int32_t serial = 1)
{
    auto f = std::make_shared<ZoFrame>();
    f->pts = pts;
    f->duration = duration;
    f->serial = serial;
    return f;
}

// The gap between two stamps counts only when it is positive and not above the maximum: 1.0 to
// 1.05 gives 0.05, and 1.0 to 11.0 gives exactly the allowed 10. Anything else, such as 1.0 to
// 12.0, falls back to the first frame's own duration. Frames of different serials, or a null on
// either side, give 0, so there is nothing to wait for.
TEST(FrameDurationTest, GapOrOwnDurationOrNothing)
{
    struct Case {
        const char *name;
        double aPts, aDuration;
        int32_t aSerial;
        double bPts;
        int32_t bSerial;
        double max;
        double expected;
    };
    const Case cases[] = {
        {"gap", 1.0, 0.04, 1, 1.05, 1, 10, 0.05},
        {"NaN gap", kNaN, 0.04, 1, 1.0, 1, 10, 0.04},
        {"no gap", 1.0, 0.04, 1, 1.0, 1, 10, 0.04},
        {"backwards", 1.0, 0.04, 1, 0.5, 1, 10, 0.04},
        {"jump beyond the maximum", 1.0, 0.04, 1, 12.0, 1, 10, 0.04},
        {"jump at the maximum", 1.0, 0.04, 1, 11.0, 1, 10, 10.0},
        {"serials differ", 1.0, 0.04, 1, 1.04, 2, 10, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Stamped(c.aPts, c.aDuration, c.aSerial);
        // The second frame's duration of 0.5 matches no expected value, so a fallback that took
        // the duration from the wrong frame would fail.
        auto b = Stamped(c.bPts, 0.5, c.bSerial);
        EXPECT_NEAR(ZoVideoDisplay::FrameDuration(a.get(), b.get(), c.max), c.expected, 1e-9);
    }
    auto a = Stamped(1, 0.04);
    EXPECT_EQ(ZoVideoDisplay::FrameDuration(nullptr, a.get(), 10), 0.0);
    EXPECT_EQ(ZoVideoDisplay::FrameDuration(a.get(), nullptr, 10), 0.0);
}

// A negative difference means that the video is behind the master. Behind by more than the
// threshold, the delay shrinks but never goes below zero: 0.04 - 0.2 gives 0. Ahead, a short delay
// is doubled, 0.04 to 0.08, and not lengthened by the full 0.06, while a long one takes the whole
// difference: 0.2 + 0.3 = 0.5. A difference beyond the maximum, or a NaN, leaves the delay alone.
TEST(SyncDelayTest, FollowsTheMasterClock)
{
    struct Case {
        const char *name;
        double delay, diff, max;
        double expected;
    };
    const Case cases[] = {
        {"video 200 ms behind", 0.04, -0.2, 10, 0.0},
        {"video 20 ms behind, within threshold", 0.04, -0.02, 10, 0.04},
        {"video 60 ms ahead", 0.04, 0.06, 10, 0.08},
        {"video 30 ms ahead, below threshold", 0.04, 0.03, 10, 0.04},
        {"long frames, 300 ms ahead", 0.2, 0.3, 10, 0.5},
        {"long frames, 50 ms behind", 0.2, -0.15, 10, 0.05},
        {"12 s apart with a 10 s maximum", 0.04, 12, 10, 0.04},
        {"no master reading", 0.04, kNaN, 10, 0.04},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(ZoVideoDisplay::SyncDelay(c.delay, c.diff, c.max), c.expected, 1e-9);
    }
}

TEST(DisplayRegistryTest, TimerIdsFromTheBaseUpward)
{
    auto serial = std::make_shared<ZoSerial>();
    auto q = MakeQueue();
    const uint32_t base = ZoVideoDisplay::kFirstTimerId;
    EXPECT_EQ(base, 0x15A3746Eu);
    auto make = [&] { return std::make_unique<ZoVideoDisplay>(serial, nullptr, q.accesses, 3600.0); };
    auto first = make();
    auto second = make();
    auto third = make();
    EXPECT_EQ(DisplayAccess::timerId(*first), base);
    EXPECT_EQ(DisplayAccess::timerId(*second), base + 1);
    EXPECT_EQ(DisplayAccess::timerId(*third), base + 2);
    second.reset();
    // The second display's id, base + 1, is free again, but the third still holds base + 2, so the
    // next id is base + 3.
    auto fourth = make(); // below the largest live id nothing is reused
    EXPECT_EQ(DisplayAccess::timerId(*fourth), base + 3);
    // Without a serial the display is invalid and gets id 0. It stays alive to the end of the test
    // and does not keep the numbering from returning to the base.
    auto invalid = std::make_unique<ZoVideoDisplay>(nullptr, nullptr, q.accesses, 3600.0);
    EXPECT_FALSE(invalid->IsValid());
    EXPECT_EQ(DisplayAccess::timerId(*invalid), 0u);
    first.reset();
    third.reset();
    fourth.reset();
    // With no numbered display left the ids start over. The temporary lives until the end of the
    // full expression, so its id is read while it still exists.
    EXPECT_EQ(DisplayAccess::timerId(*make()), base);
}

// A display without window on a fake clock; the video-frame callback records
// the stamp of every frame that reaches the screen.
ZoVideoDisplay *g_display = nullptr;
std::vector<double> g_shown;
// Runs after the stamp has been recorded, so a hook that looks at g_shown.size() already counts
// the frame being shown.
std::function<void()> g_inCallback;

// Takes the stamp from the display's clock and not from the frame it is handed. This needs
// g_display to be set before the first refresh, and the clock to be set to the new frame before
// the callback runs.
void RecordShown(MVR_HANDLE, ST_MVR_VIDEO_FRAME *)
{
    g_shown.push_back(g_display->clock->GetPts());
    if (g_inCallback) g_inCallback();
}

class RefreshTest : public ::testing::Test {
protected:
    // The log is opened before a display exists, as some tests count its lines. Serial 1 matches
    // the default serial of the frames that Queue pushes; with another value they would count as
    // frames of an old generation and be dropped.
    void SetUp() override
    {
        logDir = ScratchDir("refresh");
        std::filesystem::create_directories(logDir + "/log");
        ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
        serial = std::make_shared<ZoSerial>();
        serial->Set(1);
        q = MakeQueue(8);
        g_shown.clear();
        g_inCallback = nullptr;
    }
    void TearDown() override
    {
        // The display goes first, while g_display and the log are still in place. Tests that have
        // already destroyed it only reset an empty pointer here.
        display.reset();
        g_display = nullptr;
        Cos_LogClose();
    }

    void MakeDisplay(std::shared_ptr<ZoClock> master = nullptr)
    {
        display = std::make_unique<ZoVideoDisplay>(serial, master, q.accesses, 3600.0);
        // The lambda reads the fixture's now at each call, so a test moves the display's time by
        // assigning to it. It has to be in place before the first refresh, or that frame would be
        // timed by the real clock.
        DisplayAccess::monotonicNow(*display) = [this] { return now; };
        display->SetVideoFrameCallback(nullptr, MVR_VIDEO_FORMAT_I420, RecordShown);
        g_display = display.get();
    }

    // Frames of 16x16 pixels at 25 per second from start.
    void Queue(int count, double start = 0, int32_t frameSerial = 1)
    {
        // Each stamp is computed from the index and not summed up, so rounding does not pile up:
        // three frames from 0 carry 0, 0.04 and 0.08.
        for (int i = 0; i < count; ++i)
            q.queue->Push(MakeFrame(16, 16, AV_PIX_FMT_YUV420P, start + i * 0.04, 0.04, frameSerial));
    }

    // Performs one refresh at the given time. VideoRefresh takes the remaining wait by reference
    // and lowers it when a frame is due sooner than the 10 ms it starts with, so the result is the
    // time to the next refresh.
    double RefreshAt(double t)
    {
        now = t;
        double remaining = 0.01;
        display->VideoRefresh(remaining);
        return remaining;
    }

    std::string logDir;
    std::shared_ptr<ZoSerial> serial;
    TestQueue q;
    std::unique_ptr<ZoVideoDisplay> display;
    double now = 100.0;
};

TEST_F(RefreshTest, ShowsEachFrameWhenDueAndSaysHowLongToWait)
{
    MakeDisplay();
    Queue(3);
    RefreshAt(100.0);
    EXPECT_EQ(g_shown, (std::vector<double>{0.0}));
    EXPECT_NEAR(RefreshAt(100.035), 0.005, 1e-9); // the next is due in 5 ms
    EXPECT_EQ(g_shown.size(), 1u);
    // Refreshing 0.1 ms after the due time keeps rounding in 100.0 + 0.04 from deciding whether
    // the frame is due.
    RefreshAt(100.0401);
    RefreshAt(100.0801);
    // Comparing doubles exactly works here, because doubling is exact in binary: 2 * 0.04 is the
    // same value as the literal 0.08.
    EXPECT_EQ(g_shown, (std::vector<double>{0.0, 0.04, 0.08}));
    EXPECT_EQ(RefreshAt(100.2), 0.01); // nothing queued: the tick's time is left as it was
}

TEST_F(RefreshTest, SpeedShortensTheDelayWithoutMasterClock)
{
    MakeDisplay();
    // The speed is a percentage, so 120 means 1.2 times. The second frame then falls due at about
    // 100.03333, between the two refreshes below.
    display->SetPlaybackSpeed(120);
    Queue(2);
    RefreshAt(100.0);
    RefreshAt(100.033); // 40 ms / 1.2 = 33.3 ms
    EXPECT_EQ(g_shown.size(), 1u);
    RefreshAt(100.0334);
    EXPECT_EQ(g_shown.size(), 2u);
}

// The second frame was due at 100.04 but is shown at 100.5. If the frame timer merely advanced to
// 100.04, the third would be due at 100.08 and appear at once, and the fourth right after it.
// Restarting the timer at 100.5 makes the third due at 100.54 instead.
TEST_F(RefreshTest, StallResetsTheFrameTimerInsteadOfABurst)
{
    MakeDisplay();
    Queue(4);
    RefreshAt(100.0);
    RefreshAt(100.5); // half a second late
    RefreshAt(100.5);
    RefreshAt(100.53);
    EXPECT_EQ(g_shown.size(), 2u); // not three frames in a row
    RefreshAt(100.5401);
    EXPECT_EQ(g_shown.size(), 3u);
}

TEST_F(RefreshTest, FramesOfAnOldSerialAreDroppedUndrawn)
{
    MakeDisplay();
    Queue(1, 0.0, 1);
    RefreshAt(100.0);
    // Two frames of the old serial lie in front of the one of the new serial, so a single refresh
    // has to pass both before it reaches 9.0.
    Queue(2, 5.0, 1);
    Queue(1, 9.0, 2);
    serial->Set(2);
    // Only 1 ms has passed of the first frame's 40. The new frame is still shown, because the
    // duration across a change of serial is 0.
    RefreshAt(100.001); // the new generation starts its frame timer at once
    EXPECT_EQ(g_shown, (std::vector<double>{0.0, 9.0}));
    EXPECT_EQ(q.queue->Size(), 0);
}

TEST_F(RefreshTest, LateFramesAreDroppedOnlyWithAMasterClock)
{
    // The stop's count: shown without a window is not drawn.
    struct Case {
        const char *name;
        bool master;
        std::vector<double> shown;
        const char *count;
    };
    // At 100.09 the frame 0.04 is due and its successor has been due since 100.08. With a master
    // clock 0.04 is skipped for 0.08, which stays because 0.12 is not due before 100.12. Without
    // one, 0.04 is shown and 0.08 waits for the next refresh.
    const Case cases[] = {
        {"master clock", true, {0.0, 0.08}, "Presentation ended: new frames drawn 0, dropped as late 1"},
        {"no master clock", false, {0.0, 0.04}, "Presentation ended: new frames drawn 0, dropped as late 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_shown.clear();
        // The case before leaves frames in its queue, 0.12 at least. A new queue keeps them away
        // from the next display.
        q = MakeQueue(8);
        // A master clock that reads no value leaves the delay as it is.
        MakeDisplay(c.master ? std::make_shared<ZoClock>(serial) : nullptr);
        Queue(4);
        RefreshAt(100.0);
        RefreshAt(100.09); // 0.04 is due, and 0.08 was due 10 ms ago
        EXPECT_EQ(g_shown, c.shown);
        PlayerLog log(logDir);
        // Both cases write to the same log, so only lines added after this point belong to this
        // stop.
        const size_t before = log.Lines().size();
        display->StopPresent();
        std::vector<std::string> ended;
        for (const LogLine &line : log.Since(before))
            if (line.function == "ZoVideoDisplay::StopPresent" && line.text.find("Presentation ended") == 0)
                ended.push_back(line.text);
        EXPECT_EQ(ended, (std::vector<std::string>{c.count}));
    }
}

// Arming stores the hook under a number, and raising that number lets the next refresh carry out
// the step. That refresh shows one frame, runs the hook, clears both flag and hook and pauses, so
// the two later refreshes show nothing although more frames are due.
TEST_F(RefreshTest, StepShowsOneFrameRunsItsHookOnceAndPauses)
{
    auto master = std::make_shared<ZoClock>(serial);
    MakeDisplay(master);
    Queue(4);
    int hookRuns = 0;
    display->ArmStep(1, [&] { ++hookRuns; });
    display->RaiseStep(1);
    RefreshAt(100.0);
    RefreshAt(100.5);
    RefreshAt(101.0);
    EXPECT_EQ(g_shown, (std::vector<double>{0.0}));
    EXPECT_EQ(hookRuns, 1);
    EXPECT_TRUE(display->paused);
    EXPECT_FALSE(DisplayAccess::step(*display));
    EXPECT_FALSE(DisplayAccess::hasAfterStep(*display));
    PlayerLog log(logDir);
    EXPECT_EQ(log.Count("ZoVideoDisplay::VideoRefresh", "ZOPRESENTER", "Stepped one frame on paused state"), 1);
    // A stepped frame is never dropped as late, even far behind a master clock.
    master->Set(50.0, serial->Get());
    // The first step left the display paused, and this lets it go on. Number 1 can be armed again
    // once its step has run.
    display->paused = false;
    display->ArmStep(1, [&] { ++hookRuns; });
    display->RaiseStep(1);
    // The master reads about 50 while the queued frames carry 0.04 to 0.12, so all of them are far
    // behind. The step still shows the very next one, 0.04.
    RefreshAt(101.02);
    EXPECT_EQ(g_shown, (std::vector<double>{0.0, 0.04}));
    EXPECT_EQ(hookRuns, 2);
}

// A step taken back, or replaced by another, is not raised by a late raise of
// its own arming: the display plays on instead of pausing after one frame.
TEST_F(RefreshTest, RaiseOfAStepNoLongerArmedDoesNothing)
{
    struct Case {
        const char *name;
        std::function<void(ZoVideoDisplay &)> arm;
    };
    // In both cases step 1 is no longer the armed one when it is raised: the first has nothing
    // armed, the second has step 2.
    const Case cases[] = {
        {"cancelled", [](ZoVideoDisplay &d) { d.ArmStep(1, [] {}); d.CancelStep(); }},
        {"replaced", [](ZoVideoDisplay &d) { d.ArmStep(1, [] {}); d.ArmStep(2, [] {}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_shown.clear();
        q = MakeQueue(8);
        MakeDisplay();
        Queue(4);
        c.arm(*display);
        display->RaiseStep(1);
        EXPECT_FALSE(DisplayAccess::step(*display));
        // The refreshes lie half a second apart, so each finds a frame due, and without a master
        // clock none is dropped as late. Had the step been raised, the count would stop at 1.
        RefreshAt(100.0);
        RefreshAt(100.5);
        RefreshAt(101.0);
        EXPECT_EQ(g_shown.size(), 3u);
        EXPECT_FALSE(display->paused);
    }
}

// The fraction is cut off and not rounded, so 7.9 gives 7. A frame without a stamp gives the
// smallest int64_t, which cannot be mistaken for a second of playback.
TEST_F(RefreshTest, RealTimeIsTheShownFramesWholeSecond)
{
    MakeDisplay();
    q.queue->Push(MakeFrame(16, 16, AV_PIX_FMT_YUV420P, 7.9, 0.04));
    RefreshAt(100.0);
    EXPECT_EQ(display->RealTime(), 7);
    q.queue->Push(MakeFrame(16, 16, AV_PIX_FMT_YUV420P, kNaN, 0.04));
    RefreshAt(101.0);
    EXPECT_EQ(display->RealTime(), std::numeric_limits<int64_t>::min());
}

// --- On the window thread's timer ------------------------------------------

class TimerDrivenTest : public RefreshTest {
protected:
    void MakeRealTimeDisplay(std::shared_ptr<ZoClock> master = nullptr)
    {
        MakeDisplay(master);
        // Replaces the fake clock set by MakeDisplay, so that due times move along with the real
        // timer. On the fake one time would stand still while the test pumps.
        DisplayAccess::monotonicNow(*display) = [] { return ZoClock::Now(); };
    }

    void Pump(std::chrono::milliseconds span)
    {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    }

    // Pumps until count frames were shown, or a generous time is up.
    void PumpUntilShown(size_t count)
    {
        // The deadline keeps a broken display from hanging the test. Running out of time is not
        // reported, so callers check the count themselves.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (g_shown.size() < count && std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    }
};

// In the second case the window already exists when setting the timer fails, so the start has to
// destroy it again. Each injected failure is used up by one start, which is why the same display
// starts normally after the loop.
TEST_F(TimerDrivenTest, StartFailuresLeaveNoTimerWindow)
{
    MakeRealTimeDisplay();
    struct Case {
        int createFailures, setTimerFailures;
        const char *line;
    };
    // The id in the second line is kFirstTimerId: this display is the only one alive, so it got
    // the base of the numbering.
    for (const Case &c : {Case{1, 0, "Create timer window error: 0x00000008"},
                          Case{0, 1, "SetTimer: timer_id_ 0x15a3746e, ret 0x00000000"}}) {
        SCOPED_TRACE(c.line);
        movira::platform::InjectWindowFailures(c.createFailures, c.setTimerFailures);
        EXPECT_FALSE(display->StartPresent());
        EXPECT_EQ(DisplayAccess::timerWindow(*display), nullptr);
        EXPECT_EQ(movira::platform::LiveTimerWindowCount(), 0u);
        EXPECT_EQ(PlayerLog(logDir).Count("ZoVideoDisplay::StartPresent", "ZOPRESENTER", c.line), 1);
    }
    EXPECT_TRUE(display->StartPresent());
    EXPECT_EQ(movira::platform::LiveTimerWindowCount(), 1u);
    display->StopPresent();
    EXPECT_EQ(movira::platform::LiveTimerWindowCount(), 0u);
}

TEST_F(TimerDrivenTest, PlaysWhilePumpingAndStaleTicksDoNothing)
{
    MakeRealTimeDisplay();
    Queue(6);
    ASSERT_TRUE(display->StartPresent());
    // Id and window are copied while the display lives, because the late tick at the end needs
    // them after it is gone.
    const uint32_t id = DisplayAccess::timerId(*display);
    HWND timerWindow = DisplayAccess::timerWindow(*display);
    // Ticks reach the display only while this thread pumps its messages. Several frames fall due
    // during the sleep, yet none may appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // no pump, no refresh
    EXPECT_TRUE(g_shown.empty());
    PumpUntilShown(6);
    EXPECT_EQ(g_shown.size(), 6u);
    display.reset(); // destroyed without a stop, on the thread that started it
    g_display = nullptr;
    EXPECT_FALSE(movira::platform::IsTimerWindow(timerWindow));
    // The procedure has to find its display through the id, and none is registered under it any
    // more. If a frame were still delivered, RecordShown would run into the null g_display.
    ZoVideoDisplay::TimerProc(timerWindow, movira::platform::kTimerMessage, id, 0); // finds no display
}

TEST_F(TimerDrivenTest, AverageSpacingFollowsTheSpeed)
{
    struct Case {
        int speed;
        double spacing;
    };
    for (const Case &c : {Case{100, 0.04}, Case{120, 0.04 / 1.2}}) {
        SCOPED_TRACE(c.speed);
        g_shown.clear();
        q = MakeQueue(8);
        MakeRealTimeDisplay();
        display->SetPlaybackSpeed(c.speed);
        std::vector<double> shownAt;
        // The callback runs on the thread that pumps, the same one that reads shownAt below, so
        // the vector needs no lock.
        g_inCallback = [&] { shownAt.push_back(ZoClock::Now()); };
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            for (int i = 0; i < 40 && !done; ++i) {
                // Blocks while the queue is full, so the frames arrive as playback makes room. A
                // result other than 1, as after Abort, ends the thread.
                if (q.queue->WaitWritable() != 1) return;
                q.queue->Push(MakeFrame(16, 16, AV_PIX_FMT_YUV420P, i * 0.04, 0.04));
            }
        });
        ASSERT_TRUE(display->StartPresent());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (shownAt.size() < 40 && std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
        // The flag alone would not wake a feeder that is blocked in WaitWritable. Abort releases
        // it, and without that the join could wait for ever.
        done = true;
        q.queue->Abort();
        feeder.join();
        display->StopPresent();
        // The hook refers to locals of this loop pass, so it is removed before they go out of
        // scope.
        g_inCallback = nullptr;
        ASSERT_EQ(shownAt.size(), 40u);
        // Forty frames have 39 gaps between them. At speed 120 the accepted range is about 28.3 to
        // 38.3 ms, which leaves out the normal 40 ms, so a display that ignored the speed would
        // fail.
        const double average = (shownAt.back() - shownAt.front()) / 39;
        EXPECT_NEAR(average, c.spacing, c.spacing * 0.15);
    }
}

TEST_F(TimerDrivenTest, StopFromInsideTheFrameCallbackThenStartAgain)
{
    MakeRealTimeDisplay();
    Queue(8);
    g_inCallback = [&] {
        if (g_shown.size() == 2) display->StopPresent(); // as Mvr_Stop from the callback
    };
    ASSERT_TRUE(display->StartPresent());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!display->stopped && std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    Pump(std::chrono::milliseconds(100)); // nothing more comes
    EXPECT_EQ(g_shown.size(), 2u);
    EXPECT_TRUE(display->stopped);
    EXPECT_EQ(movira::platform::LiveTimerWindowCount(), 0u);

    g_inCallback = nullptr;
    ASSERT_TRUE(display->StartPresent());
    // The count goes on from the 2 frames shown before the stop. Reaching 8 means that the other 6
    // stayed in the queue and none was lost.
    PumpUntilShown(8);
    EXPECT_EQ(g_shown.size(), 8u);
}

// The callbacks run without the display's lock. The application may pump
// inside one: the display's own timer, due meanwhile, refreshes nothing until
// the callback has returned, which would call it again from inside itself.
TEST_F(TimerDrivenTest, PumpingInsideTheFrameCallbackRefreshesNothing)
{
    MakeRealTimeDisplay();
    Queue(6);
    int depth = 0;
    int deepest = 0;
    g_inCallback = [&] {
        // A callback entered from inside another would raise the depth to 2. Only the first frame
        // pumps, so even then the nesting would stay shallow.
        deepest = std::max(deepest, ++depth);
        if (g_shown.size() == 1) Pump(std::chrono::milliseconds(200)); // the other five fall due
        --depth;
    };
    ASSERT_TRUE(display->StartPresent());
    PumpUntilShown(6);
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(g_shown.size(), 6u);
    display->StopPresent();
}

// A display ended on another thread while its frame callback runs waits for
// the callback: the display and the record it was handed stay until then.
TEST_F(TimerDrivenTest, EndOnAnotherThreadWaitsForTheFrameCallback)
{
    MakeRealTimeDisplay();
    Queue(4);
    std::atomic<bool> ended{false};
    std::atomic<bool> endedDuringTheCall{false};
    std::thread ender;
    g_inCallback = [&] {
        // The thread is started by the first callback only; assigning to a joinable std::thread
        // would end the program.
        if (ender.joinable()) return;
        // The stop is made here, on the thread that started the timer, so the other thread is left
        // with the destruction alone.
        display->StopPresent(); // as Mvr_Stop from the callback
        ender = std::thread([this, &ended] {
            display.reset();
            ended = true;
        });
        // Gives the other thread a full second to finish too early. If it waits as it should, this
        // loop runs to its end and ended is still false afterwards.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!ended && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        endedDuringTheCall = ended.load();
    };
    ASSERT_TRUE(display->StartPresent());
    // Looks at the flag and not at display, which the other thread is resetting. The callback
    // alone takes about a second of these ten.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended && std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    if (ender.joinable()) ender.join();
    g_display = nullptr;
    EXPECT_TRUE(ended);
    EXPECT_FALSE(endedDuringTheCall);
}

} // namespace

namespace {

TEST_F(TimerDrivenTest, SnapshotsAndRectanglesFromAnotherThreadDuringPlayback)
{
    MakeRealTimeDisplay();
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; !done; ++i) {
            if (q.queue->WaitWritable() != 1) return;
            q.queue->Push(MakeFrame(32, 16, AV_PIX_FMT_YUV420P, i * 0.04, 0.04));
        }
    });
    std::atomic<int> snapshots{0};
    std::thread api([&] {
        while (!done) {
            // No picture need exist yet when this thread starts, so a null snapshot is accepted
            // and only the later total has to be above zero.
            if (ST_MVR_VIDEO_FRAME *shot = display->GetSnapshot(MVR_SNAPSHOT_FORMAT_BGRA)) {
                EXPECT_EQ(shot->width, 32);
                ++snapshots;
            }
            display->SetDisplay(nullptr, {0, 0, 32, 16});
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_TRUE(display->StartPresent());
    Pump(std::chrono::milliseconds(500));
    done = true;
    // Releases a feeder that waits for room. Both threads are joined before the test ends, as they
    // use the queue and the display.
    q.queue->Abort();
    feeder.join();
    api.join();
    display->StopPresent();
    // At 25 frames per second about 12 fit into 500 ms. Asking for 5 leaves room for a loaded
    // machine.
    EXPECT_GE(g_shown.size(), 5u);
    EXPECT_GT(snapshots.load(), 0);
}

} // namespace

namespace {

TEST_F(TimerDrivenTest, FrameDueWithinAMillisecondIsShownInTheSameTick)
{
    MakeDisplay(); // fake clock
    Queue(3);
    ASSERT_TRUE(display->StartPresent());
    const uintptr_t id = DisplayAccess::timerId(*display);
    ZoVideoDisplay::TimerProc(DisplayAccess::timerWindow(*display), movira::platform::kTimerMessage, id, 0);
    ASSERT_EQ(g_shown.size(), 1u); // the first frame, at once

    // The next frame is due 0.5 ms from now, and time moves on a little with
    // every reading: the procedure refreshes again before it returns.
    now += 0.0395;
    // Starting at 100.0395, three readings bring the clock to 100.0401, past the due time of
    // 100.04. The repeats inside one call therefore reach the frame without another tick.
    DisplayAccess::monotonicNow(*display) = [this] { return now += 0.0002; };
    ZoVideoDisplay::TimerProc(DisplayAccess::timerWindow(*display), movira::platform::kTimerMessage, id, 0);
    EXPECT_EQ(g_shown.size(), 2u);

    // A clock that never reaches the next frame: the repeats are bounded and
    // the timer stays armed.
    DisplayAccess::monotonicNow(*display) = [this] { return now; };
    now = 100.0795; // frame three is due at 100.08, 0.5 ms later, for ever
    ZoVideoDisplay::TimerProc(DisplayAccess::timerWindow(*display), movira::platform::kTimerMessage, id, 0);
    EXPECT_EQ(g_shown.size(), 2u);
    EXPECT_TRUE(movira::platform::IsTimerWindow(DisplayAccess::timerWindow(*display)));
    // The clock now stands at 100.0805, past the due time. The frame is left to the real timer,
    // which shows that it still fires after the repeats gave up.
    now += 0.001;
    Pump(std::chrono::milliseconds(60));
    EXPECT_EQ(g_shown.size(), 3u);
    display->StopPresent();
}

} // namespace
