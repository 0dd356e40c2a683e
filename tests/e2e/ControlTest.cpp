// Playback control end to end on a ten-second clip whose frames carry their
// index: pause and resume, seeks while playing and while paused, stop and
// start again, shutdown with the release callback, and a URL switch.
#include "E2eKit.h"
#include "support/HttpServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace movira;
using namespace movira::e2e;

namespace {

std::string Clip() { return test::MakeMedia("e2e-control.mp4", IndexedClipArgs(10, true)); }

class Control : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
        std::string clip = Clip();
        ASSERT_FALSE(clip.empty());
        player_ = std::make_unique<PlayerSession>(testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(player_->Open(clip, MVR_BUFFER_VOD, &window_));
        ASSERT_EQ(Mvr_Start(player_->Handle()), 0);
        ASSERT_TRUE(PlayerSession::PumpUntil([&] { return Frames().size() >= 25; }, 10s));
    }
    MVR_HANDLE H() { return player_->Handle(); }
    // The window shows the frame the callback got last (160x120 scaled into
    // 320x240): each half's gray level carries part of the index.
    void ExpectWindowShowsLastFrame()
    {
        // Gray in full-range RGB back to the clip's limited-range luma, then to the index.
        auto level = [&](int y) { return static_cast<int>(window_.Pixel(160, y) >> 8 & 0xff); };
        // The top step (luma 248) lies above video white and is clipped to 255, the
        // bottom one (luma 8) below video black and clipped to 0.
        auto part = [&](int y) {
            if (level(y) >= 254) return 15;
            if (level(y) <= 1) return 0;
            return static_cast<int>(std::lround((level(y) * 219.0 / 255.0 + 16 - 8) / 16));
        };
        auto shown = [&] { return part(60) + 16 * part(180); };
        // The picture reaches the X server through the player's own connection.
        PlayerSession::PumpUntil([&] { return shown() == Frames().back(); }, 5s);
        EXPECT_EQ(shown(), Frames().back()) << "top " << level(60) << ", bottom " << level(180);
    }
    // After a pause, pumps until it has reached the sound: what was decoded
    // before it plays out, then the device is handed silence. The last 100 ms
    // handed on, more than two device buffers, must be silent and all come
    // after the pause.
    void AwaitSilence()
    {
        int channels = 0, rate = 0;
        const size_t pausedAt = player_->Audio(channels, rate).size();
        const size_t quiet = static_cast<size_t>(channels * rate / 10);
        ASSERT_GT(quiet, 0u);
        ASSERT_TRUE(PlayerSession::PumpUntil(
            [&] {
                const auto audio = player_->Audio(channels, rate);
                auto silent = [](int16_t sample) { return std::abs(sample) < 50; };
                return audio.size() >= pausedAt + quiet &&
                       std::all_of(audio.end() - static_cast<long>(quiet), audio.end(), silent);
            },
            5s))
            << "the sound goes on after the pause";
    }
    std::vector<int> Frames() { return player_->ShownFrames(); }
    size_t AudioSamples()
    {
        int channels, rate;
        return player_->Audio(channels, rate).size();
    }
    // Loudest sample handed to the device between two sample counts.
    int Loudest(size_t from, size_t to)
    {
        int channels, rate, loudest = 0;
        auto audio = player_->Audio(channels, rate);
        for (size_t i = from; i < std::min(to, audio.size()); ++i) loudest = std::max(loudest, std::abs(int(audio[i])));
        return loudest;
    }
    // The state changes (arg1 of 700) from message index `from` on.
    std::vector<int> StatesSince(size_t from)
    {
        std::vector<int> states;
        auto messages = player_->Messages();
        for (size_t i = from; i < messages.size(); ++i)
            if (messages[i].what == MVR_MSG_PLAYBACK_STATE_CHANGED) states.push_back(messages[i].arg1);
        return states;
    }

    TestWindow window_{320, 240};
    std::unique_ptr<PlayerSession> player_;
};

} // namespace

