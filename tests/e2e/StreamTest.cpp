// Network inputs end to end: HTTP progressive and HLS (on demand and live)
// from the loopback nginx, RTMP live from its RTMP module fed by `ffmpeg -re`,
// UDP and RTP described by a local SDP file from ffmpeg, and HTTP from the
// scripted server. On-demand inputs play to their end; live ones play and
// refuse pause and seek.
#include "E2eKit.h"
#include "support/ChildProcess.h"
#include "support/HttpServer.h"
#include "support/LoopbackSocket.h"
#include "support/RtpSender.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace movira;
using namespace movira::e2e;
namespace fs = std::filesystem;

namespace {

// +faststart moves the MP4's index ahead of its media data, so an HTTP reader can start playing
// from the front of the file. At 4 seconds and 25 pictures a second the clip holds pictures 0 to
// 99, the numbers the on-demand checks below expect.
std::string Clip()
{
    return test::MakeMedia("e2e-stream.mp4", IndexedClipArgs(4, true) + "-movflags +faststart");
}

// The process id keeps apart test runs that share the nginx directories and stream names:
// "e2e-hls-vod" in process 1234 becomes "e2e-hls-vod-1234".
std::string Unique(const std::string &name) { return name + "-" + std::to_string(getpid()); }

class Streams : public testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can take
    // clip_ as a non-empty path.
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
        clip_ = Clip();
        ASSERT_FALSE(clip_.empty());
    }
    void NeedNginx()
    {
        if (test::Env("MOVIRA_HTTP_PORT").empty() || test::Env("MOVIRA_RTMP_PORT").empty())
            GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh (tests/servers/nginx.sh)";
    }
    std::string HttpUrl(const std::string &path) { return "http://127.0.0.1:" + test::Env("MOVIRA_HTTP_PORT") + path; }

    // Plays an on-demand URL to its end: every frame from the first to the last, once, in order.
    void PlaysToTheEnd(const std::string &url, const std::string &name)
    {
        // Declared before the player, so destroyed after it: the window is still there while the
        // player shuts down. The assertions below return from this helper only, so a caller still
        // reaches its own cleanup after a failure.
        TestWindow window(320, 240);
        PlayerSession player(name);
        ASSERT_TRUE(player.Open(url, MVR_BUFFER_VOD, &window));
        ASSERT_EQ(Mvr_Start(player.Handle()), 0);
        ASSERT_TRUE(player.WaitFor(MVR_MSG_COMPLETED, 30s)) << testing::PrintToString(player.Codes());
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
        EXPECT_EQ(Mvr_GetDuration(player.Handle()), 4);
        auto frames = player.ShownFrames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front(), 0);
        EXPECT_EQ(frames.back(), 99);
        // Looks for a neighbouring pair whose first index is not below its second: 7, 7 or 8, 7
        // fails, while a strictly rising list passes.
        EXPECT_TRUE(std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<int>()) == frames.end())
            << testing::PrintToString(frames);
        int channels = 0, rate = 0;
        // Audio goes first, as it fills in the channel count and rate that ToneFrequency needs to
        // find the clip's 440 Hz tone.
        auto audio = player.Audio(channels, rate);
        EXPECT_NEAR(ToneFrequency(audio, channels, rate), 440.0, 3.0);
    }

    // Plays a live URL: pictures and sound come, pause and seek are refused.
    void PlaysLive(const std::string &url, const std::string &name, int strategy = MVR_BUFFER_LIVE_NO_CATCHUP)
    {
        TestWindow window(320, 240);
        PlayerSession player(name);
        Mvr_SetPlaybackTimeout(player.Handle(), 10);
        ASSERT_TRUE(player.Open(url, strategy, &window));
        ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
        ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, 20s)) << testing::PrintToString(player.Codes());
        // One second of the clip. A live stream can be joined at any point and the feeders loop
        // the clip, so the pictures are counted here and their indices are not checked.
        ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 25; }, 10s));
        EXPECT_TRUE(player.WaitFor(MVR_MSG_AUDIO_RENDERING_START, 5s));

        Mvr_Pause(player.Handle());
        EXPECT_EQ(Mvr_GetPlaybackState(player.Handle()), MVR_PLAYBACK_STATE_PLAYING);
        EXPECT_EQ(player.LogCount("Live playing can't be paused"), 1);
        // 1 is the refusal, where Mvr_Start gives 0 for success.
        EXPECT_EQ(Mvr_SeekTo(player.Handle(), 1), 1);
        // Counted after both refusals, so that only new pictures end the wait: with 30 shown by
        // now, it needs 41.
        size_t before = player.ShownFrames().size();
        EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() > before + 10; }, 10s))
            << "still playing after the refused pause";
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
        EXPECT_EQ(player.Count(MVR_MSG_PLAYBACK_STATE_CHANGED), 1) << "only the start's change";
        int channels = 0, rate = 0;
        auto audio = player.Audio(channels, rate);
        EXPECT_NEAR(ToneFrequency(audio, channels, rate), 440.0, 5.0);
    }

    std::string clip_;
};

} // namespace

