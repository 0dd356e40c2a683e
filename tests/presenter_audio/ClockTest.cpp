// The playback clock and the presenter base.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "presenter/ZoClock.h"
#include "presenter/ZoPresenter.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;

namespace {

constexpr double kT = 1000.0; // the time of the set, in the clock's seconds

// One row of the clock table: what is done to a clock before a single read, and what that read
// must give.
struct ClockCase {
    const char *name;
    bool set;           // Set(pts, 1, kT) is called
    double pts;
    int32_t playerSerialAfter; // the player's serial when read
    int pauseSteps;     // 0 running, 1 paused, 2 paused then resumed
    double readAt;      // now at the read
    double expected;    // NaN: no value
};

// GoogleTest finds this by argument lookup and shows the row's name in failures instead of its raw
// bytes.
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

// Stands for a missing pts as well as for an expected "no value". It must stay above kClockCases,
// as namespace-scope variables of one file are initialised in order.
const double kNaN = std::nan("");

// Pausing is expected to hold the reading, not to shift it: set to 5 and read 3600 s later while
// paused it is still 5, but once resumed, 3 s after the set, it is 5 + 3 = 8.
const ClockCase kClockCases[] = {
    {"never set", false, 0, 1, 0, kT + 1, kNaN},
    {"never set while paused", false, 0, 1, 1, kT + 1, kNaN},
    {"running advances by the time since the set", true, 5, 1, 0, kT + 2.5, 7.5},
    {"read at the set time", true, 5, 1, 0, kT, 5},
    {"serial raised by a seek", true, 5, 2, 0, kT + 1, kNaN},
    {"serial raised while paused", true, 5, 2, 1, kT + 1, kNaN},
    {"paused reads pts however long", true, 5, 1, 1, kT + 3600, 5},
    {"resumed counts the whole time since the set", true, 5, 1, 2, kT + 3, 8},
    {"NaN pts while paused", true, kNaN, 1, 1, kT + 1, kNaN},
    {"NaN pts running", true, kNaN, 1, 0, kT + 1, kNaN},
};

class ClockReads : public testing::TestWithParam<ClockCase> {};

// The order matters: the clock is set under serial 1 and paused or resumed, and only then does the
// player's serial change, as a seek would do it. Times are passed in, so no case has to sleep.
TEST_P(ClockReads, FollowTheReadingRule)
{
    const ClockCase &c = GetParam();
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    ZoClock clock(serial);
    if (c.set) clock.Set(c.pts, 1, kT);
    if (c.pauseSteps >= 1) clock.paused = 1;
    if (c.pauseSteps >= 2) clock.paused = 0;
    serial->Set(c.playerSerialAfter);
    const double v = clock.Get(c.readAt);
    // NaN is unequal even to itself, so a "no value" row cannot be checked by comparison.
    if (std::isnan(c.expected))
        EXPECT_TRUE(std::isnan(v)) << v;
    else
        EXPECT_DOUBLE_EQ(v, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ClockReads, testing::ValuesIn(kClockCases),
                         [](const testing::TestParamInfo<ClockCase> &info) {
                             // GoogleTest parameter names may hold only letters, digits and
                             // underscores, so "never set" becomes never_set. Names must also stay
                             // unique after this.
                             std::string n = info.param.name;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Clock, SetWithNewSerialReadsAgainAfterASeek)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    ZoClock clock(serial);
    clock.Set(4, 1, kT);
    // The player's serial is now 2 while the clock's is still 1, so the read gives no value until
    // the clock is set with 2. That set, 20 at kT + 1, read half a second later gives 20.5.
    serial->Increment();
    EXPECT_TRUE(std::isnan(clock.Get(kT + 1)));
    clock.Set(20, 2, kT + 1);
    EXPECT_DOUBLE_EQ(clock.Get(kT + 1.5), 20.5);
    EXPECT_EQ(clock.GetSerial(), 2);
    EXPECT_DOUBLE_EQ(clock.GetPts(), 20);
    EXPECT_DOUBLE_EQ(clock.GetLastUpdated(), kT + 1);
}

TEST(Clock, RunsAtRealTime)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    ZoClock clock(serial);
    clock.Set(10, 1);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The sleep may overrun, so the clock is compared with the time measured, not with 0.2 s. The
    // tolerance covers the small gaps between the calls.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(clock.Get(), 10 + elapsed, 0.02);
}

TEST(Clock, WithoutPlayerSerialReadsNoValue)
{
    ZoClock clock(nullptr);
    // The time and pts are valid here, so the missing player serial is the only reason left for
    // NaN.
    clock.Set(3, 0, kT);
    EXPECT_TRUE(std::isnan(clock.Get(kT)));
}

// The writer stores pairs with pts == lastUpdated, each far from the last, so
// every read combining the two halves of one set reads exactly "now"; a read
// that mixes a new pts with an old update time is off by a whole step or more.
TEST(Clock, NoTornReadsUnderAConcurrentWriter)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    ZoClock clock(serial);
    // Gives the clock a matching pair before the writer starts, so no read can meet an unset
    // clock.
    clock.Set(0, 1, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> sets{0};
    std::thread writer([&]() {
        double t = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            t += 1000.0;
            clock.Set(t, 1, t);
            // Only tells the main thread that the writer is running, so the timed reads do not
            // begin before there is anything to race with. No other data depends on it, hence the
            // relaxed order.
            sets.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (sets.load() == 0) std::this_thread::yield();
    int bad = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        // Reads go in batches of 1000 so that the loop spends its time in Get rather than in
        // checking the deadline.
        for (int i = 0; i < 1000; i++) {
            const double v = clock.Get(50.0);
            // A whole pair cancels out: 2000 + (50 - 2000) = 50. A new pts of 2000 with the old
            // update time 1000 would give 1050, far beyond the tolerance left for rounding.
            if (std::fabs(v - 50.0) > 1e-3) bad++;
        }
    }
    // Must come before join, as the writer loops until it sees the flag.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}

// Does nothing on start and stop, which leaves the state and behaviour of the ZoPresenter base to
// be tested without any output.
class TestPresenter : public ZoPresenter {
public:
    using ZoPresenter::ZoPresenter;
    bool StartPresent() override { return true; }
    void StopPresent() override {}
};

TEST(Presenter, StartsAsTheTableSays)
{
    auto serial = std::make_shared<ZoSerial>();
    auto accesses = std::make_shared<ZoFrameAccesses>();
    TestPresenter p(serial, accesses);
    EXPECT_TRUE(p.IsValid());
    ASSERT_NE(p.GetClock(), nullptr);
    // Compares the pointers: the clock must share the player's own serial object, or it would not
    // notice a later seek.
    EXPECT_EQ(p.GetClock()->queueSerial, serial);
    EXPECT_EQ(p.GetClock()->GetSerial(), -1);
    EXPECT_TRUE(std::isnan(p.GetClock()->Get()));
    EXPECT_EQ(p.masterClock, nullptr);
    EXPECT_EQ(p.frameAccesses, accesses);
    EXPECT_FALSE(p.messageFn.IsSet());
    EXPECT_FALSE(p.noMasterClock);
    EXPECT_FALSE(p.stopped);
    EXPECT_FALSE(p.paused);
    EXPECT_FALSE(p.renderingStartPosted);
    EXPECT_EQ(p.speedPercent, 100);
}

TEST(Presenter, WithoutSerialIsInvalid)
{
    TestPresenter p(nullptr, std::make_shared<ZoFrameAccesses>());
    EXPECT_FALSE(p.IsValid());
    // Even an invalid presenter has a clock, so GetClock can be used without a null check.
    EXPECT_NE(p.GetClock(), nullptr);
}

TEST(Presenter, ClockOutlivesThePresenter)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    std::shared_ptr<ZoClock> clock;
    {
        // The inner scope destroys the presenter while the test still holds the clock. Afterwards
        // the clock must go on from its set: 2 plus 1 s is 3.
        TestPresenter p(serial, nullptr);
        clock = p.GetClock();
        clock->Set(2, 1, kT);
    }
    EXPECT_DOUBLE_EQ(clock->Get(kT + 1), 3);
}

TEST(Presenter, PauseFreezesTheClockAndResumeReleasesIt)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    TestPresenter p(serial, nullptr);
    p.GetClock()->Set(7, 1, kT);
    p.SetPause(true);
    EXPECT_TRUE(p.paused);
    EXPECT_EQ(p.GetClock()->paused, 1);
    EXPECT_DOUBLE_EQ(p.GetClock()->Get(kT + 100), 7);
    p.SetPause(false);
    EXPECT_FALSE(p.paused);
    EXPECT_EQ(p.GetClock()->paused, 0);
    // The same instant that read 7 while paused now reads 7 + 100 = 107: resuming counts the
    // paused time too.
    EXPECT_DOUBLE_EQ(p.GetClock()->Get(kT + 100), 107);
}

// A speed in percent and the factor expected in the log, with six decimals: 120 is logged as
// 1.200000.
struct SpeedCase {
    int percent;
    const char *logged;
};

void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.percent << "%"; }

