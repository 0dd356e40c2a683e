// The connection race of the scheduling client: one test thread per
// candidate, scored by priority against the time to connect.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkTestKit.h"
#include "network/ZoGslb.h"
#include "platform/PlatformSystem.h"
#include "support/BlackHoleListener.h"
#include "support/LoopbackSocket.h"

namespace movira {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ST_MVR_PULL_URL Candidate(const std::string &url, int priority = 10, const std::string &cdnType = "ws")
{
    ST_MVR_PULL_URL c;
    c.url = url;
    c.cdnType = cdnType;
    c.priority = priority;
    return c;
}

std::vector<std::string> UrlsByScore(const ZoGslb &gslb)
{
    std::lock_guard<std::mutex> lock(gslb.mutex);
    std::vector<std::string> urls;
    for (const auto &entry : gslb.results) urls.push_back(entry.second.url);
    return urls;
}

TEST(GslbChoose, HostAndPortOfACandidate)
{
    struct Case {
        const char *url;
        const char *host;
        uint16_t port;
    };
    const Case cases[] = {
        {"rtmp://h:1935/live/s", "h", 1935},
        {"rtmp://h:1936/live/s", "h", 1935}, // the port written in the URL is not probed
        {"http://h/x.flv", "h", 80},
        {"https://h/x", "h", 80},
        {"h/x", "h", 80},
        {"http://a/x?u=rtmp://b/y", "b", 80},
        {"rtsp://h:554/s", "h", 80},
        {"rtmps://h/live/s", "h", 1935},
        {"HTTP://H/x", "HTTP", 80},
        {"", "", 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ZoGslb::TestSpeedThread::GetHost(c.url), c.host);
        EXPECT_EQ(ZoGslb::TestSpeedThread::GetPort(c.url), c.port);
    }
}

TEST(GslbChoose, FastLowPriorityBeatsSlowHighPriority)
{
    test::ScriptedConnector hosts;
    hosts.Script("fast", {});
    hosts.Script("slow", {.delay = 1500ms});
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector = hosts.Connector();

    // fast: 10 x 5000 / (at most some tens of ms); slow: 30 x 5000 / 1500 ms = 100.
    gslb.StartChoose({Candidate("rtmp://slow/live/s", 30), Candidate("rtmp://fast/live/s", 10)});

    EXPECT_EQ(UrlsByScore(gslb), (std::vector<std::string>{"rtmp://slow/live/s", "rtmp://fast/live/s"}));
    EXPECT_EQ(gslb.BestCandidate()->url, "rtmp://fast/live/s");
    auto connects = hosts.Connects();
    std::sort(connects.begin(), connects.end());
    EXPECT_EQ(connects, (std::vector<std::pair<std::string, uint16_t>>{{"fast", 1935}, {"slow", 1935}}));
}

TEST(GslbChoose, WaitsForTheSlowestTestAfterTheFirstResult)
{
    test::ScriptedConnector hosts;
    hosts.Script("fast", {});
    hosts.Script("late", {.delay = 700ms});
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector = hosts.Connector();

    const auto start = Clock::now();
    gslb.StartChoose({Candidate("http://late/x.flv"), Candidate("http://fast/x.flv")});
    EXPECT_GE(Clock::now() - start, 700ms);
    EXPECT_EQ(UrlsByScore(gslb).size(), 2u);
}

TEST(GslbChoose, FailedTestsNeverEnterTheResults)
{
    test::LogCapture log("gslb-failures");
    test::ScriptedConnector hosts;
    hosts.Script("refused", {.connectError = ECONNREFUSED});
    hosts.Script("unknown", {.resolves = false});
    hosts.Script("throws", {.throws = true, .what = "bad host"});
    hosts.Script("silent", {.throws = true, .what = ""});
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector = hosts.Connector();
    gslb.firstResultWaitMs = 300;

    gslb.StartChoose({Candidate("rtmp://refused/l"), Candidate("rtmp://unknown/l"), Candidate("rtmp://throws/l"),
                      Candidate("rtmp://silent/l"), Candidate("")});

    EXPECT_TRUE(UrlsByScore(gslb).empty());
    EXPECT_EQ(hosts.Resolved().size(), 5u);
    const std::string fn = "ZoGslb::TestSpeedThread::TestSpeed";
    EXPECT_EQ(log.Count(fn, "ZOGSLB", "connect error 0x0000006f"), 1); // ECONNREFUSED
    EXPECT_EQ(log.Count(fn, "ZOGSLB", "Can't get the host ip of the url rtmp://unknown/l"), 1);
    EXPECT_EQ(log.Count(fn, "ZOGSLB", "Can't get the host ip of the url "), 2); // and the empty URL
    EXPECT_EQ(log.Count(fn, "ZOGSLB", "Test rtmp exception: bad host"), 1);
    EXPECT_EQ(log.Count(fn, "ZOGSLB", "Test rtmp exception: Unknown exception"), 1);
    EXPECT_EQ(log.Count("ZoGslb::StartChoose", "ZOGSLB", "Timeout is reached while no test is back."), 1);
}

TEST(GslbChoose, AnEmptyListStartsNothing)
{
    test::LogCapture log("gslb-empty");
    test::ScriptedConnector hosts;
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector = hosts.Connector();
    gslb.StartChoose({});
    EXPECT_TRUE(hosts.Resolved().empty());
    EXPECT_EQ(gslb.testStartMs, 0);
    EXPECT_EQ(log.Count("", "ZOGSLB", ""), 0);
}

TEST(GslbChoose, EqualScoresGoToTheOneRecordedLast)
{
    ZoGslb gslb("rtmp://play/live/s");
    gslb.testStartMs = 0;
    // Priority 0 scores 0 whatever the time.
    gslb.OnTestSpeedResult(Candidate("rtmp://first/l", 0));
    gslb.OnTestSpeedResult(Candidate("rtmp://second/l", 0));
    gslb.OnTestSpeedResult(Candidate("", 100)); // a failed test
    EXPECT_EQ(UrlsByScore(gslb), (std::vector<std::string>{"rtmp://first/l", "rtmp://second/l"}));
    EXPECT_EQ(gslb.BestCandidate()->url, "rtmp://second/l");
}

TEST(GslbChoose, ExtremePrioritiesKeepTheirOrder)
{
    ZoGslb gslb("rtmp://play/live/s");
    gslb.testStartMs = 0; // every result comes at the same, long elapsed time
    for (int priority : {10, 500000, -500000, -3, 0, 2147483647, -2147483647 - 1})
        gslb.OnTestSpeedResult(Candidate(std::to_string(priority), priority));
    EXPECT_EQ(UrlsByScore(gslb), (std::vector<std::string>{"-2147483648", "-500000", "-3", "0", "10", "500000",
                                                           "2147483647"}));
}

// Thread names are visible to every user of the machine (ps, /proc).
TEST(GslbChoose, TestThreadNamesCarryNoPassword)
{
    std::mutex m;
    std::vector<std::string> names;
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector.resolveFirstIPv4 = [&](const std::string &) -> std::optional<in_addr> {
        std::ifstream comm("/proc/thread-self/comm");
        std::string name;
        std::getline(comm, name);
        std::lock_guard<std::mutex> lock(m);
        names.push_back(name);
        return std::nullopt;
    };
    gslb.firstResultWaitMs = 10;
    gslb.StartChoose({Candidate("rtmp://a:s3cret@h/l")});
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].find("s3c"), std::string::npos) << names[0];
    EXPECT_EQ(names[0].rfind("rtmp://a:", 0), 0u) << names[0];
}

