// What the scheduling step adds to the preparation (prints figures, asserts no
// times): a URL on the live domain whose loopback scheduling answer names two
// loopback candidates, against the chosen candidate's URL played directly.
// Both candidates are relays in front of the loopback nginx's RTMP port.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "E2eKit.h"
#include "MoviraConfig.h"
#include "network/ZoGslb.h"
#include "support/ChildProcess.h"
#include "support/HttpServer.h"
#include "support/TcpRelay.h"
#include "support/TestSupport.h"

using namespace movira;
using namespace movira::e2e;
using namespace std::chrono_literals;

namespace {

// An odd number, so that the median is one of the measured values.
constexpr int kRuns = 7;

// Builds a loopback address whose two middle parts come from the process id, so that test
// processes running side by side seldom share one: id 12345 gives 96 and 50. Both parts lie
// between 1 and 250, so the result never equals the address nginx is reached at.
std::string Alias(int last)
{
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250) + "." +
           std::to_string(last);
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; seven
// values give the fourth smallest.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Milliseconds from PrepareToPlay to MVR_MSG_PREPARED, or a negative value.
double PrepareMs(const std::string &url)
{
    PlayerSession player("sched-bench");
    Mvr_SetPlaybackTimeout(player.Handle(), 10);
    // The player already exists here, so its creation is not measured, and its destruction comes
    // after the result is computed. The calls inside Open are part of the figure.
    const auto start = std::chrono::steady_clock::now();
    if (!player.Open(url, MVR_BUFFER_LIVE_NO_CATCHUP, nullptr) || !player.WaitFor(MVR_MSG_PREPARED, 20s)) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(SchedulingBenchmark, PreparationWithAndWithoutScheduling)
{
    const char *rtmp = std::getenv("MOVIRA_RTMP_PORT");
    if (!rtmp) GTEST_SKIP() << "no loopback nginx: run through scripts/test.sh";
    PrepareEnvironment();
    const int rtmpPort = std::stoi(rtmp);
    const std::string stream = "bench-" + std::to_string(getpid());
    const std::string clip = test::MakeMedia("e2e-sched-bench.mp4", "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                                                   "-i sine=frequency=440 -t 4 -c:v libx264 -g 5 "
                                                                   "-pix_fmt yuv420p -c:a aac ");
    auto publisher = PublishLive(clip, stream);
    ASSERT_TRUE(publisher) << "nginx did not receive the stream";
    // Both relays use RTMP's default port, which lets the candidate URLs leave it out; their
    // different addresses keep them from clashing.
    test::TcpRelay first("127.0.0.1", rtmpPort, Alias(2), 1935);
    test::TcpRelay second("127.0.0.1", rtmpPort, Alias(5), 1935);
    ASSERT_TRUE(first.Listening() && second.Listening());

    const std::string candidate = "rtmp://" + Alias(2) + "/live/" + stream;
    // Both candidates carry the same priority, so that value favours neither of them.
    const std::string answer = R"({"requestId":"bench","pullUrls":[{"url":")" + candidate +
                               R"(","cdnType":"CNC","priority":10},{"url":"rtmp://)" + Alias(5) + "/live/" + stream +
                               R"(","cdnType":"dnion","priority":10}]})";
    test::HttpServer endpoint(test::HttpReply::Text(200, answer, "application/json"));
    // Has to follow PrepareEnvironment, which removes this variable. It names the local endpoint
    // as the proxy for HTTP requests.
    setenv("http_proxy", endpoint.Url("").c_str(), 1);
    const std::string suffix = MOVIRA_LIVE_DOMAIN_SUFFIX;
    // The domain goes into the d parameter with exactly one dot put in front if the suffix has
    // none: "a.b" and ".a.b" both give "?d=.a.b". The host part is nginx itself.
    const std::string scheduled = "rtmp://127.0.0.1:" + std::to_string(rtmpPort) + "/live/" + stream +
                                  "?d=" + (suffix.rfind('.', 0) == 0 ? "" : ".") + suffix;

    // The first runs warm the caches.
    ASSERT_GT(PrepareMs(candidate), 0);
    // A failed run returns -1, so these two checks also end the test early when either way of
    // playing does not work.
    ASSERT_GT(PrepareMs(scheduled), 0);
    std::vector<double> direct, withScheduling, step;
    for (int i = 0; i < kRuns; ++i) {
        // The two kinds of run alternate, so a slow change in the machine's load touches both
        // medians alike.
        direct.push_back(PrepareMs(candidate));
        withScheduling.push_back(PrepareMs(scheduled));
        // A new object for each round, built before the clock starts, so only GetConfInf is timed.
        ZoGslb gslb(scheduled);
        const auto start = std::chrono::steady_clock::now();
        gslb.GetConfInf();
        step.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        EXPECT_TRUE(gslb.BestCandidate()) << "no candidate connected";
    }
    // Failed runs stay in the lists as -1 and would pull the medians down, so they must number
    // zero for the figures to count.
    EXPECT_EQ(std::count_if(direct.begin(), direct.end(), [](double ms) { return ms < 0; }), 0);
    EXPECT_EQ(std::count_if(withScheduling.begin(), withScheduling.end(), [](double ms) { return ms < 0; }), 0);

    std::printf("preparation, median of %d runs: direct %.1f ms, scheduled %.1f ms, difference %.1f ms\n", kRuns,
                Median(direct), Median(withScheduling), Median(withScheduling) - Median(direct));
    std::printf("scheduling step alone (request, answer, race of 2 candidates), median: %.1f ms\n", Median(step));
}
