#pragma once
// Thread ids and local time.
#include <ctime>

namespace movira::platform {

// The calling thread's system-wide id (gettid).
int CurrentThreadId();

struct LocalTime {
    int year = 0;   // e.g. 2026
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The local time of a calendar time in whole seconds.
LocalTime LocalTimeOf(std::time_t seconds);

// The current local time to the millisecond.
LocalTime LocalTimeNow();

// Gives up the processor once.
void YieldProcessor();

} // namespace movira::platform
