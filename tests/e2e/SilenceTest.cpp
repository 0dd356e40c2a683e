// A server that falls silent in the middle of the play (stopped with SIGSTOP:
// its connections stay open, nothing more comes): with a playback time-out
// set, the player ends with one error within that time-out and two seconds;
// a stop during the silence leaves the input usable by the next start.
// Each case runs a server of its own: an RTSP server (RTP over UDP, and over
// TCP), ffmpeg serving RTMP and ffmpeg serving HTTP.
#include "E2eKit.h"
#include "support/ChildProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

using namespace movira;
using namespace movira::e2e;
namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutSec = 3;

int FreeTcpPort()
{
    int port = 0;
    const int fd = test::BindLoopbackSocket("127.0.0.1", 0, 0, port);
    if (fd >= 0) close(fd);
    return port;
}

// True once something listens on the TCP port (asked of the kernel: a connection
// would be the one client that ffmpeg's server takes).
bool WaitListening(int port, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string probe = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
    while (std::chrono::steady_clock::now() < deadline) {
        if (test::RunCommand(probe) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct Server {
    std::unique_ptr<test::ChildProcess> process;
    std::string url;
};

struct SilenceCase {
    const char *name;
    std::function<Server(const std::string &dir)> start;
};

void PrintTo(const SilenceCase &c, std::ostream *os) { *os << c.name; }

[[maybe_unused]] Server FfmpegServer(const std::string &dir, const char *container, const std::string &scheme, const std::string &path)
{
    const std::string clip = test::MakeMedia(std::string("e2e-silence.") + container,
                                             IndexedClipArgs(10, true) + " -f " + container);
    const int port = FreeTcpPort();
    Server s;
    s.url = scheme + "://127.0.0.1:" + std::to_string(port) + path;
    s.process = std::make_unique<test::ChildProcess>("exec ffmpeg -nostdin -loglevel warning -re -stream_loop -1 -i '" +
                                                         clip + "' -c copy -f " + container + " -listen 1 '" + s.url + "'",
                                                     dir + "/server.log");
    if (!WaitListening(port, std::chrono::seconds(10))) s.url.clear();
    return s;
}

Server RtspServer(const std::string &dir, const std::string &path)
{
    Server s;
    const std::string server = test::Env("MOVIRA_RTSP_SERVER");
    if (server.empty()) return s;
    const std::string portFile = dir + "/rtsp-port";
    s.process = std::make_unique<test::ChildProcess>("exec /usr/bin/python3 '" + server + "' '" + dir + "' >'" +
                                                         portFile + "'",
                                                     dir + "/server.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = test::ReadFile(portFile);
        if (text.rfind("port=", 0) == 0 && text.find('\n') != std::string::npos) {
            s.url = "rtsp://127.0.0.1:" + text.substr(5, text.find('\n') - 5) + path;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
}

class Silence : public testing::TestWithParam<SilenceCase> {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
    }
};

TEST_P(Silence, OneErrorWithinTheTimeoutAndTwoSeconds)
{
    const SilenceCase &c = GetParam();
    const std::string dir = test::ScratchDir(std::string("silence-") + c.name);
    Server server = c.start(dir);
    if (!server.process) GTEST_SKIP() << "no RTSP server program: run through scripts/test.sh (tests/servers/rtsp.sh)";
    ASSERT_FALSE(server.url.empty()) << "the server did not start; see " << dir << "/server.log";

    TestWindow window(320, 240);
    PlayerSession player(std::string("silence-") + c.name);
    Mvr_SetPlaybackTimeout(player.Handle(), kTimeoutSec);
    ASSERT_TRUE(player.Open(server.url, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 50; }, 20s))
        << testing::PrintToString(player.Codes());

    server.process->Signal(SIGSTOP);
    const double silentFrom = player.Now();
    // Waited for far longer than allowed, so that a late error shows its delay.
    EXPECT_TRUE(player.WaitFor(MVR_MSG_ERROR, 60s)) << testing::PrintToString(player.Codes());
    double errorAt = -1;
    for (const Message &m : player.Messages())
        if (m.what == MVR_MSG_ERROR) {
            errorAt = m.seconds;
            break;
        }
    if (errorAt >= 0) {
        EXPECT_LE(errorAt - silentFrom, kTimeoutSec + 2.0) << "the error came late";
        EXPECT_GE(errorAt - silentFrom, kTimeoutSec - 0.5) << "the error came before the time-out";
    }
    PlayerSession::PumpFor(500ms);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 1);
    player.Shutdown();
    server.process->Signal(SIGCONT);
}


// A stop while the server is silent: the read in progress outlasts the stop's
// grace and is cut. Once the server sends again, the next start plays on, the
// input neither left in error nor asked to seek where it cannot (live).
TEST_P(Silence, AStopDuringTheSilenceCutsTheReadAndTheNextStartPlaysOn)
{
    const SilenceCase &c = GetParam();
    const std::string dir = test::ScratchDir(std::string("silence-stop-") + c.name);
    Server server = c.start(dir);
    if (!server.process) GTEST_SKIP() << "no RTSP server program: run through scripts/test.sh (tests/servers/rtsp.sh)";
    ASSERT_FALSE(server.url.empty()) << "the server did not start; see " << dir << "/server.log";

    TestWindow window(320, 240);
    PlayerSession player(std::string("silence-stop-") + c.name);
    Mvr_SetPlaybackTimeout(player.Handle(), 20);
    ASSERT_TRUE(player.Open(server.url, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0) << testing::PrintToString(player.Codes());
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 50; }, 20s));
    server.process->Signal(SIGSTOP);
    // The picture freezes once what came before the silence is shown: the read waits.
    size_t frozenAt = 0;
    double frozenSince = player.Now();
    ASSERT_TRUE(PlayerSession::PumpUntil(
        [&] {
            const size_t now = player.ShownFrames().size();
            if (now != frozenAt) {
                frozenAt = now;
                frozenSince = player.Now();
            }
            return player.Now() - frozenSince > 0.5;
        },
        10s));
    Mvr_Stop(player.Handle());
    server.process->Signal(SIGCONT);
    EXPECT_EQ(player.LogCount("still in a call after 1000 ms: cut"), 1);

    const size_t shown = player.ShownFrames().size();
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= shown + 50; }, 10s))
        << testing::PrintToString(player.Codes());
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(player.Count(MVR_MSG_COMPLETED), 0);
    player.Shutdown();
}

