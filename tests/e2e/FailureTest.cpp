// Inputs that fail: each ends in one MVR_MSG_ERROR (a truncated file may end
// in completion instead) within the playback time-out, nothing hangs, and
// stopping and shutting down right after return promptly.
#include "E2eKit.h"
#include "support/ChildProcess.h"
#include "support/HttpServer.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

using namespace movira;
using namespace movira::e2e;
using test::HttpReply;
using test::HttpServer;

namespace {

// Besides being the player's time-out, this is the base of the tests' own limits: a failed
// preparation gets 3 + 5 = 8 s and the wait for a closing message 3 + 12 = 15 s.
constexpr int kTimeoutSeconds = 3;

// The faststart flag puts the MP4 index ahead of the media data. The cases that lose the end of
// the file need this: with the index at the end, a cut would remove it and the clip could not be
// opened at all.
std::string Clip() { return test::MakeMedia("e2e-fail.mp4", IndexedClipArgs(4, true) + "-movflags +faststart"); }

// Finds a loopback port with no listener. The port in addr stays zero, so bind lets the kernel
// choose a free one, and getsockname reads the choice back before the socket is closed.
int RefusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr); // bound, never listening
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the
// file, so the bytes are on disk before the path reaches the player.
std::string WriteFile(const std::string &name, const std::string &bytes)
{
    std::string path = test::ScratchDir("e2e-fail-files") + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// A failing input: what it needs alive while it plays, and its URL.
struct Input {
    // Type-erased, so that an input can own a server or nothing: it is empty for plain files,
    // pipes and addresses without a peer.
    std::shared_ptr<void> keepAlive;
    std::string url;
};

struct FailureCase {
    const char *name;
    // A function rather than a ready Input, because the cases are built when the tests are
    // registered. Servers, files and pipes then come into being only for the case that runs.
    std::function<Input()> make;
    // Permits a completion in place of the error but does not demand it; the error remains a valid
    // end.
    bool completionAllowed;
    bool preparationFails = false; // Mvr_Start then returns 1
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

std::shared_ptr<HttpServer> Serve(HttpReply reply)
{
    return std::make_shared<HttpServer>(std::move(reply));
}

Input Served(HttpReply reply, const std::string &path)
{
    // The returned Input shares ownership of the server, which would otherwise stop at the end of
    // this function, before the player connects.
    auto server = Serve(std::move(reply));
    return {server, server->Url(path)};
}

// An HLS input on the scripted server: its playlist at /index.m3u8 and
// `segments` (what every other path gets).
Input Hls(const std::string &playlist, HttpReply segments)
{
    auto server = Serve(std::move(segments));
    // The route is set before the URL is handed out, so the player's first request already finds
    // the playlist.
    server->Route("/index.m3u8", HttpReply::Text(200, playlist, "application/vnd.apple.mpegurl"));
    return {server, server->Url("/index.m3u8")};
}

// The segment names are relative, so they resolve to paths on the same server that have no route
// of their own. The default reply given to Hls therefore decides how the segments fail.
std::string LiveSegments() { return HttpReply::LivePlaylist({"s0.ts", "s1.ts", "s2.ts"}, 1.0, 0); }

// A named pipe that no writer ever opens.
std::string Fifo(const std::string &name)
{
    // The name is part of the directory, so each caller gets a pipe of its own and no test opens
    // another's.
    std::string path = test::ScratchDir("e2e-fail-fifo-" + name) + "/pipe.ts";
    mkfifo(path.c_str(), 0600);
    return path;
}

// Sends the clip slowly and breaks the connection in the middle. Pieces of 8192 bytes with 40 ms
// between them make at most about 200 KB/s, so the reset falls into a transfer still under way.
// Without byte ranges the server does not offer the rest separately.
HttpReply ResetHalfway()
{
    HttpReply reply = HttpReply::File(Clip(), "video/mp4");
    reply.ranges = false;
    reply.pieceSize = 8192;
    reply.pause = std::chrono::milliseconds(40);
    reply.resetAfter = reply.body.size() / 2;
    return reply;
}

class Failures : public testing::TestWithParam<FailureCase> {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so no window is opened without a
        // display.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
    }
};

} // namespace

