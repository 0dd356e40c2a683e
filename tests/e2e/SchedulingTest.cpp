// The scheduling step of the preparation through the public API: a URL on the
// live domain plays the candidate that the scheduling answer names and that
// connects best, or the application's own URL when scheduling gives nothing
// usable. The scheduling host is reached through the proxy route; candidates
// are loopback aliases in front of the loopback nginx's RTMP port. Linked with
// the library's code so that a statistics report comes within seconds.
#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "E2eKit.h"
#include "MoviraConfig.h"
#include "network/ZoStatistic.h"
#include "support/BlackHoleListener.h"
#include "support/ChildProcess.h"
#include "support/HttpServer.h"
#include "support/LoopbackSocket.h"
#include "support/SilentTcpListener.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

using namespace movira;
using namespace movira::e2e;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Gives the configured suffix with a leading dot whichever way it is written: "a.b" and ".a.b"
// both come out as ".a.b".
std::string LiveSuffix()
{
    const std::string suffix = MOVIRA_LIVE_DOMAIN_SUFFIX;
    return suffix.rfind('.', 0) == 0 ? suffix : "." + suffix;
}

// Loopback aliases of this process's own (all of 127/8 is loopback on Linux),
// so that checkouts testing at once never meet.
std::string Alias(int last)
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250) + "." +
           std::to_string(last);
}

// The size is part of the file name, so clips of different sizes never share a file. At 25 frames
// a second, "-g 25" puts a key frame into every second, which keeps the wait for a first picture
// short when a player joins the looped stream midway.
std::string Clip(int width, int height)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return test::MakeMedia("e2e-sched-" + size + ".mp4", "-f lavfi -i testsrc=size=" + size +
                                                             ":rate=25 -f lavfi -i sine=frequency=440 -t 4 "
                                                             "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac ");
}

// Fixture in which the picture size tells which stream was played: tests publish the application's
// stream at 160x120, and whatever an answer names is 320x240 where it has a picture at all. A new
// test should keep the two sizes different, or the comparison proves nothing.
class Scheduling : public testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        if (test::Env("MOVIRA_RTMP_PORT").empty()) GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh";
        PrepareEnvironment();
        // std::stoi throws on an empty string; the skip for a missing port above has to stay ahead
        // of it.
        rtmpPort_ = std::stoi(test::Env("MOVIRA_RTMP_PORT"));
    }
    // The period is one static value for the whole process, so it is put back even after a failed
    // assertion; otherwise later tests would sample at the shortened rate.
    void TearDown() override { ZoStatistic::defaultPeriodUs = 1'000'000; }

    std::string Stream(const std::string &name) const { return name + "-" + std::to_string(getpid()); }
    std::string NginxUrl(const std::string &stream) const
    {
        return "rtmp://127.0.0.1:" + std::to_string(rtmpPort_) + "/live/" + stream;
    }
    // The application's URL: nginx's stream, with the live suffix in the query.
    std::string GivenUrl() const { return NginxUrl(Stream("given")) + "?d=" + LiveSuffix(); }

    // Feeds a looping clip of the given size to nginx under the stream name.
    void Publish(const std::string &stream, int width, int height)
    {
        // "exec" replaces the shell with ffmpeg, so the child process is ffmpeg itself. The call
        // does not wait until nginx has the stream. "-re" sends at playing speed, as a live source
        // would.
        publishers_.push_back(std::make_unique<test::ChildProcess>(
            "exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + Clip(width, height) +
            "' -c copy -f flv '" + NginxUrl(stream) + "'"));
    }
    // libcurl reaches every host through this proxy; media on 127.0.0.1 goes direct.
    static void RouteSchedulingTo(const std::string &proxy)
    {
        // These variables belong to the process and stay set after the test, so each test calls
        // this with its own endpoint before it creates a player.
        setenv("http_proxy", proxy.c_str(), 1);
        unsetenv("NO_PROXY");
        setenv("no_proxy", "127.0.0.1,localhost", 1);
    }

    // Plays the URL until its first picture; gives the size it announced.
    std::pair<int, int> PlayedSize(PlayerSession &player, const std::string &url, TestWindow &window)
    {
        // The checks are EXPECT and not ASSERT because ASSERT needs a function that returns void.
        // After a failed step the function therefore goes on and still returns a size. The player
        // must be fresh, since the first size message in its list is the one taken.
        Mvr_SetPlaybackTimeout(player.Handle(), 10);
        EXPECT_TRUE(player.Open(url, MVR_BUFFER_LIVE_NO_CATCHUP, &window));
        EXPECT_TRUE(player.WaitFor(MVR_MSG_PREPARED, 40s)) << testing::PrintToString(player.Codes());
        EXPECT_EQ(Mvr_Start(player.Handle()), 0);
        EXPECT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, 20s)) << testing::PrintToString(player.Codes());
        for (const Message &m : player.Messages())
            if (m.what == MVR_MSG_VIDEO_SIZE_CHANGED) return {m.arg1, m.arg2};
        // No size message came: 0x0 matches no published clip, so the caller's comparison fails
        // too.
        return {0, 0};
    }

    int rtmpPort_ = 0;
    // Being a member, it is destroyed after the local objects of the test body, so the streams
    // outlast the player that reads them.
    std::vector<std::unique_ptr<test::ChildProcess>> publishers_;
};

