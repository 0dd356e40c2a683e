// The player's statistics fillers over the counters of real components (a
// prepared player, not started), with a scripted clock.
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreTestPlayer.h"
#include "decoder/ZoVideoDecoder.h"
#include "network/ZoStatistic.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/VideoDisplayAccess.h"
#include "reader/ZoStreamReader.h"
#include "util/SystemInfo.h"

namespace movira::test {
namespace {

using DisplayAccess = movira::ZoVideoDisplayTestAccess;

using namespace std::chrono_literals;

const char *const kAv = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=1000 -t 1 "
                        "-c:v libx264 -pix_fmt yuv420p -c:a aac";

class StatisticsFillerTest : public CoreTestPlayer {
protected:
    void Prepare(const std::string &media)
    {
        ASSERT_EQ(Init(media, 1), 0);
        ASSERT_EQ(player->PrepareToPlay(), 0);
        for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
            if (player->prepared.load()) return;
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "not prepared";
    }
};

// A clock that returns the given readings in turn (then the last one again).
std::function<int64_t()> Clock(std::vector<int64_t> readings)
{
    auto left = std::make_shared<std::deque<int64_t>>(readings.begin(), readings.end());
    return [left] {
        const int64_t t = left->front();
        if (left->size() > 1) left->pop_front();
        return t;
    };
}

struct Window {
    uint32_t audioBytes = 0, videoBytes = 0, videoPackets = 0;
    uint32_t decoded = 0;
    int32_t ptsSumMs = 0;
    int32_t shown = 0;
    int64_t openedAt = 0; // window start of all three components; 0: never sampled
};

struct SampleCase {
    const char *name;
    Window window;
    std::vector<int64_t> clock; // reader, decoder, display, print_time
    const char *aKbps, *vKbps, *vFps, *pvFps, *decodeTime, *ptsDiff, *displayDiff, *bsContent;
};

TEST_F(StatisticsFillerTest, SampleTable)
{
    Prepare(MakeMedia("stat-av.mp4", kAv));
    ASSERT_TRUE(player->reader && player->videoDecoder && player->videoDisplay);
    const SampleCase cases[] = {
        // Nothing counted before the first sample.
        {"first sample", {0, 0, 0, 0, 0, 0, 0}, {5000, 5000, 5000, 5000}, "0", "0", "0", "0", "0", "0", "0", "3"},
        // 800 bits in 1000 ms truncate to 0 kbit/s: the audio counts as absent.
        {"100 audio bytes in 1000 ms", {100, 125000, 0, 0, 0, 0, 4000}, {5000, 5000, 5000, 5000},
         "0", "1000", "0", "0", "0", "0", "0", "1"},
        {"25 packets and 30 drawn frames in 1001 ms", {125000, 0, 25, 0, 0, 30, 4000}, {5001, 5001, 5001, 5001},
         "999", "0", "25", "30", "0", "0", "33", "2"},
        {"a steady 25 fps decode", {1000, 1000, 25, 25, 1000, 25, 4000}, {5000, 5000, 5000, 5000},
         "8", "8", "25", "25", "40", "40", "40", "0"},
        // An elapsed time of 0 or less leaves the reader's values at 0.
        {"elapsed not above 0", {5000, 5000, 3, 0, 0, 0, 6000}, {6000, 6000, 6000, 6000},
         "0", "0", "0", "0", "0", "0", "0", "3"},
    };
    for (const SampleCase &c : cases) {
        SCOPED_TRACE(c.name);
        ZoStreamReader &reader = *player->reader;
        ZoVideoDecoder &decoder = *player->videoDecoder;
        ZoVideoDisplay &display = *player->videoDisplay;
        reader.audioBytes = c.window.audioBytes;
        reader.videoBytes = c.window.videoBytes;
        reader.videoPackets = c.window.videoPackets;
        reader.statWindowStartMs = c.window.openedAt;
        decoder.frameCount = c.window.decoded;
        decoder.ptsDeltaSumMs = c.window.ptsSumMs;
        decoder.lastStatTimeMs = c.window.openedAt;
        DisplayAccess::shownFrames(display) = c.window.shown;
        DisplayAccess::lastStatSampleMs(display) = c.window.openedAt;

        ST_ZO_STAT_VARIBLES s;
        ASSERT_TRUE(player->SampleStatVariables(s, Clock(c.clock)));
        EXPECT_EQ(s.real_a_kbps, c.aKbps);
        EXPECT_EQ(s.real_v_kbps, c.vKbps);
        EXPECT_EQ(s.real_v_fps, c.vFps);
        EXPECT_EQ(s.real_p_v_fps, c.pvFps);
        EXPECT_EQ(s.decode_time, c.decodeTime);
        EXPECT_EQ(s.pts_diff, c.ptsDiff);
        EXPECT_EQ(s.display_time_diff, c.displayDiff);
        EXPECT_EQ(s.bs_content, c.bsContent);
        EXPECT_EQ(s.real_flush_buf_num, "0");
        EXPECT_EQ(s.print_time, std::to_string(c.clock.back()));
        // Every window is closed and opened anew at its own reading.
        EXPECT_EQ(reader.audioBytes.load(), 0u);
        EXPECT_EQ(reader.videoPackets.load(), 0u);
        EXPECT_EQ(reader.statWindowStartMs.load(), c.clock[0]);
        EXPECT_EQ(decoder.lastStatTimeMs.load(), c.clock[1]);
        EXPECT_EQ(DisplayAccess::shownFrames(display).load(), 0);
        EXPECT_EQ(DisplayAccess::lastStatSampleMs(display).load(), c.clock[2]);
    }
}

TEST_F(StatisticsFillerTest, NegativeTimeStampStepsAverageWithTheirSign)
{
    Prepare(MakeMedia("stat-av.mp4", kAv));
    ZoVideoDecoder &decoder = *player->videoDecoder;
    decoder.frameCount = 4;
    decoder.ptsDeltaSumMs = -160;
    decoder.lastStatTimeMs = 1000;
    ST_ZO_STAT_VARIBLES s;
    ASSERT_TRUE(player->SampleStatVariables(s, Clock({2000})));
    EXPECT_EQ(s.pts_diff, "-40");
    EXPECT_EQ(s.decode_time, "250");
}

struct OneStreamRow {
    const char *name, *media, *args;
    bool video;
    const char *resolution, *aKbps, *vKbps, *bsContent;
};

void PrintTo(const OneStreamRow &row, std::ostream *os) { *os << row.name; }

class StatisticsOneStreamTest : public StatisticsFillerTest, public ::testing::WithParamInterface<OneStreamRow> {};

// Without video there is no decoder or display to read: their values stay 0.
TEST_P(StatisticsOneStreamTest, AbsentComponentsGiveZeros)
{
    const OneStreamRow &row = GetParam();
    Prepare(MakeMedia(row.media, row.args));
    ASSERT_EQ(player->videoDisplay != nullptr, row.video);
    ZoStreamReader &reader = *player->reader;
    reader.statWindowStartMs = 1000;
    (row.video ? reader.videoBytes : reader.audioBytes) = 1000;
    if (row.video) {
        DisplayAccess::lastWidth(*player->videoDisplay) = 320;
        DisplayAccess::lastHeight(*player->videoDisplay) = 240;
        DisplayAccess::lastStatSampleMs(*player->videoDisplay) = 1000;
        DisplayAccess::shownFrames(*player->videoDisplay) = 25;
    }
    ST_ZO_STAT_VARIBLES s;
    ASSERT_TRUE(player->SampleStatVariables(s, Clock({2000})));
    EXPECT_EQ(s.resolution, row.resolution);
    EXPECT_EQ(s.real_a_kbps, row.aKbps);
    EXPECT_EQ(s.real_v_kbps, row.vKbps);
    EXPECT_EQ(s.bs_content, row.bsContent);
    EXPECT_EQ(s.real_p_v_fps, row.video ? "25" : "0");
    EXPECT_EQ(s.display_time_diff, row.video ? "40" : "0");
    EXPECT_EQ(s.decode_time, "0");
    EXPECT_EQ(s.pts_diff, "0");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, StatisticsOneStreamTest,
    ::testing::Values(OneStreamRow{"AudioOnly", "stat-audio.m4a", "-f lavfi -i sine=frequency=1000 -t 1 -c:a aac", false,
                                   "0x0", "8", "0", "2"},
                      OneStreamRow{"VideoOnly", "stat-video.mp4",
                                   "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 -pix_fmt yuv420p", true,
                                   "320x240", "0", "8", "1"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(StatisticsFillerTest, StoppingFillsNothing)
{
    Prepare(MakeMedia("stat-av.mp4", kAv));
    player->abortRequest = true;
    ST_ZO_STAT_VARIBLES s;
    s.real_a_kbps = "sentinel";
    ST_ZO_STAT_FIXED f;
    f.pull_url = "sentinel";
    EXPECT_FALSE(player->GetStatVariables(s));
    EXPECT_FALSE(player->GetStatFixed(f));
    EXPECT_EQ(s.real_a_kbps, "sentinel");
    EXPECT_TRUE(s.resolution.empty());
    EXPECT_EQ(f.pull_url, "sentinel");
    EXPECT_TRUE(f.sdk_version.empty());
    player->abortRequest = false;
}

TEST_F(StatisticsFillerTest, FixedValuesOfThePreparedPlayer)
{
    const std::string media = MakeMedia("stat-av.mp4", kAv);
    const std::string dir = media.substr(0, media.rfind('/'));
    Prepare(media);
    ST_ZO_STAT_FIXED f;
    ASSERT_TRUE(player->GetStatFixed(f));
    EXPECT_EQ(f.sdk_version, GetSdkVersion());
    EXPECT_EQ(f.create_time, std::to_string(player->preparedMs.load()));
    EXPECT_GE(std::stoll(f.session_id), player->preparedMs.load());
    EXPECT_EQ(f.device_id, GetMacAddress());
    EXPECT_EQ(f.platform, GetOSVersionName() + " x64");
    EXPECT_EQ(f.pull_url, media);
    EXPECT_EQ(f.request_id, ""); // no scheduling client
    EXPECT_EQ(f.cdn_type, player->cdnType);
}

// The report travels in clear: the URL goes without its password.
TEST_F(StatisticsFillerTest, PulledUrlCarriesNoPassword)
{
    ASSERT_EQ(Init("rtmp://viewer:s3cret@127.0.0.1/live/stream", 1), 0);
    ST_ZO_STAT_FIXED f;
    ASSERT_TRUE(player->GetStatFixed(f));
    EXPECT_EQ(f.pull_url, "rtmp://viewer:***@127.0.0.1/live/stream");
}

// The counting threads and the sampler at once: nothing counted is lost.
TEST_F(StatisticsFillerTest, ConcurrentCountsSumExactlyOverTheSamples)
{
    Prepare(MakeMedia("stat-av.mp4", kAv));
    ZoStreamReader &reader = *player->reader;
    ZoVideoDisplay &display = *player->videoDisplay;
    reader.statWindowStartMs = 1;
    DisplayAccess::lastStatSampleMs(display) = 1;
    constexpr int kPerThread = 20000;
    std::atomic<bool> go{false};
    std::vector<std::thread> counters;
    for (int t = 0; t < 4; ++t)
        counters.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                ++reader.videoPackets;
                ++DisplayAccess::shownFrames(display);
            }
        });
    go = true;
    int64_t packets = 0, shown = 0, now = 1000;
    std::atomic<bool> done{false};
    std::thread joiner([&] {
        for (auto &c : counters) c.join();
        done = true;
    });
    // Each sample's window is 1000 ms, so real_v_fps is the packet count itself.
    auto sample = [&] {
        ST_ZO_STAT_VARIBLES s;
        const int64_t start = now;
        now += 1000;
        reader.statWindowStartMs = start;
        ASSERT_TRUE(player->SampleStatVariables(s, Clock({now, now, now, now})));
        packets += std::stoll(s.real_v_fps);
        shown += std::stoll(s.real_p_v_fps);
    };
    while (!done) sample();
    joiner.join();
    sample();
    EXPECT_EQ(packets, 4 * kPerThread);
    EXPECT_EQ(shown, 4 * kPerThread);
}

} // namespace
} // namespace movira::test
