// Prints what a log line costs: formatted once, written and flushed per line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "util/CosLog.h"

// Writes the same total of 20000 lines in both rounds, so the figures can be compared. The speed
// is only printed, never asserted; the test can fail only when the log does not open.
TEST(CosLogBenchmark, LinesPerSecondFromOneAndEightThreads)
{
    std::string dir = movira::test::ScratchDir("log-bench");
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    for (int threads : {1, 8}) {
        constexpr int kLines = 20000;
        auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([threads] {
                // With 8 threads each one writes 20000 / 8 = 2500 lines; a thread count that does
                // not divide kLines would write fewer lines than the figures below assume.
                for (int i = 0; i < kLines / threads; ++i)
                    Cos_LogPrintf("Bench::Run", __LINE__, "MOVIRA", COS_LOG_INFO, "line %d of a typical length, %s", i,
                                  "with a short text argument");
            });
        }
        for (auto &worker : workers) worker.join();
        // Taken after the joins, so it is wall time for all lines, thread start included.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ bench    ] %d thread(s): %d lines in %.3f s, %.0f lines/s, %.2f us/line\n", threads, kLines, seconds,
                    kLines / seconds, seconds * 1e6 / kLines);
    }
    Cos_LogClose();
}
