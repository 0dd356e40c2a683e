/*
 * Checks that 401 calls on a fresh throttle let three lines through.
 */
#include <gtest/gtest.h>
#include "util/LogThrottle.h"

TEST(LogThrottle, WritesFirstAndEvery200th)
{
    movira::LogThrottle throttle;
    int written = 0;
    for (int i = 0; i < 401; ++i) written += throttle.Hit() ? 1 : 0;
    EXPECT_EQ(written, 3);
}
