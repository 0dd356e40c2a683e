/*
 * Wraps the Linux calls for thread id, wall-clock time and yielding.
 */
#include "platform/PlatformSystem.h"

#include <sched.h>
#include <unistd.h>

namespace movira::platform {

int CurrentThreadId() { return static_cast<int>(::gettid()); }

static LocalTime FromTm(const std::tm &tm, int millisecond)
{
    LocalTime t;
    // tm counts years from 1900 and months from 0: 126 and 0 become 2026 and 1.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = millisecond;
    return t;
}

LocalTime LocalTimeOf(std::time_t seconds)
{
    std::tm tm {};
    // A failed conversion gives all zeros, recognisable by month 0.
    if (!::localtime_r(&seconds, &tm)) return LocalTime {};
    return FromTm(tm, 0);
}

LocalTime LocalTimeNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::time_t seconds = now.tv_sec;
    std::tm tm {};
    if (!::localtime_r(&seconds, &tm)) return LocalTime {};
    // Truncates: 999,999,999 ns gives 999, never 1000.
    return FromTm(tm, static_cast<int>(now.tv_nsec / 1000000));
}

void YieldProcessor() { ::sched_yield(); }

} // namespace movira::platform
