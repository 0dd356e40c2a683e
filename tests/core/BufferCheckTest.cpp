// The buffer check: buffering messages and the live catch-up of every strategy,
// driven check by check with chosen buffered durations.
#include <vector>

#include "CoreTestPlayer.h"

namespace movira::test {
namespace {

struct Recorded {
    std::vector<int> posts;
    std::vector<int> flushes;
    std::vector<int> speeds;
};

class CoreBufferCheck : public CoreTestPlayer {
protected:
    // Runs one check per (audio ms, video ms) pair.
    Recorded Run(int strategy, const std::vector<std::pair<int, int>> &checks, bool hasAudio = true, bool hasVideo = true,
                 bool hls = false, bool vexa = false)
    {
        Recorded rec;
        Movira::BufferCheckActions act;
        act.post = [&](int what) {
            rec.posts.push_back(what);
            // The dispatcher's bookkeeping of the flag.
            if (what == MVR_MSG_BUFFERING_START) player->buffering = true;
            if (what == MVR_MSG_BUFFERING_END) player->buffering = false;
        };
        act.flush = [&](int ms) { rec.flushes.push_back(ms); };
        act.setSpeed = [&](int percent) { rec.speeds.push_back(percent); };
        for (const auto &[a, v] : checks) {
            Movira::BufferCheckInput in;
            in.audioMs = a;
            in.videoMs = v;
            in.hasAudio = hasAudio;
            in.hasVideo = hasVideo;
            in.hls = hls;
            in.vexa = vexa;
            in.strategy = strategy;
            player->RunBufferCheck(in, act);
        }
        return rec;
    }