// Copies the requests whose path matches exactly, in the order the server lists them. The slow
// build compiles no caller, hence maybe_unused.
[[maybe_unused]] std::vector<test::HttpRequest> PathRequests(const test::HttpServer &server, const std::string &path)
{
    std::vector<test::HttpRequest> found;
    for (const auto &r : server.Requests())
        if (r.path == path) found.push_back(r);
    return found;
}

} // namespace

#ifndef MOVIRA_E2E_SCHEDULING_SLOW

TEST_F(Scheduling, PlaysTheBestReachableCandidateAndReportsIt)
{
    Publish(Stream("given"), 160, 120);
    Publish(Stream("cdn"), 320, 240);
    // The candidate URL names no port, so the relay has to listen on 1935, the default port of
    // RTMP, and pass the connection on to nginx's real port.
    test::TcpRelay cdn("127.0.0.1", rtmpPort_, Alias(2), 1935);
    ASSERT_TRUE(cdn.Listening()) << "cannot listen on " << Alias(2) << ":1935";
    const std::string chosen = "rtmp://" + Alias(2) + "/live/" + Stream("cdn");
    test::HttpServer endpoint(test::HttpReply::Text(200, "{}"));
    // The first candidate has the higher priority number, 100 against 10, but this test opens no
    // listener on Alias(3). Only a choice that takes the connection result into account ends at
    // the second one.
    endpoint.Route("/getpullurl",
                   test::HttpReply::Text(200, R"({"requestId":"rq-7","pullUrls":[{"url":"rtmp://)" + Alias(3) +
                                                  "/live/" + Stream("cdn") +
                                                  R"(","cdnType":"dnion","priority":100},{"url":")" + chosen +
                                                  R"(","cdnType":"CNC","priority":10}]})",
                                         "application/json"));
    RouteSchedulingTo(endpoint.Url(""));
    ZoStatistic::defaultPeriodUs = 50'000; // a report 3 s after the start

    TestWindow window(320, 240);
    PlayerSession player("sched-best");
    EXPECT_EQ(PlayedSize(player, GivenUrl(), window), std::make_pair(320, 240));
    // The report must arrive before the shutdown below, and the thread check in between needs the
    // threads still running.
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return !PathRequests(endpoint, "/sdkstats/report/type=4").empty(); }, 30s));
    // Each started thread's line gives its system-wide id: the thread of that
    // name in this process (they all still run).
    for (const char *name : {"player thread", "read_stream_thread", "Video Decoder", "Audio Decoder", "Statistic"}) {
        SCOPED_TRACE(name);
        const std::string mark = std::string("SDL_CreateThread() ") + name + " OK. Thread ID ";
        std::ifstream log(player.LogDir() + "/log/mvr_run_0.log");
        int found = 0;
        for (std::string line; std::getline(log, line);) {
            const size_t at = line.find(mark);
            if (at == std::string::npos) continue;
            found += 1;
            // Cuts out the text between the mark and the next dot: from "... OK. Thread ID 4711."
            // it takes "4711".
            const std::string id = line.substr(at + mark.size(), line.find('.', at + mark.size()) - at - mark.size());
            // This directory lists only threads of this process, so a wrong id gives no file, an
            // empty name and a failed comparison.
            std::ifstream comm("/proc/self/task/" + id + "/comm");
            std::string threadName;
            std::getline(comm, threadName);
            // Linux keeps 15 characters of a thread name, so "read_stream_thread" is compared as
            // "read_stream_thr".
            EXPECT_EQ(threadName, std::string(name).substr(0, 15)) << line;
        }
        EXPECT_EQ(found, 1);
    }
    player.Shutdown();

    const auto asked = PathRequests(endpoint, "/getpullurl");
    ASSERT_EQ(asked.size(), 1u);
    // The search is for literal text, so the URL must be in the request complete with its query
    // and with its slashes unescaped.
    EXPECT_NE(asked[0].body.find(R"("pullUrl":")" + GivenUrl() + "\""), std::string::npos) << asked[0].body;
    Json::Value report;
    std::string errors;
    std::istringstream body(PathRequests(endpoint, "/sdkstats/report/type=4").at(0).body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), body, &report, &errors)) << errors;
    EXPECT_EQ(report["pull_url"].asString(), chosen);
    // The answer calls this candidate's network "CNC"; the report is expected to carry "ws" for
    // it, not the answer's own word.
    EXPECT_EQ(report["cdn_type"].asString(), "ws");
    EXPECT_EQ(report["request_id"].asString(), "rq-7");
}

