// The statistics reporter against a loopback endpoint reached through the
// HTTP proxy route: the report's bytes, its cycle of 60 samples, stop and
// restart, a silent endpoint.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/time.h>
}

#include "MoviraConfig.h"
#include "network/ZoStatistic.h"
#include "util/CosLog.h"

#include "support/HttpServer.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"

namespace movira::test {
namespace {

using namespace std::chrono_literals;

const char *const kSampledKeys[] = {"real_a_kbps", "resolution", "real_p_v_fps", "real_flush_buf_num",
                                    "real_v_kbps", "real_v_fps", "print_time", "bs_content",
                                    "decode_time", "pts_diff", "display_time_diff"};

// Writes the same text into every sampled field.
void FillAll(ST_ZO_STAT_VARIBLES &r, const std::string &v)
{
    for (std::string *f : {&r.real_a_kbps, &r.resolution, &r.real_p_v_fps, &r.real_flush_buf_num, &r.real_v_kbps,
                           &r.real_v_fps, &r.print_time, &r.bs_content, &r.decode_time, &r.pts_diff,
                           &r.display_time_diff})
        *f = v;
}

std::string Joined(int from, int count)
{
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(from + i);
    return s;
}

// The compact body as the endpoint must receive it: sorted keys, every value a string.
std::string ExpectedBody(const std::string &fixedPrefix, const std::string &joined)
{
    auto fixed = [&](const char *key) { return "\"" + std::string(key) + "\":\"" + fixedPrefix + key + "\""; };
    auto sampled = [&](const char *key) { return "\"" + std::string(key) + "\":\"" + joined + "\""; };
    return "{" + sampled("bs_content") + "," + fixed("cdn_type") + "," + fixed("create_time") + "," +
           sampled("decode_time") + "," + fixed("device_id") + "," + sampled("display_time_diff") + "," +
           fixed("platform") + "," + sampled("print_time") + "," + sampled("pts_diff") + "," + fixed("pull_url") +
           "," + sampled("real_a_kbps") + "," + sampled("real_flush_buf_num") + "," + sampled("real_p_v_fps") + "," +
           sampled("real_v_fps") + "," + sampled("real_v_kbps") + "," + fixed("request_id") + "," +
           sampled("resolution") + "," + fixed("sdk_version") + "," + fixed("session_id") + "}";
}

class StatisticTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logDir = ScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
        ASSERT_TRUE(endpoint.Listening());
        // The build-time statistics host is reached through the proxy route.
        setenv("http_proxy", endpoint.Url("").c_str(), 1);
        unsetenv("no_proxy");
        unsetenv("NO_PROXY");
        ZoStatistic::defaultPeriodUs = 10'000;
    }
    void TearDown() override
    {
        reporter.reset();
        ZoStatistic::defaultPeriodUs = 1'000'000;
        Cos_LogClose();
    }

    // Fixed values "<run><key>", samples numbered by the call across runs.
    void MakeReporter()
    {
        reporter = std::make_unique<ZoStatistic>(
            [this](ST_ZO_STAT_FIXED &f) {
                const std::string p = "run" + std::to_string(++fixedCalls) + "-";
                f = {p + "sdk_version", p + "session_id", p + "create_time", p + "device_id",
                     p + "platform",    p + "pull_url",   p + "request_id",  p + "cdn_type"};
                return true;
            },
            [this](ST_ZO_STAT_VARIBLES &v) {
                FillAll(v, std::to_string(sampleCalls++));
                return true;
            });
    }

    bool WaitForSamples(int n, std::chrono::seconds deadline = 20s)
    {
        for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
            if (sampleCalls.load() >= n) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::string logDir;
    HttpServer endpoint{HttpReply::Text(200, "{}")};
    std::unique_ptr<ZoStatistic> reporter;
    std::atomic<int> fixedCalls{0};
    std::atomic<int> sampleCalls{0};
};

TEST_F(StatisticTest, FirstReportAfterSixtySamplesCarriesTheExactBodyAndHeaders)
{
    MakeReporter();
    reporter->StartStatistic();
    ASSERT_TRUE(endpoint.WaitForRequests(1, 20s));
    reporter->StopStatistic();

    const HttpRequest request = endpoint.Requests().at(0);
    EXPECT_EQ(request.requestLine,
              std::string("POST http://") + MOVIRA_STAT_HOST + "/sdkstats/report/type=4?version=1 HTTP/1.1");
    // Our two headers, exactly as given, in the order added.
    std::vector<std::string> ours;
    for (const std::string &line : request.headerLines)
        if (line.rfind("Content-Type", 0) == 0 || line.rfind("Postman-Token", 0) == 0) ours.push_back(line);
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0], "Content-Type:application/json");
    EXPECT_EQ(ours[1], std::string("Postman-Token:") + MOVIRA_STAT_TOKEN);
    EXPECT_TRUE(std::regex_match(ours[1].substr(14), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));

    EXPECT_EQ(request.body, ExpectedBody("run1-", Joined(0, 60)));

    const PlayerLog log(logDir);
    EXPECT_EQ(log.Count("ZoStatistic::StartStatistic", "ZOSTATISTIC", "SDL_CreateThread() Statistic OK. Thread ID"), 1);
    const auto sent = log.Find("ZoStatistic::SendStatisticData", "ZOSTATISTIC", "Send OK: \n{");
    ASSERT_EQ(sent.size(), 1u);
    // The log carries the indented form: a tab before each member, " : " between key and value.
    EXPECT_NE(sent[0].text.find("\t\"bs_content\" : \""), std::string::npos) << sent[0].text;
}