class PlaybackSpeed : public testing::TestWithParam<SpeedCase> {};

TEST_P(PlaybackSpeed, IsLoggedAndStored)
{
    const std::string dir = test::ScratchDir("speed-log");
    // The log is opened before the presenter is made and closed before PlayerLog reads the
    // directory, so the line under test falls within this log.
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    TestPresenter p(std::make_shared<ZoSerial>(), nullptr);
    p.SetPlaybackSpeed(GetParam().percent);
    EXPECT_EQ(p.speedPercent, GetParam().percent);
    Cos_LogClose();
    test::PlayerLog log(dir);
    const auto lines = log.Find("ZoPresenter::SetPlaybackSpeed", "ZOPRESENTER", "set speed is");
    // Exactly one line is required, and the assertion stops the test before lines[0] is used on an
    // empty result.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string("set speed is ") + GetParam().logged);
    EXPECT_EQ(lines[0].level, "INFO");
}

INSTANTIATE_TEST_SUITE_P(Table, PlaybackSpeed,
                         testing::Values(SpeedCase{120, "1.200000"}, SpeedCase{100, "1.000000"},
                                         SpeedCase{50, "0.500000"}),
                         [](const testing::TestParamInfo<SpeedCase> &info) {
                             // The percent sign is not allowed in a test name, so 120 becomes
                             // percent120.
                             return "percent" + std::to_string(info.param.percent);
                         });

} // namespace