TEST_F(Streams, HttpProgressiveFromTheScriptedServer)
{
    // Lives until the test ends, after the player inside PlaysToTheEnd is gone, so the whole
    // playback has a server to read from.
    test::HttpServer server(test::HttpReply::File(clip_, "video/mp4"));
    PlaysToTheEnd(server.Url("/clip.mp4"), "http-scripted");
    // A lower bound, since one playback may take more than one request; only the path of the first
    // is checked.
    EXPECT_GE(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].path, "/clip.mp4");
}

TEST_F(Streams, HttpProgressiveFromNginx)
{
    NeedNginx();
    std::string name = Unique("e2e-progressive") + ".mp4";
    // Without overwrite_existing, a file left under the same name would make the copy throw.
    fs::copy_file(clip_, test::Env("MOVIRA_HTTP_ROOT") + "/" + name, fs::copy_options::overwrite_existing);
    PlaysToTheEnd(HttpUrl("/" + name), "http-nginx");
    fs::remove(test::Env("MOVIRA_HTTP_ROOT") + "/" + name);
}

TEST_F(Streams, HlsOnDemandFromNginx)
{
    NeedNginx();
    std::string name = Unique("e2e-hls-vod");
    std::string dir = test::Env("MOVIRA_HTTP_ROOT") + "/" + name;
    fs::create_directories(dir);
    // The command has to finish with 0 before playback, so the playlist is complete. With -c copy
    // the segments can only be cut at key frames, which the clip has every 25 pictures, in step
    // with -hls_time 1.
    ASSERT_EQ(test::RunCommand("ffmpeg -nostdin -loglevel error -i '" + clip_ +
                               "' -c copy -f hls -hls_time 1 -hls_playlist_type vod '" + dir + "/index.m3u8'"),
              0);
    PlaysToTheEnd(HttpUrl("/" + name + "/index.m3u8"), "hls-vod");
    fs::remove_all(dir);
}

TEST_F(Streams, HlsLiveFromNginx)
{
    NeedNginx();
    std::string name = Unique("e2e-hls-live");
    std::string dir = test::Env("MOVIRA_HLS_LIVE_DIR") + "/" + name;
    fs::create_directories(dir);
    // exec puts ffmpeg in the shell's place, so the SIGTERM below reaches ffmpeg itself. -re feeds
    // at playing speed and -stream_loop -1 never ends, while the playlist slides over the last 4
    // segments and older ones are deleted.
    test::ChildProcess feeder("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + clip_ +
                              "' -c copy -f hls -hls_time 1 -hls_list_size 4 -hls_flags delete_segments '" + dir +
                              "/index.m3u8'");
    // Wait for a playlist of a few segments, as a live edge a player can join.
    ASSERT_TRUE(PlayerSession::PumpUntil(
        [&] { return test::ReadFile(dir + "/index.m3u8").find("index2.ts") != std::string::npos; }, 20s));
    PlaysLive(HttpUrl("/live/" + name + "/index.m3u8"), "hls-live");
    // The feeder has to stop before its directory goes, or it would still be writing segments
    // there during the removal.
    feeder.Signal(SIGTERM);
    feeder.Wait(5s);
    fs::remove_all(dir);
}

TEST_F(Streams, RtmpLiveFromNginxFedByFfmpeg)
{
    NeedNginx();
    const std::string stream = Unique("e2e");
    // Held in a local until PlaysLive has returned, so the publisher is there for the whole
    // playback. The URL below must end in the same stream name.
    auto publisher = PublishLive(clip_, stream);
    ASSERT_TRUE(publisher) << "nginx did not receive the stream";
    PlaysLive("rtmp://127.0.0.1:" + test::Env("MOVIRA_RTMP_PORT") + "/live/" + stream, "rtmp-live");
}

TEST_F(Streams, UdpFromFfmpeg)
{
    std::string url = "udp://127.0.0.1:" + std::to_string(test::FreeUdpPort());
    // UDP needs no listener, so the feeder may start before the player; what it sends until then
    // is lost, and the player joins later in the loop. 1316 bytes are 7 transport stream packets
    // of 188, which fit one Ethernet frame.
    test::ChildProcess feeder("exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + clip_ +
                              "' -c copy -f mpegts '" + url + "?pkt_size=1316'");
    PlaysLive(url, "udp-live");
}