TEST_F(StatisticTest, StopMidCycleSendsNothingAndTheNextRunStartsAfresh)
{
    // The stop after 30 samples comes 1.2 s before the 60th, however late a
    // loaded machine wakes this thread.
    ZoStatistic::defaultPeriodUs = 40'000;
    MakeReporter();
    reporter->StartStatistic();
    ASSERT_TRUE(WaitForSamples(30));
    reporter->StopStatistic();
    const int firstRunSamples = sampleCalls.load();
    ASSERT_LT(firstRunSamples, 60);
    EXPECT_EQ(endpoint.RequestCount(), 0u); // the thread has ended: nothing can follow

    reporter->StartStatistic();
    ASSERT_TRUE(endpoint.WaitForRequests(1, 20s));
    reporter->StopStatistic();
    EXPECT_EQ(fixedCalls.load(), 2);
    // Slot 0 holds the new run's first sample; the fixed values are the new run's.
    EXPECT_EQ(endpoint.Requests().at(0).body, ExpectedBody("run2-", Joined(firstRunSamples, 60)));
}

TEST_F(StatisticTest, StartWhileRunningAndStopWhileStoppedChangeNothing)
{
    MakeReporter();
    reporter->StopStatistic(); // stopped: no thread to wait for
    reporter->StartStatistic();
    reporter->StartStatistic();
    ASSERT_TRUE(WaitForSamples(3));
    reporter->StopStatistic();
    reporter->StopStatistic();
    const int samples = sampleCalls.load();
    EXPECT_EQ(fixedCalls.load(), 1);
    EXPECT_EQ(PlayerLog(logDir).Count("ZoStatistic::StartStatistic", "ZOSTATISTIC", "SDL_CreateThread() Statistic OK"), 1);
    std::this_thread::sleep_for(50ms); // five periods: a second thread would sample
    EXPECT_EQ(sampleCalls.load(), samples);
}

// A start and a stop from two threads at once (a stop from another thread
// during a start): each runs whole, so no thread is lost or joined twice. Run
// under ThreadSanitizer, which sees the thread's holder written by both.
TEST_F(StatisticTest, StartAndStopRacingOnTwoThreadsLeaveNoThreadBehind)
{
    MakeReporter();
    std::atomic<bool> go{false};
    auto racer = [&](bool start) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) start ? reporter->StartStatistic() : reporter->StopStatistic();
    };
    std::thread starter(racer, true), stopper(racer, false);
    go = true;
    starter.join();
    stopper.join();
    reporter->StopStatistic();
    const int samples = sampleCalls.load();
    std::this_thread::sleep_for(50ms); // five periods: a thread left running would sample
    EXPECT_EQ(sampleCalls.load(), samples);
}

TEST_F(StatisticTest, DestroyingARunningReporterEndsItsThread)
{
    MakeReporter();
    reporter->StartStatistic();
    ASSERT_TRUE(WaitForSamples(2));
    reporter.reset();
    const int samples = sampleCalls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(sampleCalls.load(), samples);
}

TEST_F(StatisticTest, EmptySamplesShowAsNothingBetweenCommas)
{
    reporter = std::make_unique<ZoStatistic>(ZoStatistic::FixedFiller{}, ZoStatistic::VariablesFiller{});
    reporter->StartStatistic();
    ASSERT_TRUE(endpoint.WaitForRequests(1, 20s));
    reporter->StopStatistic();
    const std::string body = endpoint.Requests().at(0).body;
    for (const char *key : kSampledKeys)
        EXPECT_NE(body.find("\"" + std::string(key) + "\":\"" + std::string(59, ',') + "\""), std::string::npos) << key;
    EXPECT_NE(body.find("\"pull_url\":\"\""), std::string::npos);
}

TEST_F(StatisticTest, SilentEndpointTimesOutAfterItsLimitAndSamplingGoesOn)
{
    endpoint.SetDefault(HttpReply::Silent());
    std::atomic<int64_t> sixtiethUs{0}, sixtyFirstUs{0};
    reporter = std::make_unique<ZoStatistic>(ZoStatistic::FixedFiller{}, [&](ST_ZO_STAT_VARIBLES &) {
        const int n = ++sampleCalls;
        if (n == 60) sixtiethUs = av_gettime_relative();
        if (n == 61) sixtyFirstUs = av_gettime_relative();
        return true;
    });
    reporter->StartStatistic();
    ASSERT_TRUE(WaitForSamples(70, 30s));
    reporter->StopStatistic();
    const auto failed = PlayerLog(logDir).Find("ZoStatistic::SendStatisticData", "ZOSTATISTIC", "Send error CURLcode 28: \n{");
    EXPECT_EQ(failed.size(), 1u);
    // The report ran on the sampling thread and was bounded by its 800 ms limit.
    EXPECT_GE(sixtyFirstUs - sixtiethUs, 750'000);
}

} // namespace
} // namespace movira::test
