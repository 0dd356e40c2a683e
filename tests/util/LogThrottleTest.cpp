// The throttled line: the first call of a site and every 200th after it,
// counted per site, reach the log.
#include <gtest/gtest.h>

#include "support/TestSupport.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

TEST(LogThrottle, WritesFirstAndEvery200th)
{
    movira::LogThrottle throttle;
    int written = 0;
    // Hits 1, 201 and 401 pass, that is i = 0, 200 and 400; with 400 calls it would be 2.
    for (int i = 0; i < 401; ++i) written += throttle.Hit() ? 1 : 0;
    EXPECT_EQ(written, 3);
}

TEST(LogThrottle, EachSiteCountsForItselfIntoTheLog)
{
    std::string dir = movira::test::ScratchDir("throttle");
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    for (int i = 0; i < 450; ++i) {
        MVR_LOG_THROTTLED("Site::A", "MVR_API", COS_LOG_INFFILTER, "a %d", i);
        // This site is reached on even i only, so its 201st call comes at i = 400, not 200. A
        // counter shared with the other site would give different numbers.
        if (i % 2 == 0) MVR_LOG_THROTTLED("Site::B", "MVR_API", COS_LOG_INFFILTER, "b %d", i);
    }
    Cos_LogClose();
    auto lines = movira::test::ReadLines(dir + "/log/mvr_run_0.log");
    std::vector<std::string> messages;
    for (const auto &line : lines) {
        EXPECT_NE(line.find(" MVR_API INFFILTER: [Site::"), std::string::npos) << line;
        // Keeps what follows the header's ']'.
        messages.push_back(line.substr(line.find(']') + 1));
    }
    EXPECT_EQ(messages, (std::vector<std::string> {"a 0", "b 0", "a 200", "a 400", "b 400"}));
}
