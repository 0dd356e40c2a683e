// "vexa://" URLs end to end: the stand-in SDK reads a generated MPEG-TS and
// delivers it in real time as the real-time SDK does, decoding the audio
// through the library's own callbacks; the player shows and sounds it.
#include "E2eKit.h"
#include "platform/vexd_sdk/vexd_stub.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <libavutil/time.h>
}

using namespace movira;
using namespace movira::e2e;

namespace {

// Frames carry their index; the tone is `tone` Hz.
std::string LiveClip(double seconds, int tone = 440)
{
    std::string args = IndexedClipArgs(seconds, true);
    if (tone != 440) {
        const std::string from = "sine=f=440", to = "sine=f=" + std::to_string(tone);
        args.replace(args.find(from), from.size(), to);
    }
    return test::MakeMedia("e2e-vexa-" + std::to_string(static_cast<int>(seconds)) + "s-" + std::to_string(tone) +
                               ".ts",
                           args + "-x264-params repeat-headers=1 -f mpegts");
}

std::string Url(const std::string &name, const std::string &clip, const std::string &more = "")
{
    return "vexa://stub/" + name + "?media=" + clip + more;
}

// The index drawn into a frame counts modulo 256: a longer stream counts on.
std::vector<int> Unwrapped(std::vector<int> frames)
{
    int base = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        if (frames[i] + base < frames[i - 1] - 128) base += 256;
        frames[i] += base;
    }
    return frames;
}

bool InOrder(const std::vector<int> &frames)
{
    return std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<int>()) == frames.end();
}

class Vexa : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
        vexd_stub_reset();
    }
    void TearDown() override
    {
        const VexdStubStats stats = vexd_stub_stats();
        EXPECT_EQ(stats.live_links, 0);
        EXPECT_EQ(stats.outstanding_frames, 0);
        EXPECT_EQ(stats.bad_releases, 0);
        EXPECT_EQ(stats.callbacks_after_destroy, 0);
        EXPECT_EQ(stats.init_count, stats.uninit_count);
    }
};

} // namespace

// The whole clip plays: every picture in order (but the last two, which the
// decoder holds for reordering until more comes, and a live stream has no
// end), the tone at its frequency and length; the first packets are announced and no buffering message comes,
// not even once the stream has stopped delivering.
TEST_F(Vexa, PlaysIntoAWindow)
{
    const std::string clip = LiveClip(4);
    ASSERT_FALSE(clip.empty());
    TestWindow window(320, 240);
    PlayerSession player("vexa-play");
    ASSERT_TRUE(player.Open(Url("play", clip), MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, 20s)) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil(
        [&] {
            auto frames = player.ShownFrames();
            return !frames.empty() && frames.back() >= 97;
        },
        20s));
    // The queues have run dry for more than three buffer checks.
    PlayerSession::PumpFor(2500ms);

    auto frames = player.ShownFrames();
    EXPECT_EQ(frames.front(), 0);
    EXPECT_TRUE(InOrder(frames)) << testing::PrintToString(frames);
    EXPECT_GE(frames.size(), 50u) << "a picture may be dropped for lateness (more under sanitizers), not most";
    int channels = 0, rate = 0;
    auto audio = player.Audio(channels, rate);
    EXPECT_EQ(channels, 2);
    EXPECT_NEAR(ToneFrequency(audio, channels, rate), 440.0, 3.0);
    EXPECT_NEAR(AudibleSeconds(audio, channels, rate), 4.0, 0.15);
    EXPECT_EQ(player.Count(MVR_MSG_VIDEO_FIRST_PKT), 1);
    EXPECT_EQ(player.Count(MVR_MSG_AUDIO_FIRST_PKT), 1);
    EXPECT_EQ(player.Count(MVR_MSG_BUFFERING_START), 0);
    EXPECT_EQ(player.Count(MVR_MSG_BUFFERING_END), 0);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(vexd_stub_stats().init_count, 1);
    player.Shutdown();
}

// A stall and its reload: the reader sends "reload" back on that link, from
// inside the SDK's message call; a disconnection then ends the read with
// exactly one error.
TEST_F(Vexa, StallReloadThenDisconnection)
{
    const std::string clip = LiveClip(4);
    TestWindow window(320, 240);
    PlayerSession player("vexa-messages");
    ASSERT_TRUE(player.Open(Url("messages", clip, "&msg=1@20,0@40,3@60"), MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    void *link = vexd_stub_newest_link();
    ASSERT_NE(link, nullptr);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_ERROR, 20s)) << testing::PrintToString(player.Codes());
    PlayerSession::PumpFor(1s);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 1);
    EXPECT_EQ(vexd_stub_command_count(link, "reload"), 1);
    EXPECT_EQ(vexd_stub_stats().reload_on_worker, 1);
    EXPECT_EQ(player.LogCount("vexa message type is 1"), 1);
    EXPECT_EQ(player.LogCount("vexa message type is 0"), 1);
    EXPECT_EQ(player.LogCount("vexa network disconnect"), 1);
    EXPECT_GE(player.ShownFrames().size(), 15u) << "it played before the disconnection";
    player.Shutdown();
}

