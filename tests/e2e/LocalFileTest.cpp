// Local files played to their end: the messages the application gets (code,
// order, thread), every frame shown in order, the tone that was played, and
// how far the pictures stray from the sound.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

using namespace movira;
using namespace movira::e2e;

namespace {

struct FileCase {
    const char *name;
    const char *file;
    std::string ffmpegArgs;
    bool audio;
    bool video;
    double seconds;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class LocalFile : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        // SDL's disk driver writes exactly what the device plays, paced in real time.
        diskFile_ = test::ScratchDir("e2e-disk") + "/played.raw";
        PrepareEnvironment("disk", diskFile_);
    }
    std::string diskFile_;
};

std::vector<int16_t> WithoutLeadingSilence(std::vector<int16_t> samples)
{
    auto first = std::find_if(samples.begin(), samples.end(), [](int16_t v) { return v != 0; });
    samples.erase(samples.begin(), first);
    return samples;
}

} // namespace

TEST_P(LocalFile, PlaysToTheEndWithEveryFrameAndTheTone)
{
    const FileCase &c = GetParam();
    std::string media = test::MakeMedia(c.file, c.ffmpegArgs);
    ASSERT_FALSE(media.empty());
    TestWindow window(320, 240);
    ASSERT_TRUE(window.Valid());
    PlayerSession player(c.name);
    ASSERT_TRUE(player.Created());
    ASSERT_TRUE(player.Open(media, MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    pid_t hostThread = PlayerSession::ThreadId();
    ASSERT_TRUE(player.WaitFor(MVR_MSG_COMPLETED, std::chrono::milliseconds(int(c.seconds * 1000) + 15000)))
        << "codes so far: " << testing::PrintToString(player.Codes());
    PlayerSession::PumpFor(300ms); // nothing more may come
    auto messages = player.Messages();
    player.Shutdown();

    EXPECT_EQ(player.Count(MVR_MSG_COMPLETED), 1);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(player.Count(MVR_MSG_PREPARED), 1);
    EXPECT_EQ(player.Count(MVR_MSG_BUFFERING_START), 1);
    EXPECT_EQ(player.Count(MVR_MSG_BUFFERING_END), 1);
    EXPECT_EQ(player.Count(MVR_MSG_VIDEO_FIRST_PKT), c.video ? 1 : 0);
    EXPECT_EQ(player.Count(MVR_MSG_VIDEO_RENDERING_START), c.video ? 1 : 0);
    EXPECT_EQ(player.Count(MVR_MSG_AUDIO_FIRST_PKT), c.audio ? 1 : 0);
    EXPECT_EQ(player.Count(MVR_MSG_AUDIO_RENDERING_START), c.audio ? 1 : 0);

    // Order: prepared, then the start's buffering, then the first packets, then rendering, completion last.
    int prepared = player.IndexOf(MVR_MSG_PREPARED), buffering = player.IndexOf(MVR_MSG_BUFFERING_START);
    EXPECT_LT(prepared, buffering);
    for (int code : {MVR_MSG_VIDEO_FIRST_PKT, MVR_MSG_AUDIO_FIRST_PKT, MVR_MSG_VIDEO_RENDERING_START,
                     MVR_MSG_AUDIO_RENDERING_START, MVR_MSG_COMPLETED})
        if (player.IndexOf(code) >= 0) {
            EXPECT_LT(buffering, player.IndexOf(code)) << code;
        }
    if (c.video) {
        EXPECT_LT(player.IndexOf(MVR_MSG_VIDEO_FIRST_PKT), player.IndexOf(MVR_MSG_VIDEO_RENDERING_START));
    }
    if (c.audio) {
        EXPECT_LT(player.IndexOf(MVR_MSG_AUDIO_FIRST_PKT), player.IndexOf(MVR_MSG_AUDIO_RENDERING_START));
    }

    // Threads: the start's messages and the window timer's on this thread, the rest elsewhere.
    for (const auto &m : messages) {
        bool onHost = m.what == MVR_MSG_VIDEO_RENDERING_START || m.what == MVR_MSG_VIDEO_SIZE_CHANGED ||
                      (m.what == MVR_MSG_BUFFERING_START) || m.what == MVR_MSG_PLAYBACK_STATE_CHANGED;
        if (onHost) {
            EXPECT_EQ(m.thread, hostThread) << "message " << m.what;
        } else {
            EXPECT_NE(m.thread, hostThread) << "message " << m.what;
        }
    }

    // Pictures drawn while the host's thread was held up, and for a while after,
    // came late: the machine's load, which the player makes up for afterwards.
    const auto stalls = player.HostStalls();
    const double kCatchUp = 1.0;
    auto afterStall = [&](double t) {
        return std::any_of(stalls.begin(), stalls.end(), [&](auto s) { return t >= s.first && t <= s.second + kCatchUp; });
    };
    double stalledSeconds = 0;
    for (auto [from, to] : stalls) stalledSeconds += to - from + kCatchUp;
    if (!stalls.empty()) RecordProperty("host_stalled_ms", std::to_string(stalledSeconds * 1000));

    if (c.video) {
        auto frames = player.ShownFrames();
        int total = static_cast<int>(std::lround(c.seconds * 25));
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front(), 0);
        EXPECT_EQ(frames.back(), total - 1);
        EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()) &&
                    std::adjacent_find(frames.begin(), frames.end()) == frames.end())
            << testing::PrintToString(frames);
        // Late frames may be dropped (the audio clock is the master) on a loaded machine,
        // all of those due while the host was held up. Hold-ups that overlap count once.
        const double firstShown = player.ShownFrameTimes().front();
        int due = 0;
        for (int i = 0; i < total; ++i) due += afterStall(firstShown + i / 25.0) ? 0 : 1;
        EXPECT_GE(static_cast<int>(frames.size()), due * 80 / 100) << "frames shown of " << total << ", "
                                                                   << stalledSeconds << " s held up";
    }
    if (c.audio) {
        int channels = 0, rate = 0;
        auto audio = player.Audio(channels, rate);
        EXPECT_NEAR(ToneFrequency(audio, channels, rate), 440.0, 3.0);
        // The tone's length: from its first to its last audible sample.
        EXPECT_NEAR(AudibleSeconds(audio, channels, rate), c.seconds, 0.05);

        // The device played what the audio-frame callback saw, sample for sample.
        std::string bytes = test::ReadFile(diskFile_);
        std::vector<int16_t> played(bytes.size() / 2);
        std::memcpy(played.data(), bytes.data(), played.size() * 2);
        played = WithoutLeadingSilence(played);
        auto seen = WithoutLeadingSilence(audio);
        ASSERT_GT(played.size(), static_cast<size_t>(channels * rate * (c.seconds - 0.1)));
        size_t common = std::min(played.size(), seen.size());
        EXPECT_TRUE(std::equal(seen.begin(), seen.begin() + static_cast<long>(common), played.begin()));
        EXPECT_NEAR(ToneFrequency(played, channels, rate), 440.0, 3.0);
    }
    if (c.audio && c.video) {
        // Each shown frame's time stamp against the sound playing when it came.
        auto frames = player.ShownFrames();
        auto times = player.ShownFrameTimes();
        // By stretch between two hold-ups of the host: the player keeps a picture
        // within its sync threshold of the sound, so after a hold-up it may settle
        // a few milliseconds from where it was.
        std::map<size_t, std::vector<double>> stretches;
        std::vector<double> offsets;
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] <= 5 || frames[i] >= static_cast<int>(c.seconds * 25) - 5 || afterStall(times[i])) continue;
            const double offset = frames[i] / 25.0 - player.AudioPositionAt(times[i]);
            offsets.push_back(offset);
            stretches[std::count_if(stalls.begin(), stalls.end(), [&](auto s) { return s.second < times[i]; })].push_back(offset);
        }
        ASSERT_FALSE(offsets.empty());
        auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        // Nine frames in ten within one frame interval (40 ms) of their stretch's
        // median: a scheduling hiccup of the loaded machine may move the odd one further.
        std::vector<double> deviations;
        for (const auto &[stretch, values] : stretches) {
            const double middle = median(values);
            for (double offset : values) deviations.push_back(std::abs(offset - middle));
        }
        std::sort(deviations.begin(), deviations.end());
        double p90 = deviations[deviations.size() * 9 / 10];
        RecordProperty("av_offset_median_ms", std::to_string(median(offsets) * 1000));
        RecordProperty("av_offset_p90_deviation_ms", std::to_string(p90 * 1000));
        EXPECT_LT(p90, 0.040) << "picture against sound, median " << median(offsets) << ", largest deviation "
                              << deviations.back();
        EXPECT_LT(std::abs(median(offsets)), 0.100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocalFile,
    testing::Values(FileCase{"Mp4AudioVideo", "e2e-av.mp4", IndexedClipArgs(4, true), true, true, 4},
                    FileCase{"AudioOnly", "e2e-audio.m4a", IndexedClipArgs(3, true, false), true, false, 3},
                    FileCase{"VideoOnly", "e2e-video.mp4", IndexedClipArgs(3, false), false, true, 3},
                    FileCase{"TsWithStartOffset", "e2e-offset.ts", IndexedClipArgs(3, true) + "-output_ts_offset 10 ",
                             true, true, 3}),
    [](const auto &info) { return std::string(info.param.name); });