// The id that a test thread's start line gives is the thread's own (gettid):
// the one that the lines written on that thread carry.
TEST(GslbChoose, StartLinesGiveTheTestThreadsIds)
{
    test::LogCapture log("gslb-thread-ids");
    std::mutex m;
    std::map<std::string, long> idOfHost;
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector.resolveFirstIPv4 = [&](const std::string &host) -> std::optional<in_addr> {
        std::lock_guard<std::mutex> lock(m);
        idOfHost[host] = platform::CurrentThreadId();
        return std::nullopt;
    };
    gslb.firstResultWaitMs = 10;
    gslb.StartChoose({Candidate("rtmp://a/l"), Candidate("rtmp://b/l"), Candidate("rtmp://c/l")});

    ASSERT_EQ(idOfHost.size(), 3u);
    for (const auto &[host, id] : idOfHost) {
        SCOPED_TRACE(host);
        EXPECT_NE(id, platform::CurrentThreadId());
        const auto started = log.Find("ZoGslb::TestSpeedThread::TestSpeedThread", "ZOGSLB",
                                      "SDL_CreateThread() Test Speed rtmp://" + host + "/l OK. Thread ID ");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_NE(started[0].text.find("Thread ID " + std::to_string(id) + "."), std::string::npos) << started[0].text;
        const auto failed = log.Find("ZoGslb::TestSpeedThread::TestSpeed", "ZOGSLB", "rtmp://" + host + "/l");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].thread, id);
    }
}