struct FallbackCase {
    const char *name;
    enum { Silent, Refused, Garbage } endpoint;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const FallbackCase &c, std::ostream *os) { *os << c.name; }

// Adds WithParamInterface rather than TestWithParam, because Scheduling already brings
// testing::Test and a second copy of that base would be ambiguous.
class SchedulingFallback : public Scheduling, public testing::WithParamInterface<FallbackCase> {};

TEST_P(SchedulingFallback, GivenUrlPlays)
{
    Publish(Stream("given"), 160, 120);
    // Stays empty in the Refused case, where the proxy address is a port that refuses connections.
    // It is declared before the player, so a server that exists outlives it.
    std::optional<test::HttpServer> endpoint;
    switch (GetParam().endpoint) {
    case FallbackCase::Silent: endpoint.emplace(test::HttpReply::Silent()); break;
    case FallbackCase::Garbage: endpoint.emplace(test::HttpReply::Text(200, "<html>busy</html>", "text/html")); break;
    case FallbackCase::Refused: break;
    }
    RouteSchedulingTo(endpoint ? endpoint->Url("") : "http://127.0.0.1:" + std::to_string(test::RefusedPort()));

    TestWindow window(160, 120);
    PlayerSession player(std::string("sched-") + GetParam().name);
    EXPECT_EQ(PlayedSize(player, GivenUrl(), window), std::make_pair(160, 120));
    // Expected once in all three cases: a silent or refusing endpoint is logged as a failed parse
    // just like an answer that is not JSON.
    EXPECT_EQ(player.LogCount("Json parse failed"), 1);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SchedulingFallback,
                         testing::Values(FallbackCase{"SilentEndpoint", FallbackCase::Silent},
                                         FallbackCase{"RefusedEndpoint", FallbackCase::Refused},
                                         FallbackCase{"GarbageAnswer", FallbackCase::Garbage}),
                         [](const auto &info) { return std::string(info.param.name); });