TEST_F(Control, PauseFreezesPictureClockAndSoundThenResumeGoesOn)
{
    size_t mark = player_->Messages().size();
    Mvr_Pause(H());
    Mvr_Pause(H());
    EXPECT_EQ(StatesSince(mark), std::vector<int>{MVR_PLAYBACK_STATE_PAUSED}) << "two pauses, one change";
    EXPECT_EQ(Mvr_GetPlaybackState(H()), MVR_PLAYBACK_STATE_PAUSED);
    AwaitSilence();
    size_t frames = Frames().size();
    size_t audio = AudioSamples();
    int64_t position = Mvr_GetCurrentPlaybackTime(H());
    PlayerSession::PumpFor(1500ms);
    EXPECT_EQ(Frames().size(), frames) << "no new picture while paused";
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(H()), position);
    EXPECT_LT(Loudest(audio, AudioSamples()), 50) << "silence while paused";
    ExpectWindowShowsLastFrame();

    int last = Frames().back();
    mark = player_->Messages().size();
    Mvr_Resume(H());
    EXPECT_EQ(StatesSince(mark), std::vector<int>{MVR_PLAYBACK_STATE_PLAYING});
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return Frames().size() >= frames + 10; }, 5s));
    EXPECT_GT(Frames()[frames], last);
    // A loaded machine may drop a few late pictures at the resume; a clock that
    // ran on while paused would skip the 45 pictures of the pause.
    EXPECT_LE(Frames()[frames], last + 10) << "resumes where it paused";
    EXPECT_GT(Loudest(audio, AudioSamples()), 1000) << "sound again";
}

TEST_F(Control, SeekForwardAndBack)
{
    struct SeekCase {
        int64_t target;
    };
    for (SeekCase c : {SeekCase{6}, SeekCase{1}, SeekCase{8}}) {
        SCOPED_TRACE(c.target);
        size_t mark = player_->Messages().size();
        size_t shown = Frames().size();
        ASSERT_EQ(Mvr_SeekTo(H(), c.target), 0);
        ASSERT_TRUE(PlayerSession::PumpUntil(
            [&] { return player_->Count(MVR_MSG_SEEK_COMPLETED) > 0 && player_->Messages().size() > mark; }, 5s));
        ASSERT_TRUE(PlayerSession::PumpUntil([&] { return Frames().size() > shown + 25; }, 5s));
        // Seeking, then playing again before the completion message that caused it.
        auto messages = player_->Messages();
        std::vector<int> codes;
        for (size_t i = mark; i < messages.size(); ++i)
            if (messages[i].what == MVR_MSG_PLAYBACK_STATE_CHANGED || messages[i].what == MVR_MSG_SEEK_COMPLETED)
                codes.push_back(messages[i].what == MVR_MSG_SEEK_COMPLETED ? 600 : 700 + messages[i].arg1);
        EXPECT_EQ(codes, (std::vector<int>{700 + MVR_PLAYBACK_STATE_SEEKING, 700 + MVR_PLAYBACK_STATE_PLAYING, 600}));
        // The first frame of the new position: from the key frame before the target (one per second) on.
        auto frames = Frames();
        auto first = std::find_if(frames.begin() + static_cast<long>(shown), frames.end(), [&](int index) {
            return index >= (c.target - 1) * 25 && index <= c.target * 25 + 5;
        });
        ASSERT_NE(first, frames.end()) << testing::PrintToString(std::vector<int>(frames.begin() + shown, frames.end()));
        EXPECT_LE(first - frames.begin() - static_cast<long>(shown), 3) << "old frames after the seek";
        EXPECT_TRUE(std::is_sorted(first, frames.end()));
        EXPECT_NEAR(static_cast<double>(Mvr_GetCurrentPlaybackTime(H())), c.target + 1, 1.5);
        player_->PumpFor(200ms);
    }
    EXPECT_EQ(player_->Count(MVR_MSG_SEEK_COMPLETED), 3);
    EXPECT_EQ(player_->Count(MVR_MSG_ERROR), 0);
}

