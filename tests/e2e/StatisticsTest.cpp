// The statistics report of a player on the service's domain, through the
// public API, to a loopback endpoint reached through the proxy route. Linked
// with the library's code directly so that the test can shorten the sampling
// period, which the exported interface does not show. Built twice: the
// cycles run 20 times here and 200 times in the build under the `slow` label.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "E2eKit.h"
#include "MoviraConfig.h"
#include "network/ZoStatistic.h"
#include "support/HttpServer.h"
#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

#ifndef MOVIRA_STAT_CYCLES
#define MOVIRA_STAT_CYCLES 20
#endif

using namespace movira;
using namespace movira::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char *kReportPath = "/sdkstats/report/type=4";

[[maybe_unused]] std::vector<std::string> Split(const std::string &joined)
{
    std::vector<std::string> values;
    std::stringstream in(joined);
    for (std::string v; std::getline(in, v, ',');) values.push_back(v);
    if (!joined.empty() && joined.back() == ',') values.emplace_back();
    return values;
}

int ThreadCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

class StatisticsE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
        PrepareEnvironment();
        ZoStatistic::defaultPeriodUs = 100'000; // 60 samples in 6 s
        // Longer than the reader reads ahead, so that it keeps reading while the samples run.
        const char *args = "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=1000 -t %d "
                           "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac";
        char longArgs[256], shortArgs[256];
        snprintf(longArgs, sizeof longArgs, args, 40);
        snprintf(shortArgs, sizeof shortArgs, args, 4);
        media.Route("/long.mp4", test::HttpReply::File(test::MakeMedia("e2e-stat-long.mp4", longArgs), "video/mp4"));
        media.Route("/short.mp4", test::HttpReply::File(test::MakeMedia("e2e-stat-short.mp4", shortArgs), "video/mp4"));
        ASSERT_TRUE(media.Listening());
    }
    void TearDown() override { ZoStatistic::defaultPeriodUs = 1'000'000; }

    // A loopback URL on the on-demand domain: the suffix rides in the query.
    std::string DomainUrl(const std::string &path = "/short.mp4") const
    {
        const std::string suffix = MOVIRA_VOD_DOMAIN_SUFFIX;
        return media.Url(path) + "?d=" + (suffix.rfind('.', 0) == 0 ? "" : ".") + suffix;
    }

    void RouteReportsTo(const std::string &proxy)
    {
        setenv("http_proxy", proxy.c_str(), 1);
        unsetenv("NO_PROXY");
        setenv("no_proxy", "127.0.0.1,localhost", 1); // the media itself goes direct
    }

    test::HttpServer media;
};

#if MOVIRA_STAT_CYCLES == 20
TEST_F(StatisticsE2e, ReportDescribesWhatPlayed)
{
    test::HttpServer endpoint(test::HttpReply::Text(200, "{}"));
    RouteReportsTo(endpoint.Url(""));
    TestWindow window(320, 240);
    PlayerSession player("stat-report");
    ASSERT_TRUE(player.Open(DomainUrl("/long.mp4"), MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    auto reports = [&] {
        std::vector<test::HttpRequest> found;
        for (const auto &r : endpoint.Requests())
            if (r.path == kReportPath) found.push_back(r);
        return found;
    };
    ASSERT_TRUE(PlayerSession::PumpUntil([&] { return !reports().empty(); }, 60s));
    player.Shutdown();

    Json::Value report;
    std::string errors;
    std::istringstream body(reports().at(0).body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), body, &report, &errors)) << errors;
    EXPECT_EQ(report["pull_url"].asString(), DomainUrl("/long.mp4"));
    EXPECT_EQ(report["platform"].asString().substr(report["platform"].asString().size() - 4), " x64");

    const auto resolution = Split(report["resolution"].asString());
    const auto shown = Split(report["real_p_v_fps"].asString());
    const auto ptsDiff = Split(report["pts_diff"].asString());
    const auto bsContent = Split(report["bs_content"].asString());
    ASSERT_EQ(resolution.size(), 60u);
    ASSERT_EQ(shown.size(), 60u);
    EXPECT_EQ(resolution.back(), "320x240");
    // Frames drawn per 100 ms window, over the 59 windows after the first.
    int drawn = 0;
    for (size_t i = 1; i < shown.size(); ++i) drawn += std::stoi(shown[i]);
    EXPECT_GT(drawn, 59 * 25 / 10 / 2) << "far fewer than 25 frames a second drawn";
    EXPECT_LE(drawn, 59 * 25 / 10 + 10) << "more frames drawn than the clip has";
    // The stream's own time-stamp step of 25 frames a second.
    int steps = 0;
    for (const std::string &v : ptsDiff)
        if (v != "0") {
            EXPECT_EQ(v, "40");
            ++steps;
        }
    EXPECT_GT(steps, 0);
    // Both kinds of data arrive while the reader keeps pace with the playback.
    EXPECT_NE(std::find(bsContent.begin(), bsContent.end(), "0"), bsContent.end()) << reports().at(0).body;
}

TEST_F(StatisticsE2e, EndpointDownChangesNothingOfThePlayback)
{
    int closedPort = 0;
    {
        test::HttpServer gone;
        closedPort = gone.Port();
    }
    RouteReportsTo("http://127.0.0.1:" + std::to_string(closedPort));
    ZoStatistic::defaultPeriodUs = 10'000; // several failed reports during the clip
    TestWindow window(320, 240);
    PlayerSession player("stat-down");
    ASSERT_TRUE(player.Open(DomainUrl(), MVR_BUFFER_VOD, &window));
    ASSERT_EQ(Mvr_Start(player.Handle()), 0);
    ASSERT_TRUE(player.WaitFor(MVR_MSG_COMPLETED, 60s));
    EXPECT_EQ(player.Count(MVR_MSG_ERROR), 0);
    EXPECT_GE(player.LogCount("Send error CURLcode 7"), 1);
    player.Shutdown();
}

#endif

TEST_F(StatisticsE2e, CyclesWithAReporterLeaveNoThreadBehind)
{
    test::HttpServer endpoint(test::HttpReply::Text(200, "{}"));
    RouteReportsTo(endpoint.Url(""));
    ZoStatistic::defaultPeriodUs = 10'000;
    TestWindow window(160, 120);
    int baseline = 0;
    for (int i = 0; i < MOVIRA_STAT_CYCLES; ++i) {
        SCOPED_TRACE(i);
        {
            PlayerSession player("stat-cycle");
            ASSERT_TRUE(player.Open(DomainUrl(), MVR_BUFFER_VOD, &window));
            ASSERT_EQ(Mvr_Start(player.Handle()), 0);
            if (i % 2) {
                ASSERT_TRUE(player.WaitFor(MVR_MSG_VIDEO_RENDERING_START, 10s));
            }
        }
        if (i == 0) baseline = ThreadCount();
    }
    EXPECT_LE(ThreadCount(), baseline);
}

} // namespace