TEST_P(Failures, EndInOneErrorWithinTheTimeoutAndStopPromptly)
{
    const FailureCase &c = GetParam();
    // Declared before the window and the player, hence destroyed after them: a server behind the
    // URL outlives the player that reads from it.
    Input input = c.make();
    TestWindow window(320, 240);
    PlayerSession player(c.name);
    // Must precede Open, which already begins the preparation that this time-out has to bound.
    Mvr_SetPlaybackTimeout(player.Handle(), kTimeoutSeconds);
    // Opening is expected to succeed even for a bad input; the failure shows later, in the result
    // of Mvr_Start or in a message.
    ASSERT_TRUE(player.Open(input.url, MVR_BUFFER_VOD, &window));
    auto began = std::chrono::steady_clock::now();
    const int started = Mvr_Start(player.Handle()); // 1 when the preparation failed, 0 when the failure comes later
    // Only cases marked this way pin the result of Mvr_Start. For the others the failure may come
    // before or after the start, so only the messages are checked.
    if (c.preparationFails) {
        EXPECT_EQ(started, 1);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), kTimeoutSeconds + 5)
            << "the opening ends by the playback time-out";
    }
    bool ended = PlayerSession::PumpUntil(
        [&] { return player.Count(MVR_MSG_ERROR) > 0 || player.Count(MVR_MSG_COMPLETED) > 0; },
        std::chrono::seconds(kTimeoutSeconds + 12));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(ended) << "no error and no completion after " << seconds << " s: "
                       << testing::PrintToString(player.Codes());
    PlayerSession::PumpFor(std::chrono::milliseconds(500)); // a completion must not follow an error
    // The truncated file may take either branch: without a completion it must meet the same demand
    // as the rest, exactly one error.
    if (c.completionAllowed && player.Count(MVR_MSG_COMPLETED) > 0) {
        EXPECT_EQ(player.Count(MVR_MSG_COMPLETED), 1);
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    } else {
        EXPECT_EQ(player.Count(MVR_MSG_ERROR), 1);
        EXPECT_EQ(player.Count(MVR_MSG_COMPLETED), 0);
    }

    auto stopping = std::chrono::steady_clock::now();
    player.Shutdown();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 3.0)
        << "stop and shutdown after the failure";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Failures,
    testing::Values(
        FailureCase{"RefusedPort", [] { return Input{{}, "http://127.0.0.1:" + std::to_string(RefusedPort()) + "/a.mp4"}; },
                    false},
        FailureCase{"UnknownHost", [] { return Input{{}, "http://no-such-host.movira.invalid/a.mp4"}; }, false},
        FailureCase{"Http404", [] { return Served(HttpReply::Text(404, "no such file"), "/a.mp4"); }, false},
        FailureCase{"CorruptFile",
                    [] {
                        std::string noise;
                        // Repeatable noise that fails the same way on each run: the first bytes
                        // are 13, 151 and 38, and the pattern repeats after 251 bytes. The largest
                        // product, 65535 * 7919, is about 519 million and fits in an int.
                        for (int i = 0; i < 65536; ++i) noise += static_cast<char>((i * 7919 + 13) % 251);
                        return Input{{}, WriteFile("corrupt.mp4", noise)};
                    },
                    false},
        FailureCase{"TruncatedFile",
                    [] {
                        std::string bytes = test::ReadFile(Clip());
                        // Keeps the first 60 percent, index included. Multiplying first matters in
                        // integer arithmetic: 1000 bytes give 600, while 6 / 10 alone would be 0.
                        return Input{{}, WriteFile("truncated.mp4", bytes.substr(0, bytes.size() * 6 / 10))};
                    },
                    true},
        FailureCase{"ServerResetMidStream", [] { return Served(ResetHalfway(), "/a.mp4"); }, false},
        FailureCase{"SilentHttpServer", [] { return Served(HttpReply::Silent(), "/a.mp4"); }, false},
        FailureCase{"SilentRtmpServer",
                    [] {
                        // A peer that never answers needs no knowledge of the protocol, so the
                        // HTTP server can stand in here; only the URL has to be built by hand for
                        // the other scheme.
                        auto peer = Serve(HttpReply::Silent());
                        return Input{peer, "rtmp://127.0.0.1:" + std::to_string(peer->Port()) + "/live/s"};
                    },
                    false},
        FailureCase{"SilentRtspServer",
                    [] {
                        auto peer = Serve(HttpReply::Silent());
                        return Input{peer, "rtsp://127.0.0.1:" + std::to_string(peer->Port()) + "/s"};
                    },
                    false},
        // Inputs that keep the opening busy for ever: each must end by the
        // playback time-out, as the silent servers do.
        FailureCase{"HttpHeadAByteAtATime", [] { return Served(HttpReply::TrickledHead(std::chrono::milliseconds(500)), "/a.mp4"); },
                    false, true},
        FailureCase{"HttpHeaderLinesForEver", [] { return Served(HttpReply::EndlessHeaderLines(), "/a.mp4"); }, false, true},
        FailureCase{"HttpEndlessHeaderLine", [] { return Served(HttpReply::EndlessHeaderLine(), "/a.mp4"); }, false, true},
        FailureCase{"UdpWithoutSender",
                    [] { return Input{{}, "udp://127.0.0.1:" + std::to_string(test::FreeUdpPort())}; }, false, true},
        FailureCase{"HlsPlaylistNamingItself",
                    [] {
                        // The only segment is the playlist's own name, so fetching it yields the
                        // playlist again and never any media. The 404 is just the reply for other
                        // paths.
                        return Hls(HttpReply::LivePlaylist({"index.m3u8"}, 1.0, 0), HttpReply::Text(404, "none"));
                    },
                    false, true},
        FailureCase{"HlsSegmentsNotFound", [] { return Hls(LiveSegments(), HttpReply::Text(404, "none")); }, false, true},
        FailureCase{"HlsSilentSegments", [] { return Hls(LiveSegments(), HttpReply::Silent()); }, false, true},
        FailureCase{"FifoWithoutWriter", [] { return Input{{}, Fifo("no-writer")}; }, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FailureRecovery, UrlSwitchDuringPreparationPlaysTheNewUrl)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    std::string clip = Clip();
    HttpServer silent(HttpReply::Silent());
    TestWindow window(320, 240);
    PlayerSession player("switch-while-preparing");
    // Far above the 5 s limit checked below, so a quick return can only come from the
    // cancellation, not from the time-out running out.
    Mvr_SetPlaybackTimeout(player.Handle(), 30);
    ASSERT_TRUE(player.Open(silent.Url("/never.mp4"), MVR_BUFFER_VOD, &window));
    // Waits for the connection, so that the switch really meets an opening in progress.
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return silent.Connections() > 0; }, std::chrono::seconds(5)));

    auto began = std::chrono::steady_clock::now();
    // Holds a bare pointer into clip, which stays alive and unchanged until the test ends.
    ST_MVR_PARAM param{clip.c_str(), MVR_BUFFER_VOD};
    EXPECT_EQ(Mvr_SwitchContentUrl(player.Handle(), &param), 0);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 5.0)
        << "the cancelled opening must not wait for the 30 s time-out";
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    EXPECT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, std::chrono::seconds(10)));
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0) << "a cancelled preparation posts no error";
    // The one message belongs to the new URL; the cancelled opening must not add its own.
    EXPECT_EQ(player.Count(MVR_MSG_PREPARED), 1);
    EXPECT_EQ(player.LogCount("Playing is canceled while preparing"), 1);
}