TEST_F(Control, SeekWhilePausedShowsOneSilentFrameAndStaysPaused)
{
    Mvr_Pause(H());
    AwaitSilence();
    size_t mark = player_->Messages().size();
    size_t shown = Frames().size();
    size_t audio = AudioSamples();
    pid_t host = PlayerSession::ThreadId();
    ASSERT_EQ(Mvr_SeekTo(H(), 5), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return StatesSince(mark).size() >= 3; }, 5s))
        << testing::PrintToString(StatesSince(mark));
    PlayerSession::PumpFor(1s);

    auto states = StatesSince(mark);
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<int>(states.begin(), states.begin() + 3),
              (std::vector<int>{MVR_PLAYBACK_STATE_SEEKING, MVR_PLAYBACK_STATE_PLAYING, MVR_PLAYBACK_STATE_PAUSED}));
    EXPECT_EQ(Mvr_GetPlaybackState(H()), MVR_PLAYBACK_STATE_PAUSED);
    for (const auto &m : player_->Messages()) {
        if (m.what == MVR_MSG_PLAYBACK_STATE_CHANGED) {
            EXPECT_EQ(m.thread, host) << "the API's and the window timer's changes";
        }
    }
    auto frames = Frames();
    ASSERT_GT(frames.size(), shown);
    EXPECT_LE(frames.size(), shown + 2) << "one stepped frame (and at most one more in flight)";
    EXPECT_GE(frames.back(), 4 * 25);
    EXPECT_LE(frames.back(), 5 * 25 + 2);
    EXPECT_LT(Loudest(audio, AudioSamples()), 50) << "the step is silent";

    // The sound comes back with the resume: the step did not leave it muted.
    size_t resumedAt = AudioSamples();
    Mvr_Resume(H());
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return Loudest(resumedAt, AudioSamples()) > 1000; }, 3s));
}

// A host whose handler takes its time on the state changes: the seek may
// complete while the handler still runs for the resume that starts the step.
TEST_F(Control, SeekWhilePausedStaysPausedWithASlowMessageCallback)
{
    Mvr_Pause(H());
    AwaitSilence();
    player_->SetMessageDelay(MVR_MSG_PLAYBACK_STATE_CHANGED, 50ms);
    size_t mark = player_->Messages().size();
    size_t shown = Frames().size();
    ASSERT_EQ(Mvr_SeekTo(H(), 5), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return StatesSince(mark).size() >= 3; }, 5s))
        << testing::PrintToString(StatesSince(mark));
    PlayerSession::PumpFor(1s);
    EXPECT_EQ(StatesSince(mark),
              (std::vector<int>{MVR_PLAYBACK_STATE_SEEKING, MVR_PLAYBACK_STATE_PLAYING, MVR_PLAYBACK_STATE_PAUSED}));
    EXPECT_EQ(Mvr_GetPlaybackState(H()), MVR_PLAYBACK_STATE_PAUSED);
    EXPECT_LE(Frames().size(), shown + 2) << "one stepped frame";

    // The next seek, made while playing, plays on: no step is left over.
    Mvr_Resume(H());
    mark = player_->Messages().size();
    ASSERT_EQ(Mvr_SeekTo(H(), 1), 0);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_SEEK_COMPLETED, 5s, 2));
    shown = Frames().size();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return Frames().size() >= shown + 25; }, 5s)) << "plays on after the seek";
    EXPECT_EQ(Mvr_GetPlaybackState(H()), MVR_PLAYBACK_STATE_PLAYING);
    EXPECT_EQ(StatesSince(mark), (std::vector<int>{MVR_PLAYBACK_STATE_SEEKING, MVR_PLAYBACK_STATE_PLAYING}));
}

TEST_F(Control, StopThenStartPlaysAgainInTheSameWindow)
{
    size_t mark = player_->Messages().size();
    Mvr_Stop(H());
    EXPECT_EQ(StatesSince(mark), std::vector<int>{MVR_PLAYBACK_STATE_STOPPED});
    EXPECT_EQ(Mvr_GetCurrentPlaybackTime(H()), 0);
    size_t shown = Frames().size();
    PlayerSession::PumpFor(500ms);
    EXPECT_EQ(Frames().size(), shown);

    ASSERT_EQ(Mvr_Start(H()), 0);
    EXPECT_EQ(Mvr_GetPlaybackState(H()), MVR_PLAYBACK_STATE_PLAYING);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return Frames().size() >= shown + 25; }, 5s)) << "draws again";
    size_t audio = AudioSamples();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return Loudest(audio, AudioSamples()) > 1000; }, 5s))
        << "plays sound again";
    Mvr_Pause(H());
    ExpectWindowShowsLastFrame();
    EXPECT_EQ(Mvr_Start(H()), 0);
    EXPECT_EQ(player_->LogCount("Already started, skip this call"), 1);
}

TEST_F(Control, ShutdownCallsTheReleaseCallbackOnce)
{
    player_->Shutdown();
    EXPECT_EQ(player_->ReleaseCallbacks(), 1);
}

