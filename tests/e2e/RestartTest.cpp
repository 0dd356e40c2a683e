// Stop, then Start again, on inputs whose reading the stop may cut: local
// files of three containers at two moments, and RTSP from the loopback server
// over UDP and over RTP interleaved in the RTSP connection, live and on demand.
// After the new start the input plays on, with no error and no end; an
// on-demand input starts again from its beginning, as a file does.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace movira;
using namespace movira::e2e;
namespace fs = std::filesystem;

namespace {

struct FileCase {
    const char *container; // file extension
    const char *args;      // ffmpeg's output arguments for it
    int stopAfterMs;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.container << " stopped after " << c.stopAfterMs << " ms"; }

class RestartFile : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
    }
};

TEST_P(RestartFile, PlaysAgainWithoutAnError)
{
    const FileCase &c = GetParam();
    const std::string clip =
        test::MakeMedia(std::string("e2e-restart.") + c.container, IndexedClipArgs(10, true) + c.args);
    ASSERT_FALSE(clip.empty());
    TestWindow window(320, 240);
    PlayerSession player(std::string("restart-") + c.container + "-" + std::to_string(c.stopAfterMs));
    ASSERT_TRUE(player.Open(clip, MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    PlayerSession::PumpFor(std::chrono::milliseconds(c.stopAfterMs));
    Mvr_Stop(player.Handle());
    const size_t shown = player.ShownFrames().size();

    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= shown + 10; }, 3s))
        << "no frame after the restart";
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(player.LogCount("AVIOContext::error"), 0);
    // Stopped far enough in to tell: the file starts again at its start.
    const std::vector<int> after = player.ShownFrames();
    if (shown >= 20 && after.size() > shown) {
        EXPECT_LT(after[shown], 15) << "the new start goes on from the stop";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RestartFile,
    testing::Values(FileCase{"ts", " -f mpegts", 100}, FileCase{"ts", " -f mpegts", 1000},
                    FileCase{"mp4", " -movflags +faststart", 100}, FileCase{"mp4", " -movflags +faststart", 1000},
                    FileCase{"flv", " -f flv", 100}, FileCase{"flv", " -f flv", 1000}),
    [](const auto &info) { return std::string(info.param.container) + "_" + std::to_string(info.param.stopAfterMs) + "ms"; });

// ---------------------------------------------------------------------------
// RTSP

struct RtspCase {
    const char *name;
    const char *path; // on the loopback server; "%s" is the on-demand file's name
    bool onDemand;
};

void PrintTo(const RtspCase &c, std::ostream *os) { *os << c.name; }

class RestartRtsp : public testing::TestWithParam<RtspCase> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        if (test::Env("MOVIRA_RTSP_PORT").empty())
            GTEST_SKIP() << "no loopback RTSP server: run through scripts/test.sh (tests/servers/rtsp.sh)";
        PrepareEnvironment();
    }
    void TearDown() override
    {
        if (!served_.empty()) fs::remove(served_);
    }
    std::string served_;
};

TEST_P(RestartRtsp, PlaysOnAfterStopAndStart)
{
    const RtspCase &c = GetParam();
    std::string path = c.path;
    if (c.onDemand) {
        // No edit list: with one, the server announces no duration.
        const std::string clip =
            test::MakeMedia("e2e-restart-rtsp.mp4", IndexedClipArgs(20, true) + "-use_editlist 0");
        ASSERT_FALSE(clip.empty());
        const std::string name = "restart-" + std::to_string(getpid()) + ".mp4";
        served_ = test::Env("MOVIRA_RTSP_VOD_DIR") + "/" + name;
        fs::copy_file(clip, served_, fs::copy_options::overwrite_existing);
        path.replace(path.find("%s"), 2, name);
    }
    const std::string url = "rtsp://127.0.0.1:" + test::Env("MOVIRA_RTSP_PORT") + path;
    TestWindow window(320, 240);
    PlayerSession player(std::string("restart-rtsp-") + c.name);
    Mvr_SetPlaybackTimeout(player.Handle(), 10);
    ASSERT_TRUE(player.Open(url, c.onDemand ? MVR_BUFFER_VOD : MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 50; }, 20s))
        << testing::PrintToString(player.Codes());
    Mvr_Stop(player.Handle());
    const auto before = player.ShownFrames();
    const int lastBefore = before.back();

    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= before.size() + 1; }, 2s))
        << "no frame within 2 s of the restart; " << testing::PrintToString(player.Codes());
    // Plays on for a while: an end or an error would show by then.
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= before.size() + 50; }, 10s))
        << "stopped playing after the restart";
    EXPECT_EQ(player.Count(MVR_MSG_COMPLETED), 0);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    const auto after = player.ShownFrames();
    if (c.onDemand) {
        EXPECT_GE(lastBefore, 40);
        ASSERT_GT(after.size(), before.size());
        EXPECT_LT(after[before.size()], 15) << "on demand, the new start begins at the input's start";
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, RestartRtsp,
                         testing::Values(RtspCase{"UdpLive", "/live", false}, RtspCase{"UdpOnDemand", "/vod/%s", true},
                                         RtspCase{"TcpLive", "/tcp/live", false},
                                         RtspCase{"TcpOnDemand", "/tcp/vod/%s", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