TEST(FailureRecovery, RtmpPublisherKilledMidStreamEndsThePlayback)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    const char *rtmp = std::getenv("MOVIRA_RTMP_PORT");
    if (!rtmp) GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh (tests/servers/nginx.sh)";
    PrepareEnvironment();
    // The process id keeps runs that share one nginx from publishing under the same stream name.
    const std::string stream = "killed-" + std::to_string(getpid());
    auto publisher = PublishLive(Clip(), stream);
    ASSERT_TRUE(publisher) << "nginx did not receive the stream";
    const std::string url = std::string("rtmp://127.0.0.1:") + rtmp + "/live/" + stream;
    TestWindow window(320, 240);
    PlayerSession player("publisher-killed");
    Mvr_SetPlaybackTimeout(player.Handle(), kTimeoutSeconds);
    ASSERT_TRUE(player.Open(url, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, std::chrono::seconds(15)));

    // SIGKILL cannot be caught, so the publisher has no chance to end the stream in an orderly
    // way.
    publisher->Signal(SIGKILL);
    publisher.reset();
    // The live input ends: an end of input (completion) or an error, once.
    EXPECT_TRUE(PlayerSession::PumpUntil(
        [&] { return player.Count(MVR_MSG_ERROR) + player.Count(MVR_MSG_COMPLETED) > 0; },
        std::chrono::seconds(kTimeoutSeconds + 12)))
        << testing::PrintToString(player.Codes());
    PlayerSession::PumpFor(std::chrono::milliseconds(500));
    // The sum accepts either ending but not both, nor one of them twice.
    EXPECT_EQ(player.Count(MVR_MSG_ERROR) + player.Count(MVR_MSG_COMPLETED), 1);
    auto stopping = std::chrono::steady_clock::now();
    player.Shutdown();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(), 3.0);
}

