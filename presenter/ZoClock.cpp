/*
 * Keeps a pts, the time it was set and its serial together under one lock, and extrapolates from
 * them on reading. Get gives NaN once the player's serial has moved on from the stored one, so a
 * stale position isn't used.
 */
#include "presenter/ZoClock.h"

#include <cmath>

extern "C" {
#include <libavutil/time.h>
}

namespace movira {

ZoClock::ZoClock(std::shared_ptr<ZoSerial> playerSerial)
    : queueSerial(std::move(playerSerial)), lastUpdated(Now())
{
}

double ZoClock::Now()
{
    return static_cast<double>(av_gettime_relative()) / 1000000.0;
}

double ZoClock::Get(double now) const
{
    double p;
    double updated;
    int32_t s;
    {
        std::lock_guard<std::mutex> guard(lock_);
        p = pts;
        updated = lastUpdated;
        s = serial;
    }
    // Without a player serial no serial can match.
    if (!queueSerial || queueSerial->Get() != s) return std::numeric_limits<double>::quiet_NaN();
    if (paused.load(std::memory_order_acquire) != 0) return p;
    // A pts of 10.0 set at time 50.0 reads as 10.2 at 50.2; both times must come from the same
    // time base.
    return now + p - updated;
}

void ZoClock::Set(double newPts, int32_t newSerial, double time)
{
    std::lock_guard<std::mutex> guard(lock_);
    pts = newPts;
    lastUpdated = time;
    serial = newSerial;
}

double ZoClock::GetPts() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return pts;
}

double ZoClock::GetLastUpdated() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return lastUpdated;
}

int32_t ZoClock::GetSerial() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return serial;
}

} // namespace movira