#ifndef MOVIRA_E2E_SILENCE_SLOW
INSTANTIATE_TEST_SUITE_P(
    Schemes, Silence,
    testing::Values(SilenceCase{"RtspUdp", [](const std::string &dir) { return RtspServer(dir, "/live"); }},
                    SilenceCase{"RtspTcp", [](const std::string &dir) { return RtspServer(dir, "/tcp/live"); }},
                    SilenceCase{"Rtmp",
                                [](const std::string &dir) { return FfmpegServer(dir, "flv", "rtmp", "/live/s"); }},
                    SilenceCase{"Http",
                                [](const std::string &dir) { return FfmpegServer(dir, "mpegts", "http", "/s.ts"); }}),
    [](const auto &info) { return std::string(info.param.name); });
#else
// The slow build runs only the real-length case below.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Silence);


// Without a time-out of the application's, reading gives up after the
// reader's own 30 seconds of silence, not after FFmpeg's 30 and the reader's
// 30 again.
TEST(SilenceWithoutATimeout, RtspEndsAfterThirtySeconds)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    const std::string dir = test::ScratchDir("silence-default-rtsp");
    Server server = RtspServer(dir, "/live");
    if (!server.process) GTEST_SKIP() << "no RTSP server program: run through scripts/test.sh (tests/servers/rtsp.sh)";
    ASSERT_FALSE(server.url.empty());
    TestWindow window(320, 240);
    PlayerSession player("silence-default-rtsp");
    ASSERT_TRUE(player.Open(server.url, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.ShownFrames().size() >= 50; }, 20s));
    server.process->Signal(SIGSTOP);
    const double silentFrom = player.Now();
    ASSERT_TRUE(player.WaitFor(MVR_MSG_ERROR, 90s));
    for (const Message &m : player.Messages())
        if (m.what == MVR_MSG_ERROR) {
            EXPECT_NEAR(m.seconds - silentFrom, 30.0, 2.0);
            break;
        }
    player.Shutdown();
    server.process->Signal(SIGCONT);
}
#endif

} // namespace