// Two players at once each get their own stream; the SDK's messages name only
// the input opened last, so a disconnection that the first player's link
// announces must fail neither player; shutting one down while the other plays
// disturbs nothing (ASan watches the shared SDK settings).
TEST_F(Vexa, TwoPlayersAtOnce)
{
    // SDL's dummy driver opens one output device per process: two players need a sound server.
    if (!std::getenv("PULSE_SERVER"))
        GTEST_SKIP() << "no loopback PulseAudio: run through scripts/test.sh (tests/servers/pulseaudio.sh)";
    PrepareEnvironment("pulseaudio");
    const std::string low = LiveClip(8, 440), high = LiveClip(8, 880);
    ASSERT_FALSE(low.empty());
    ASSERT_FALSE(high.empty());
    TestWindow windowA(320, 240), windowB(320, 240);
    PlayerSession a("vexa-two-a"), b("vexa-two-b");
    // One after the other, so that the SDK's setting names b's input.
    ASSERT_TRUE(a.Open(Url("a", low, "&msg=3@50"), MVR_BUFFER_LIVE_NO_CATCHUP, &windowA));
    ASSERT_TRUE(a.WaitFor(MVR_MSG_PREPARED, 20s));
    ASSERT_TRUE(b.Open(Url("b", high), MVR_BUFFER_LIVE_NO_CATCHUP, &windowB));
    ASSERT_TRUE(b.WaitFor(MVR_MSG_PREPARED, 20s));
    ASSERT_EQ(Mvr_Start(a.Handle()), 0);
    ASSERT_EQ(Mvr_Start(b.Handle()), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return a.AudioSeconds() > 1.5 && b.AudioSeconds() > 1.5; }, 20s));
    ASSERT_TRUE(PlayerSession::PumpUntil([] { return vexd_stub_stats().messages_sent == 1; }, 20s));
    // A disconnection would end a read within one 10 ms wait: a second of pictures later none has.
    const size_t shownB = b.ShownFrames().size();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return b.ShownFrames().size() > shownB + 25; }, 10s));
    EXPECT_EQ(b.Count(MVR_MSG_ERROR), 0) << "the other player's disconnection";
    b.Shutdown();
    const size_t shown = a.ShownFrames().size();
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return a.ShownFrames().size() > shown + 25; }, 10s))
        << "the other player plays on";

    int channels = 0, rate = 0;
    auto audioA = a.Audio(channels, rate);
    EXPECT_NEAR(ToneFrequency(audioA, channels, rate), 440.0, 4.0);
    auto audioB = b.Audio(channels, rate);
    EXPECT_NEAR(ToneFrequency(audioB, channels, rate), 880.0, 6.0);
    EXPECT_TRUE(InOrder(a.ShownFrames()));
    EXPECT_TRUE(InOrder(b.ShownFrames()));
    EXPECT_EQ(a.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(b.Count(MVR_MSG_ERROR), 0);
    a.Shutdown();
}

// Stop and shutdown while the SDK's worker is decoding audio, again and again:
// the link goes before the decoder, so no callback comes after it, and under
// ASan nothing leaks.
TEST_F(Vexa, StopAndShutdownWhileTheSdkDecodes)
{
    const std::string clip = LiveClip(4);
    TestWindow window(320, 240);
    for (int round = 0; round < 3; ++round) {
        PlayerSession player("vexa-stop-" + std::to_string(round));
        const int decoded = vexd_stub_stats().decode_count;
        ASSERT_TRUE(player.Open(Url("stop", clip, round == 1 ? "&pace=fast" : ""), MVR_BUFFER_LIVE_NO_CATCHUP, &window));
        ASSERT_EQ(Mvr_Start(player.Handle()), 0);
        ASSERT_TRUE(PlayerSession::PumpUntil([&] { return vexd_stub_stats().decode_count > decoded + 20; }, 20s));
        Mvr_Stop(player.Handle());
        player.Shutdown();
        EXPECT_EQ(vexd_stub_stats().live_links, 0) << "round " << round;
    }
}

// A sound device that takes its time to start (held here by its lock, which
// its first callback needs; PulseAudio's null sink keeps a new stream waiting
// for up to 2 s): with a catch-up strategy the player skips the audio that
// piled up meanwhile, and picture and sound go on near the live edge; without
// catch-up every sample plays and the delay stays.
struct LateSoundCase {
    const char *name;
    int strategy;
    bool caughtUp;
};

void PrintTo(const LateSoundCase &c, std::ostream *os) { *os << c.name; }

#ifdef __SANITIZE_THREAD__
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

class VexaLateSound : public Vexa, public testing::WithParamInterface<LateSoundCase> {};

