#include <gtest/gtest.h>

#include "ReaderTestKit.h"

using namespace movira;
using namespace movira::test;
using namespace std::chrono_literals;

// The real limit, once: no packet for 30 s ends reading.
TEST(ReadThreadSlow, ThirtySecondsWithoutAPacketEndReading)
{
    ScriptedRun run("thirty-seconds", {{AVMEDIA_TYPE_VIDEO, {1, 90000}, false}});
    run.reader->timeoutUs = ZoStreamReader::kDefaultTimeoutUs;
    const auto start = std::chrono::steady_clock::now();
    run.reader->StartRead();
    EXPECT_FALSE(run.messages.WaitFor(MVR_MSG_ERROR, 29s));
    ASSERT_TRUE(run.messages.WaitFor(MVR_MSG_ERROR, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(run.log.Count("Stream reader timeout"), 1);
}