TEST_F(Control, SwitchContentUrlPlaysTheOtherFile)
{
    std::string other = test::MakeMedia("e2e-control-880.mp4",
                                        "-f lavfi -i testsrc=size=176x144:rate=25 -f lavfi -i sine=f=880:sample_rate=48000 "
                                        "-t 3 -c:v libx264 -c:a aac -shortest");
    ST_MVR_PARAM param{other.c_str(), MVR_BUFFER_VOD};
    ASSERT_EQ(Mvr_SwitchContentUrl(H(), &param), 0);
    EXPECT_EQ(player_->ReleaseCallbacks(), 1);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_PREPARED, 5s, 2));
    size_t audio = AudioSamples();
    // Count from here: only the new playback's completion is awaited.
    int completed = player_->Count(MVR_MSG_COMPLETED);
    ASSERT_EQ(Mvr_Start(H()), 0);
    ASSERT_TRUE(player_->WaitFor(MVR_MSG_COMPLETED, 15s, completed + 1));
    int channels, rate;
    auto samples = player_->Audio(channels, rate);
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(audio));
    EXPECT_NEAR(ToneFrequency(samples, channels, rate), 880.0, 5.0);
    int width = 0, height = 0;
    player_->LastVideoFrame(width, height);
    EXPECT_EQ(width, 176);
    EXPECT_EQ(height, 144);
    auto sizes = player_->Messages();
    EXPECT_EQ(std::count_if(sizes.begin(), sizes.end(),
                            [](auto &m) { return m.what == MVR_MSG_VIDEO_SIZE_CHANGED && m.arg1 == 176 && m.arg2 == 144; }),
              1);
}

// An on-demand input that cannot seek: FLV over HTTP without byte ranges has
// a duration (from its metadata), but a seek back fails.
TEST(ControlFailedSeek, WhilePausedEndsPausedWithTheSoundBack)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    std::string clip = test::MakeMedia("e2e-control.flv", IndexedClipArgs(10, true) + "-f flv");
    test::HttpReply reply = test::HttpReply::File(clip, "video/x-flv");
    reply.ranges = false;
    test::HttpServer server(reply);
    TestWindow window(320, 240);
    PlayerSession player("failed-paused-seek");
    ASSERT_TRUE(player.Open(server.Url("/clip.ts"), MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 50; }, 10s));
    Mvr_Pause(player.Handle());
    PlayerSession::PumpFor(300ms);
    size_t shown = player.ShownFrames().size();
    ASSERT_EQ(Mvr_SeekTo(player.Handle(), 0), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("error while seeking") > 0; }, 5s));
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return Mvr_GetPlaybackState(player.Handle()) == MVR_PLAYBACK_STATE_PAUSED; }, 5s))
        << "state " << Mvr_GetPlaybackState(player.Handle());
    PlayerSession::PumpFor(1s);
    EXPECT_EQ(Mvr_GetPlaybackState(player.Handle()), MVR_PLAYBACK_STATE_PAUSED);
    EXPECT_LE(player.ShownFrames().size(), shown + 2) << "stays paused";
    EXPECT_EQ(player.Count(MVR_MSG_SEEK_COMPLETED), 0);

    int channels = 0, rate = 0;
    size_t resumedAt = player.Audio(channels, rate).size();
    Mvr_Resume(player.Handle());
    auto loudest = [&] {
        int loud = 0;
        auto audio = player.Audio(channels, rate);
        for (size_t i = resumedAt; i < audio.size(); ++i) loud = std::max(loud, std::abs(int(audio[i])));
        return loud;
    };
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return loudest() > 1000; }, 5s)) << "the sound is back";
}

// An audio file's cover picture is the only picture it has: a new start shows
// it again.
TEST(ControlCoverPicture, ShownAgainAfterStopAndStart)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    std::string song = test::MakeMedia("e2e-control-cover.mp3",
                                       "-f lavfi -i sine=f=440:d=6 -f lavfi -i color=red:s=64x48:d=0.04 -frames:v 1 "
                                       "-map 0 -map 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3");
    TestWindow window(320, 240);
    PlayerSession player("cover-restart");
    ASSERT_TRUE(player.Open(song, MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.VideoFrameCallbacks() > 0; }, 10s));
    PlayerSession::PumpFor(300ms);
    Mvr_Stop(player.Handle());
    const int pictures = player.VideoFrameCallbacks();
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.VideoFrameCallbacks() > pictures; }, 10s))
        << "no picture after the restart";
    int width = 0, height = 0;
    player.LastVideoFrame(width, height);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
}
