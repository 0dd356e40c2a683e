/*
 * Formats the local time into a buffer that each thread owns, so threads logging at once never
 * overwrite each other's text.
 */
#include "util/TimeStamp.h"

#include <cstdio>

#include "platform/PlatformSystem.h"

const char *GetTimeStampString()
{
    thread_local char buffer[50];
    movira::platform::LocalTime now = movira::platform::LocalTimeNow();
    std::snprintf(buffer, sizeof buffer, "[%d-%02d-%02d %02d:%02d:%02d:%.3d]", now.year, now.month, now.day, now.hour,
                  now.minute, now.second, now.millisecond);
    return buffer;
}