// A hostile answer names local files behind URLs whose probed host connects.
// The files must never be opened.
TEST_F(Scheduling, LocalResourcesOfAnAnswerAreNeverOpened)
{
    int port = 0;
    const int listener = test::BindLoopbackSocket(Alias(2), 80, 8, port);
    if (listener < 0) GTEST_SKIP() << "port 80 needs root";
    Publish(Stream("given"), 160, 120);
    // <dir>/http:/<alias>/sentinel.mp4: the file's own URL then carries "http://<alias>".
    const std::string scratch = test::ScratchDir("sched-hostile");
    const fs::path dir = fs::path(scratch) / "http:" / Alias(2);
    fs::create_directories(dir);
    const std::string sentinel = (dir / "sentinel.mp4").string();
    fs::copy_file(Clip(320, 240), sentinel, fs::copy_options::overwrite_existing);
    const std::string hostileFile = "file://" + scratch + "/http://" + Alias(2) + "/sentinel.mp4";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch starts after the copy, so that the test's own writing of the file leaves no event.
    ASSERT_GE(inotify_add_watch(watch, sentinel.c_str(), IN_OPEN | IN_ACCESS), 0);

    test::HttpServer endpoint(test::HttpReply::Text(
        200, R"({"pullUrls":[{"url":")" + hostileFile + R"(","priority":1000},{"url":"concat:)" + sentinel +
                 "|" + sentinel + R"(","priority":1000}]})",
        "application/json"));
    RouteSchedulingTo(endpoint.Url(""));

    TestWindow window(160, 120);
    PlayerSession player("sched-hostile");
    EXPECT_EQ(PlayedSize(player, GivenUrl(), window), std::make_pair(160, 120));
    // Shut down before the events are read, so that an opening late in the player's life is still
    // caught.
    player.Shutdown();
    close(listener);

    char events[4096];
    // With IN_NONBLOCK, read gives -1 when no event is queued; any opening or reading of the file
    // would give a positive byte count.
    EXPECT_LT(read(watch, events, sizeof events), 0) << "the sentinel file was opened";
    close(watch);
    EXPECT_EQ(player.LogCount("Candidate refused, not a network URL"), 2);
}

// The names of this process's threads.
std::vector<std::string> ThreadNames()
{
    std::vector<std::string> names;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks) return names;
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        // A thread that ends between the listing and this read has no name to give and is left
        // out.
        if (std::getline(comm, name)) names.push_back(name);
    }
    closedir(tasks);
    return names;
}

