// Live catch-up, measured on an RTMP stream from the loopback nginx fed by
// `ffmpeg -re`: a relay in front of nginx holds the stream back for a while
// and then lets it through as a burst, so the player's delay grows. Strategy
// 0 drops queued packets (the pictures jump ahead), strategy 4 plays faster
// until the delay is back under its target, strategy 2 does neither.
#include "E2eKit.h"
#include "support/ChildProcess.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

using namespace movira;
using namespace movira::e2e;

namespace {

constexpr int kClipFrames = 250; // ten seconds at 25 fps, looped by the publisher

struct CatchUpCase {
    const char *name;
    int strategy;
    std::chrono::milliseconds hold;
    std::chrono::seconds watch; // after the release
    bool drops;
    bool speedsUp;
};

void PrintTo(const CatchUpCase &c, std::ostream *os) { *os << c.name; }

class CatchUp : public testing::TestWithParam<CatchUpCase> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        const char *rtmp = std::getenv("MOVIRA_RTMP_PORT");
        if (!rtmp) GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh (tests/servers/nginx.sh)";
        rtmpPort_ = std::atoi(rtmp);
        PrepareEnvironment();
    }
    int rtmpPort_ = 0;
};

// Forward step between two shown frames, in frames of the looped clip.
int Step(int from, int to) { return ((to - from) % kClipFrames + kClipFrames) % kClipFrames; }

// Largest forward step between consecutive shown frames.
int LargestJump(const std::vector<int> &frames, size_t from)
{
    int largest = 0;
    for (size_t i = from + 1; i < frames.size(); ++i) largest = std::max(largest, Step(frames[i - 1], frames[i]));
    return largest;
}

// Seconds of the clip the pictures moved through, skipped pictures included.
double ClipSecondsPlayed(const std::vector<int> &frames, size_t from)
{
    int steps = 0;
    for (size_t i = from + 1; i < frames.size(); ++i) steps += Step(frames[i - 1], frames[i]);
    return steps / 25.0;
}

} // namespace

TEST_P(CatchUp, BringsTheDelayBackUnderTheStrategysTarget)
{
    const CatchUpCase &c = GetParam();
    std::string clip = test::MakeMedia("e2e-catchup.mp4", IndexedClipArgs(10, true));
    std::string name = std::string("catchup-") + c.name + "-" + std::to_string(getpid());
    auto publisher = PublishLive(clip, name);
    ASSERT_TRUE(publisher) << "nginx did not receive the stream";
    test::TcpRelay relay("127.0.0.1", rtmpPort_);
    ASSERT_TRUE(relay.Listening());

    TestWindow window(320, 240);
    PlayerSession player(c.name);
    Mvr_SetPlaybackTimeout(player.Handle(), 10);
    ASSERT_TRUE(player.Open("rtmp://127.0.0.1:" + std::to_string(relay.Port()) + "/live/" + name, c.strategy, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, std::chrono::seconds(15)));
    PlayerSession::PumpFor(std::chrono::milliseconds(1500));

    // Hold the stream back: the queues run dry, then the burst arrives.
    relay.Hold(true);
    PlayerSession::PumpFor(c.hold);
    size_t released = player.ShownFrames().size();
    double releasedAt = player.Now();
    relay.Hold(false);
    if (c.speedsUp) {
        // Back to 100 % takes as long as 120 % needs to eat the extra delay: wait for it.
        PlayerSession::PumpUntil([&] { return player.LogCount("playback speed is 1.000000") > 0; }, c.watch);
    } else {
        PlayerSession::PumpFor(c.watch);
    }
    double watched = player.Now();
    auto frames = player.ShownFrames();
    ASSERT_GT(frames.size(), released + 50) << "plays after the burst";

    int jump = LargestJump(frames, released);
    int dropLines = player.LogCount("flush audio pts is") + player.LogCount("flush vidoe pts is");
    int fastLines = player.LogCount("playback speed is 1.200000.");
    int normalLines = player.LogCount("playback speed is 1.000000");
    RecordProperty("largest_jump_frames", jump);
    if (c.drops) {
        EXPECT_GT(dropLines, 0);
        EXPECT_GT(jump, 25) << "dropping skips more than a second of pictures";
    } else {
        EXPECT_EQ(dropLines, 0);
        // A loaded machine makes the display skip a late picture now and then,
        // a few in a row at worst; dropping packets skips two seconds or more.
        EXPECT_LT(jump, 25) << "no more than late pictures skipped";
    }
    if (c.speedsUp) {
        EXPECT_EQ(fastLines, 1);
        EXPECT_EQ(normalLines, 1) << "back to 100 % once the delay is under the target";
        // Faster than the sound device plays: more of the clip went by than the
        // seconds of sound handed to it, whatever pace a loaded machine gives the device.
        const double deviceSeconds = player.AudioPositionAt(watched) - player.AudioPositionAt(releasedAt);
        EXPECT_GT(ClipSecondsPlayed(frames, released), deviceSeconds * 1.04) << "over " << deviceSeconds << " s of sound";
    } else {
        EXPECT_EQ(fastLines, 0);
    }
    // Buffering start and end alternate, starting with a start.
    std::vector<int> buffering;
    for (int code : player.Codes())
        if (code == MVR_MSG_BUFFERING_START || code == MVR_MSG_BUFFERING_END) buffering.push_back(code);
    ASSERT_FALSE(buffering.empty());
    for (size_t i = 0; i < buffering.size(); ++i)
        EXPECT_EQ(buffering[i], i % 2 ? MVR_MSG_BUFFERING_END : MVR_MSG_BUFFERING_START) << "at " << i;
    EXPECT_GE(buffering.size(), 3u) << "the hold ran the queues dry: a second start";
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Strategies, CatchUp,
    testing::Values(CatchUpCase{"Drop", MVR_BUFFER_LIVE_DROP, std::chrono::milliseconds(6000), std::chrono::seconds(6), true, false},
                    CatchUpCase{"SpeedUp", MVR_BUFFER_LIVE_SPEEDUP, std::chrono::milliseconds(4000), std::chrono::seconds(40), false, true},
                    CatchUpCase{"NoCatchUp", MVR_BUFFER_LIVE_NO_CATCHUP, std::chrono::milliseconds(6000), std::chrono::seconds(6), false, false}),
    [](const auto &info) { return std::string(info.param.name); });