TEST_P(VexaLateSound, DelayOfTheLateDeviceStaysOnlyWithoutCatchUp)
{
    const LateSoundCase &c = GetParam();
    const std::string clip = LiveClip(12);
    ASSERT_FALSE(clip.empty());
    TestWindow window(320, 240);
    const int64_t sessionStartUs = av_gettime_relative();
    PlayerSession player(std::string("vexa-late-sound-") + c.name);
    ASSERT_TRUE(player.Open(Url("late", clip), c.strategy, &window));
    ASSERT_TRUE(player.WaitFor(MVR_MSG_PREPARED, 20s));
    // The process's first audio render plays on SDL's device 1.
    SDL_LockAudioDevice(1);
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    PlayerSession::PumpFor(1500ms);
    SDL_UnlockAudioDevice(1);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_AUDIO_RENDERING_START, 10s));
    PlayerSession::PumpFor(4s);

    auto frames = Unwrapped(player.ShownFrames());
    auto times = player.ShownFrameTimes();
    ASSERT_EQ(frames.size(), times.size());
    ASSERT_GT(frames.size(), 50u);
    // The delay of the last second's frames, from delivery to display.
    std::vector<double> delays;
    for (size_t i = frames.size() - 25; i < frames.size(); ++i) {
        const int64_t delivered = vexd_stub_video_delivered_at(static_cast<int64_t>(frames[i]) * 3600);
        if (delivered >= 0) delays.push_back((sessionStartUs + times[i] * 1e6 - delivered) / 1e6);
    }
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    const double delay = delays[delays.size() / 2];
    RecordProperty("delay_ms", static_cast<int>(delay * 1000));
    // A ThreadSanitizer build on a loaded machine falls seconds behind real
    // time by itself (2.8 s seen with a catch-up): there the delay proves
    // nothing, and the test looks for races and for the skip alone.
    if (c.caughtUp) {
        if (!kUnderThreadSanitizer) {
            EXPECT_LT(delay, 0.6) << "the sound started at the live position";
        }
        EXPECT_EQ(player.LogCount("of queued audio skipped"), 1);
    } else {
        if (!kUnderThreadSanitizer) {
            EXPECT_GT(delay, 1.0) << "every sample played";
        }
        EXPECT_EQ(player.LogCount("of queued audio skipped"), 0);
    }
    EXPECT_TRUE(InOrder(frames));
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    player.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Strategies, VexaLateSound,
                         testing::Values(LateSoundCase{"drop", MVR_BUFFER_LIVE_DROP, true},
                                         LateSoundCase{"speedUp", MVR_BUFFER_LIVE_SPEEDUP, true},
                                         LateSoundCase{"noCatchUp", MVR_BUFFER_LIVE_NO_CATCHUP, false}),
                         [](const testing::TestParamInfo<LateSoundCase> &info) { return std::string(info.param.name); });

// Live catch-up of a vexa:// stream: the SDK holds the stream back for a while
// and then hands it over at once; with the speed-up strategy the player plays
// at 120 % until nothing is queued, and the delay from delivery to display is
// back near where it began.
TEST_F(Vexa, CatchUpAfterAHeldBackBurst)
{
    const std::string clip = LiveClip(16);
    ASSERT_FALSE(clip.empty());
    TestWindow window(320, 240);
    const int64_t sessionStartUs = av_gettime_relative();
    PlayerSession player("vexa-catchup");
    ASSERT_TRUE(player.Open(Url("catchup", clip, "&hold=1500@50"), MVR_BUFFER_LIVE_SPEEDUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, 20s));
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("playback speed is 1.200000.") > 0; }, 20s));
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("playback speed is 1.000000") > 0; }, 30s));
    PlayerSession::PumpFor(1s);

    // Delay of each shown frame: its display time minus its delivery time.
    auto frames = Unwrapped(player.ShownFrames());
    auto times = player.ShownFrameTimes();
    ASSERT_EQ(frames.size(), times.size());
    auto delayOf = [&](size_t i) {
        const int64_t delivered = vexd_stub_video_delivered_at(static_cast<int64_t>(frames[i]) * 3600);
        return delivered < 0 ? -1.0 : (sessionStartUs + times[i] * 1e6 - delivered) / 1e6;
    };
    double largest = 0;
    for (size_t i = 0; i < frames.size(); ++i) largest = std::max(largest, delayOf(i));
    const double last = delayOf(frames.size() - 1);
    RecordProperty("largest_delay_ms", static_cast<int>(largest * 1000));
    RecordProperty("final_delay_ms", static_cast<int>(last * 1000));
    EXPECT_GT(largest, 1.2) << "the burst came late";
    EXPECT_GE(last, 0);
    EXPECT_LT(last, largest / 2) << "caught up: largest " << largest << " s";
    EXPECT_TRUE(InOrder(frames)) << "sped up, nothing dropped";
    EXPECT_EQ(player.LogCount("playback speed is 1.200000."), 1);
    EXPECT_EQ(player.Count(MVR_MSG_BUFFERING_START), 0);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    player.Shutdown();
}
