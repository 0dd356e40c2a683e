// Real time: the statistics reporter's one-second sampling grid.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/time.h>
}

#include "network/ZoStatistic.h"

namespace movira::test {
namespace {

using namespace std::chrono_literals;

// Samples follow a one-second grid whatever each one costs.
TEST(StatisticSlow, SamplesFollowAOneSecondGrid)
{
    ZoStatistic::defaultPeriodUs = 1'000'000;
    std::mutex m;
    std::vector<int64_t> times;
    ZoStatistic reporter(ZoStatistic::FixedFiller{}, [&](ST_ZO_STAT_VARIBLES &) {
        std::this_thread::sleep_for(400ms); // a slow sample does not stretch the grid
        std::lock_guard<std::mutex> lock(m);
        times.push_back(av_gettime_relative());
        return true;
    });
    reporter.StartStatistic();
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (times.size() >= 6) break;
        }
        std::this_thread::sleep_for(50ms);
    }
    const auto stopStart = std::chrono::steady_clock::now();
    reporter.StopStatistic();
    const auto stopTook = std::chrono::steady_clock::now() - stopStart;
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(times.size(), 6u);
    const int64_t span = times[5] - times[0];
    EXPECT_GE(span, 4'950'000);  // never faster than the grid
    EXPECT_LT(span, 6'000'000);  // the sample's own 400 ms do not add up (7 s if they did)
    EXPECT_LT(stopTook, 3s);     // the rest of a wait and one sample
}

} // namespace
} // namespace movira::test