    static std::vector<std::pair<int, int>> Steady(int ms, int n) { return std::vector<std::pair<int, int>>(n, {ms, ms}); }
};

TEST_F(CoreBufferCheck, DropStrategiesFlushDownToTheirTarget)
{
    struct Case {
        const char *name;
        int strategy;
        bool hls;
        std::vector<std::pair<int, int>> checks;
        std::vector<int> flushes;
    };
    auto seq = [](std::initializer_list<int> ms) {
        std::vector<std::pair<int, int>> v;
        for (int m : ms) v.push_back({m, m});
        return v;
    };
    const Case cases[] = {
        {"drop: six checks at 3.5 s", MVR_BUFFER_LIVE_DROP, false, Steady(3500, 6), {2500}},
        {"drop: a check below 3 s restarts the count", MVR_BUFFER_LIVE_DROP, false, seq({3500, 3500, 3500, 2900, 3500, 3500, 3500, 3500, 3500}), {}},
        {"drop: twelve checks make two windows", MVR_BUFFER_LIVE_DROP, false, Steady(3500, 12), {2500, 2500}},
        {"drop, HLS: 12 s", MVR_BUFFER_LIVE_DROP, true, Steady(12000, 6), {7000}},
        {"drop, HLS: 9 s is below the threshold", MVR_BUFFER_LIVE_DROP, true, Steady(9000, 6), {}},
        {"stable drop: steady samples", MVR_BUFFER_LIVE_STABLE_DROP, false, seq({5000, 5200, 6000, 5100, 5000, 5300}), {300}},
        {"stable drop: unsteady samples", MVR_BUFFER_LIVE_STABLE_DROP, false, seq({5000, 7000, 5000, 7000, 5000, 7000}), {}},
        {"stable drop, HLS", MVR_BUFFER_LIVE_STABLE_DROP, true, Steady(11000, 6), {1000}},
        {"no catch-up", MVR_BUFFER_LIVE_NO_CATCHUP, false, Steady(20000, 12), {}},
        {"on demand", MVR_BUFFER_VOD, false, Steady(20000, 12), {}},
    };
    for (const Case &c : cases) {
        player->sampleCount = 0;
        Recorded rec = Run(c.strategy, c.checks, true, true, c.hls);
        EXPECT_EQ(rec.flushes, c.flushes) << c.name;
        EXPECT_TRUE(rec.speeds.empty()) << c.name;
    }
}

TEST_F(CoreBufferCheck, AudioLeadsTheDropWhenThereIsAudio)
{
    // Audio 3.5 s, video 10 s: the audio queue decides.
    Recorded rec = Run(MVR_BUFFER_LIVE_DROP, std::vector<std::pair<int, int>>(6, {3500, 10000}));
    EXPECT_EQ(rec.flushes, std::vector<int>{2500});
    // Video-only: its own queue decides.
    player->sampleCount = 0;
    rec = Run(MVR_BUFFER_LIVE_DROP, std::vector<std::pair<int, int>>(6, {0, 4000}), false, true);
    EXPECT_EQ(rec.flushes, std::vector<int>{3000});
}

TEST_F(CoreBufferCheck, SpeedUpAndBack)
{
    struct Case {
        const char *name;
        bool hasAudio, hls, vexa;
        int high, low, notLowEnough;
    };
    const Case cases[] = {
        {"other input", true, false, false, 2000, 1000, 1200},
        {"video only", false, false, false, 2000, 900, 1100},
        {"HLS", true, true, false, 10500, 7000, 7500},
        {"vexa", true, false, true, 60, 0, 20},
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        Recorded rec;
        Movira::BufferCheckActions act;
        act.post = [&](int what) { rec.posts.push_back(what); };
        act.flush = [&](int ms) { rec.flushes.push_back(ms); };
        act.setSpeed = [&](int p) { rec.speeds.push_back(p); };
        auto check = [&](int ms) {
            Movira::BufferCheckInput in;
            in.audioMs = c.hasAudio ? ms : 0;
            in.videoMs = ms;
            in.hasAudio = c.hasAudio;
            in.hasVideo = true;
            in.hls = c.hls;
            in.vexa = c.vexa;
            in.strategy = MVR_BUFFER_LIVE_SPEEDUP;
            fresh.RunBufferCheck(in, act);
        };
        for (int i = 0; i < 5; ++i) check(c.high);
        EXPECT_TRUE(rec.speeds.empty()) << c.name;
        check(c.high);
        EXPECT_EQ(rec.speeds, std::vector<int>{120}) << c.name;
        EXPECT_EQ(fresh.speedPercent.load(), 120) << c.name;
        for (int i = 0; i < 8; ++i) check(c.high); // no second speed-up while at 120 %
        check(c.notLowEnough);
        EXPECT_EQ(rec.speeds, std::vector<int>{120}) << c.name;
        check(c.low);
        EXPECT_EQ(rec.speeds, (std::vector<int>{120, 100})) << c.name;
        EXPECT_TRUE(rec.flushes.empty()) << c.name;
    }
    EXPECT_GE(Log().Count("Movira::AdjustPktQueue", "MOVIRA", ",playback speed is 1.200000."), 4);
    EXPECT_GE(Log().Count("Movira::AdjustPktQueue", "MOVIRA", ",playback speed is 1.000000"), 4);
}

// The speed-up needs six checks in a row at or above the input's threshold
// whose samples deviate by less than half a second.
TEST_F(CoreBufferCheck, SpeedUpNeedsSixSteadyChecksAtTheThreshold)
{
    struct Case {
        const char *name;
        bool hls, vexa;
        std::vector<int> checks; // ms buffered in both queues
        bool speedsUp;
    };
    auto alternate = [](int a, int b) { return std::vector<int>{a, b, a, b, a, b}; };
    const Case cases[] = {
        {"other: at 1.5 s", false, false, std::vector<int>(6, 1500), true},
        {"other: 1 ms short of 1.5 s", false, false, std::vector<int>(12, 1499), false},
        {"other: deviation 0.45 s is steady", false, false, alternate(1500, 2400), true},
        {"other: deviation 0.55 s is not", false, false, alternate(1500, 2600), false},
        {"other: a check below restarts the window", false, false, {1500, 1500, 1500, 1500, 1500, 1400, 1500, 1500, 1500, 1500, 1500}, false},
        {"HLS: at 10 s", true, false, std::vector<int>(6, 10000), true},
        {"HLS: 1 ms short of 10 s", true, false, std::vector<int>(12, 9999), false},
        {"HLS: deviation 0.55 s", true, false, alternate(10000, 11100), false},
        {"vexa: at 50 ms", false, true, std::vector<int>(6, 50), true},
        {"vexa: 1 ms short of 50 ms", false, true, std::vector<int>(12, 49), false},
        {"vexa: deviation 0.525 s", false, true, alternate(50, 1100), false},
    };
    for (const Case &c : cases) {
        Movira fresh(logDir);
        std::vector<int> speeds;
        Movira::BufferCheckActions act;
        act.post = [](int) {};
        act.flush = [](int) {};
        act.setSpeed = [&](int p) { speeds.push_back(p); };
        for (int ms : c.checks) {
            Movira::BufferCheckInput in;
            in.audioMs = ms;
            in.videoMs = ms;
            in.hasAudio = true;
            in.hasVideo = true;
            in.hls = c.hls;
            in.vexa = c.vexa;
            in.strategy = MVR_BUFFER_LIVE_SPEEDUP;
            fresh.RunBufferCheck(in, act);
        }
        EXPECT_EQ(speeds, c.speedsUp ? std::vector<int>{120} : std::vector<int>{}) << c.name;
    }
}

TEST_F(CoreBufferCheck, BufferingStartAfterThreeEmptyChecksThenEnd)
{
    struct Case {
        const char *name;
        bool hasAudio, hasVideo;
        std::vector<std::pair<int, int>> checks;
        std::vector<int> posts;
    };
    const Case cases[] = {
        {"three empty, then data", true, true, {{0, 0}, {0, 0}, {0, 0}, {500, 500}}, {MVR_MSG_BUFFERING_START, MVR_MSG_BUFFERING_END}},
        {"two empty, then data", true, true, {{0, 0}, {0, 0}, {500, 0}}, {}},
        {"six empty: one start", true, true, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, {MVR_MSG_BUFFERING_START}},
        {"audio only: video is not asked", true, false, {{0, 900}, {0, 900}, {0, 900}}, {MVR_MSG_BUFFERING_START}},
        {"video only", false, true, {{900, 0}, {900, 0}, {900, 0}}, {MVR_MSG_BUFFERING_START}},
        {"one stream still holds data", true, true, {{0, 700}, {0, 700}, {0, 700}}, {}},
    };
    for (const Case &c : cases) {
        player->buffering = false;
        player->emptyChecks = 0;
        Recorded rec = Run(MVR_BUFFER_LIVE_NO_CATCHUP, c.checks, c.hasAudio, c.hasVideo);
        EXPECT_EQ(rec.posts, c.posts) << c.name;
    }
}

TEST_F(CoreBufferCheck, AnInputReadToItsEndIsNotBuffering)
{
    // The start of playback posted the start of buffering; the reader then read a
    // short file to its end, after which its queues report no span.
    player->buffering = true;
    Recorded rec;
    Movira::BufferCheckActions act;
    act.post = [&](int what) { rec.posts.push_back(what); };
    act.flush = [](int) {};
    act.setSpeed = [](int) {};
    Movira::BufferCheckInput in;
    in.hasAudio = in.hasVideo = true;
    in.inputEnded = true;
    in.strategy = MVR_BUFFER_VOD;
    for (int i = 0; i < 4; ++i) player->RunBufferCheck(in, act);
    EXPECT_EQ(rec.posts, std::vector<int>(4, MVR_MSG_BUFFERING_END)); // the dispatcher lets one through
}

TEST(CoreGetVariance, PopulationStandardDeviation)
{
    const float equal[6] = {2, 2, 2, 2, 2, 2};
    const float alternating[6] = {5, 7, 5, 7, 5, 7};
    EXPECT_FLOAT_EQ(Movira::GetVariance(equal), 0.0f);
    EXPECT_FLOAT_EQ(Movira::GetVariance(alternating), 1.0f);
}

TEST_F(CoreBufferCheck, DurationLineOnEveryTwentyFirstCheck)
{
    Run(MVR_BUFFER_VOD, Steady(1234, 42));
    EXPECT_EQ(Log().Count("Movira::AdjustPktQueue", "MOVIRA", "A duration is 1234, V duration is 1234"), 2);
}

} // namespace
} // namespace movira::test