TEST(FailureRecovery, StartRightAfterAStopDuringThePreparationEndsAtOnce)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    HttpServer silent(HttpReply::Silent());
    TestWindow window(320, 240);
    PlayerSession player("start-after-stop-while-preparing");
    Mvr_SetPlaybackTimeout(player.Handle(), 30);
    ASSERT_TRUE(player.Open(silent.Url("/never.mp4"), MVR_BUFFER_VOD, &window));
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return silent.Connections() > 0; }, std::chrono::seconds(5)));

    auto began = std::chrono::steady_clock::now();
    Mvr_Stop(player.Handle());
    EXPECT_EQ(Mvr_Start(player.Handle()), 1) << "the stop wins";
    // A second start shows that the first did not use up the cancellation and begin a new opening.
    EXPECT_EQ(Mvr_Start(player.Handle()), 1);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), 5.0)
        << "the start must not wait for the 30 s time-out";
    // Polled, because the log line may arrive after the starts have returned.
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("Playing is canceled while preparing") == 1; },
                                         std::chrono::seconds(5)));
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0) << "a cancelled preparation posts no error";
    EXPECT_EQ(player.Count(MVR_MSG_PREPARED), 0);
}

// The opening of a named pipe with no writer waits in the kernel: a shutdown
// must still end it.
TEST(FailureRecovery, ShutdownDuringAnOpeningOfAPipeWithoutWriter)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    const std::string pipe = Fifo("shutdown");
    TestWindow window(320, 240);
    auto player = std::make_unique<PlayerSession>("shutdown-on-a-pipe");
    Mvr_SetPlaybackTimeout(player->Handle(), 30);
    ASSERT_TRUE(player->Open(pipe, MVR_BUFFER_VOD, &window));
    // Well inside the opening: the player holds the pipe open and waits for data.
    const std::filesystem::path held = std::filesystem::canonical(pipe);
    // Each entry in /proc/self/fd links to what the descriptor has open, under its resolved path,
    // hence the comparison with the canonical one. A descriptor may close during the scan; the
    // error code overload then returns an empty path, which does not match, instead of throwing.
    auto pipeHeld = [&] {
        std::error_code ec;
        for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
            if (std::filesystem::read_symlink(fd.path(), ec) == held) return true;
        return false;
    };
    EXPECT_TRUE(PlayerSession::PumpUntil(pipeHeld, std::chrono::seconds(5))) << "the opening did not reach the pipe";

    std::atomic<bool> done{false};
    // Runs on its own thread, so that a shutdown stuck in the kernel leaves this one free to pump
    // events, notice the 5 s limit and release the pipe.
    std::thread shutdown([&] {
        player->Shutdown();
        done = true;
    });
    bool ended = PlayerSession::PumpUntil([&] { return done.load(); }, std::chrono::seconds(5));
    if (!ended) {
        // Let the opening go on (a writer comes and goes at once), so the test ends.
        int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        // With O_NONBLOCK the open fails at once if no reader is left, hence the check. Closing
        // the only writer gives the reader an end of file. The flag ended stays false, so the test
        // still fails.
        if (fd >= 0) close(fd);
    }
    // Needed before the checks: the thread uses the player and done by reference, and destroying a
    // thread that is still joinable would terminate the process.
    shutdown.join();
    EXPECT_TRUE(ended) << "the shutdown waited for the opening in the kernel";
    EXPECT_EQ(player->ReleaseCallbacks(), 1);
    EXPECT_EQ(player->Count(MVR_MSG_ERROR), 0) << "a cancelled preparation posts no error";
}