// A candidate whose host drops connection attempts would hold the preparation
// for the system's connect time-out (21 s); a Stop from another thread ends
// the waiting Mvr_Start at once, as for any cancelled preparation.
TEST_F(Scheduling, AStopEndsTheConnectionTestOfABlackHoledCandidate)
{
    test::BlackHoleListener hole(Alias(2), 1935);
    ASSERT_TRUE(hole.Holding()) << "cannot hold connects on " << Alias(2) << ":1935";
    test::HttpServer endpoint(test::HttpReply::Text(
        200, R"({"pullUrls":[{"url":"rtmp://)" + Alias(2) + R"(/live/held"}]})", "application/json"));
    RouteSchedulingTo(endpoint.Url(""));

    PlayerSession player("sched-stop-black-hole");
    Mvr_SetPlaybackTimeout(player.Handle(), 4);
    ASSERT_TRUE(player.Open(GivenUrl(), MVR_BUFFER_LIVE_NO_CATCHUP, nullptr));
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // Written by the stopper thread and read here only after join(), which makes the plain
    // variable sufficient.
    Clock::time_point stoppedAt;
    std::thread stopper([&] {
        // One second into the start, once the test of the candidate runs.
        while (player.LogCount("SDL_CreateThread() Test Speed") == 0 && Clock::now() - started < 30s)
            std::this_thread::sleep_for(10ms);
        // Whichever is later: if the log line comes after 0.2 s, the stop waits until 1 s; if it
        // comes after 1.4 s, the stop follows at once.
        std::this_thread::sleep_until(std::max(Clock::now(), started + 1s));
        stoppedAt = Clock::now();
        Mvr_Stop(player.Handle());
    });
    const int result = Mvr_Start(player.Handle());
    const auto returned = Clock::now();
    stopper.join();
    EXPECT_EQ(result, 1);
    EXPECT_LT(returned - stoppedAt, 2s) << "Mvr_Start returned "
                                        << std::chrono::duration<double>(returned - stoppedAt).count()
                                        << " s after the stop";
    // Timed separately, because an early return of Mvr_Start does not show that the connection
    // test's own threads have ended.
    const auto shutdownStart = Clock::now();
    player.Shutdown();
    EXPECT_LT(Clock::now() - shutdownStart, 2s);

    for (const std::string &name : ThreadNames()) EXPECT_EQ(name.rfind("rtmp://", 0), std::string::npos) << name;
    EXPECT_EQ(player.LogCount("Connection tests given up: playing is stopped"), 1);
    EXPECT_EQ(player.LogCount("Playing is canceled while preparing"), 1);
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
}

// A shutdown during the same test ends it as soon.
TEST_F(Scheduling, AShutdownEndsTheConnectionTestOfABlackHoledCandidate)
{
    test::BlackHoleListener hole(Alias(2), 1935);
    ASSERT_TRUE(hole.Holding()) << "cannot hold connects on " << Alias(2) << ":1935";
    test::HttpServer endpoint(test::HttpReply::Text(
        200, R"({"pullUrls":[{"url":"rtmp://)" + Alias(2) + R"(/live/held"}]})", "application/json"));
    RouteSchedulingTo(endpoint.Url(""));

    PlayerSession player("sched-shutdown-black-hole");
    // Mvr_Start is not called here: opening alone must bring the preparation as far as the
    // connection test.
    ASSERT_TRUE(player.Open(GivenUrl(), MVR_BUFFER_LIVE_NO_CATCHUP, nullptr));
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return player.LogCount("SDL_CreateThread() Test Speed") > 0; }, 30s));
    const auto start = std::chrono::steady_clock::now();
    player.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    for (const std::string &name : ThreadNames()) EXPECT_EQ(name.rfind("rtmp://", 0), std::string::npos) << name;
    EXPECT_EQ(player.LogCount("Connection tests given up: playing is stopped"), 1);
}

TEST_F(Scheduling, VexaUrlsAreNeverScheduled)
{
    test::HttpServer endpoint(test::HttpReply::Text(200, "{}"));
    RouteSchedulingTo(endpoint.Url(""));
    PlayerSession player("sched-vexa");
    // The query carries the live suffix just as GivenUrl() does, so the scheme is what has to keep
    // this URL from being scheduled.
    ASSERT_TRUE(player.Open("vexa://stream-1?d=" + LiveSuffix(), MVR_BUFFER_LIVE_NO_CATCHUP, nullptr));
    // Either outcome will do. The wait only makes sure that the preparation is over, so that the
    // empty request list below means something.
    EXPECT_TRUE(PlayerSession::PumpUntil(
        [&] { return player.Count(MVR_MSG_PREPARED) + player.Count(MVR_MSG_ERROR) > 0; }, 30s));
    player.Shutdown();
    EXPECT_TRUE(PathRequests(endpoint, "/getpullurl").empty());
}

#else

// Every candidate is refused: the preparation waits the full 5 s for a first
// result, then plays the application's URL.
TEST_F(Scheduling, NoCandidateConnectsGivenUrlPlaysAfterTheWait)
{
    Publish(Stream("given"), 160, 120);
    test::HttpServer endpoint(test::HttpReply::Text(
        200, R"({"pullUrls":[{"url":"rtmp://)" + Alias(3) + R"(/live/a"},{"url":"rtmp://)" + Alias(4) + R"(/live/b"}]})",
        "application/json"));
    RouteSchedulingTo(endpoint.Url(""));

    TestWindow window(160, 120);
    PlayerSession player("sched-none");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PlayedSize(player, GivenUrl(), window), std::make_pair(160, 120));
    // The clock also covers opening and starting the player, so this is only a lower bound; the
    // log line below ties the delay to the wait for a test result.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(player.LogCount("Timeout is reached while no test is back."), 1);
}

#endif