// An alias of this process's own, so that checkouts running at once never meet.
std::string Alias(int last)
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250) + "." +
           std::to_string(last);
}

// Sets the flag after the delay, from another thread, as a Stop of the player does.
class StopAfter {
public:
    explicit StopAfter(std::chrono::milliseconds delay)
        : thread_([this, delay] {
              std::this_thread::sleep_for(delay);
              stopped_ = true;
          })
    {
    }
    ~StopAfter() { thread_.join(); }
    CandidateConnector::StopTest Test()
    {
        return [this] { return stopped_.load(); };
    }

private:
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// Without a stop every test is waited for (above); a stop makes the slowest
// give up within a step, with or without a first result, and the candidates
// that came are kept.
TEST(GslbChoose, AStopEndsTheTestsOfHostsThatHoldTheConnect)
{
    const struct {
        const char *name;
        bool withFastHost;
    } cases[] = {{"after a first result", true}, {"before any result", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(std::string("gslb-stop-") + (c.withFastHost ? "fast" : "none"));
        test::ScriptedConnector hosts;
        hosts.Script("fast", {});
        hosts.Script("held", {.delay = 60s});
        ZoGslb gslb("rtmp://play/live/s");
        gslb.connector = hosts.Connector();
        StopAfter stop(300ms);
        gslb.stopRequested = stop.Test();
        std::vector<ST_MVR_PULL_URL> candidates{Candidate("rtmp://held/live/s")};
        if (c.withFastHost) candidates.push_back(Candidate("rtmp://fast/live/s"));

        const auto start = Clock::now();
        gslb.StartChoose(candidates);
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(UrlsByScore(gslb),
                  c.withFastHost ? std::vector<std::string>{"rtmp://fast/live/s"} : std::vector<std::string>{});
        EXPECT_EQ(log.Count("ZoGslb::StartChoose", "ZOGSLB", "Connection tests given up: playing is stopped"), 1);
        EXPECT_EQ(log.Count("ZoGslb::StartChoose", "ZOGSLB", "Timeout is reached"), 0);
        EXPECT_EQ(log.Count("ZoGslb::TestSpeedThread::TestSpeed", "ZOGSLB", "connect error"), 0);
    }
}

TEST(GslbChoose, NoTestStartsOnceStopped)
{
    test::ScriptedConnector hosts;
    hosts.Script("a", {});
    ZoGslb gslb("rtmp://play/live/s");
    gslb.connector = hosts.Connector();
    gslb.stopRequested = [] { return true; };
    gslb.StartChoose({Candidate("rtmp://a/live/s")});
    EXPECT_TRUE(hosts.Resolved().empty());
    EXPECT_TRUE(UrlsByScore(gslb).empty());
}

// The system's connect against a host whose accept queue is full: the attempt
// hangs (the system would give it up after 21 s) until the stop.
TEST(GslbChoose, AStopEndsTheSystemConnectToABlackHoledHost)
{
    test::BlackHoleListener hole(Alias(5), 1935);
    ASSERT_TRUE(hole.Holding()) << "cannot hold connects on " << Alias(5) << ":1935";
    test::LogCapture log("gslb-stop-black-hole");
    ZoGslb gslb("rtmp://play/live/s");
    StopAfter stop(500ms);
    gslb.stopRequested = stop.Test();

    const auto start = Clock::now();
    gslb.StartChoose({Candidate("rtmp://" + Alias(5) + "/live/s")});
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 500ms) << "the connect did not hang";
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(UrlsByScore(gslb).empty());
    EXPECT_EQ(log.Count("ZoGslb::StartChoose", "ZOGSLB", "Connection tests given up: playing is stopped"), 1);
}

TEST(GslbChoose, RealLoopbackHostsListeningAndRefused)
{
    const std::string base = Alias(0).substr(0, Alias(0).size() - 1);
    int port = 0;
    const int listener = test::BindLoopbackSocket(base + "2", 1935, 8, port);
    ASSERT_GE(listener, 0) << "cannot listen on " << base << "2:1935";
    ZoGslb gslb("rtmp://play/live/s");

    gslb.StartChoose({Candidate("rtmp://" + base + "3/live/s", 100), Candidate("rtmp://" + base + "2/live/s", 10)});
    close(listener);

    EXPECT_EQ(UrlsByScore(gslb), (std::vector<std::string>{"rtmp://" + base + "2/live/s"}));
}

} // namespace
} // namespace movira