// A local SDP file that describes two RTP streams (video and audio) sent by
// ffmpeg: the SDP may name RTP and UDP, and both streams play.
TEST_F(Streams, LocalSdpFileOfRtpStreamsFromFfmpeg)
{
    const std::string sdp = test::ScratchDir("e2e-stream-sdp") + "/stream.sdp";
    test::RtpSender sender(clip_, sdp);
    // The player opens this file as its input, so it must have been written before Open.
    ASSERT_TRUE(sender.WaitForSdp(20s)) << "ffmpeg wrote no SDP";
    TestWindow window(320, 240);
    PlayerSession player("sdp-local");
    ASSERT_TRUE(player.Open(sdp, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_TRUE(player.WaitFor(MVR_MSG_PREPARED, 20s)) << testing::PrintToString(player.Codes());
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 25; }, 20s))
        << testing::PrintToString(player.Codes());
    EXPECT_TRUE(player.WaitFor(MVR_MSG_AUDIO_RENDERING_START, 10s));
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    int channels = 0, rate = 0;
    auto audio = player.Audio(channels, rate);
    EXPECT_NEAR(ToneFrequency(audio, channels, rate), 440.0, 5.0);
}

// A named pipe is read without blocking in the kernel, and still plays all
// that its writer sends.
TEST_F(Streams, NamedPipeFedByFfmpeg)
{
    std::string pipe = test::ScratchDir("e2e-stream-pipe") + "/feed.ts";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    TestWindow window(320, 240);
    PlayerSession player("named-pipe");
    ASSERT_TRUE(player.Open(pipe, MVR_BUFFER_VOD, &window));
    // The pipe already exists as a path, so without -y ffmpeg would refuse to write to it. There
    // is no -re: the pipe's reader sets the pace, and ffmpeg's exit closes the pipe, which gives
    // the player its end of input.
    test::ChildProcess writer("exec ffmpeg -nostdin -loglevel error -y -i '" + clip_ + "' -c copy -f mpegts '" + pipe + "'");
    ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(player.WaitFor(MVR_MSG_COMPLETED, 30s)) << testing::PrintToString(player.Codes());
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    auto frames = player.ShownFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), 0);
    EXPECT_EQ(frames.back(), 99);
}

// RTMP on demand (a file nginx plays, with its duration): paused, stopped and
// started again, the server is told to play again and pictures come.
TEST_F(Streams, RtmpOnDemandPausedStoppedAndStartedPlaysAgain)
{
    NeedNginx();
    if (test::Env("MOVIRA_RTMP_VOD_DIR").empty()) GTEST_SKIP() << "no on-demand RTMP application";
    std::string name = Unique("e2e-vod") + ".flv";
    // Ten seconds are 250 pictures, so the 25 awaited before the pause leave plenty of the file to
    // play after the restart.
    std::string flv = test::MakeMedia("e2e-stream-10s.flv", IndexedClipArgs(10, true) + "-f flv");
    fs::copy_file(flv, test::Env("MOVIRA_RTMP_VOD_DIR") + "/" + name, fs::copy_options::overwrite_existing);
    TestWindow window(320, 240);
    PlayerSession player("rtmp-vod");
    Mvr_SetPlaybackTimeout(player.Handle(), 3);
    ASSERT_TRUE(player.Open("rtmp://127.0.0.1:" + test::Env("MOVIRA_RTMP_PORT") + "/vod/" + name, MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 25; }, 15s));
    ASSERT_GT(Mvr_GetDuration(player.Handle()), 0);
    Mvr_Pause(player.Handle());
    ASSERT_EQ(Mvr_GetPlaybackState(player.Handle()), MVR_PLAYBACK_STATE_PAUSED);
    // The read thread tells the server once it sees the pause.
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("Paused now") > 0; }, 5s));
    // Stopping only after "Paused now" is logged makes sure the restart begins from a connection
    // whose pause was already handled by the read thread.
    Mvr_Stop(player.Handle());
    // Taken after the stop, so pictures of the first run cannot satisfy the wait: with 30 shown,
    // it needs 55. Start alone, with no second Open, must bring them.
    size_t shown = player.ShownFrames().size();
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= shown + 25; }, 10s))
        << "no picture after the restart: " << testing::PrintToString(player.Codes());
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    fs::remove(test::Env("MOVIRA_RTMP_VOD_DIR") + "/" + name);
}
