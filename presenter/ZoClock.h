#pragma once
// A playback clock: a time stamp that advances with real time from the moment
// it was set, that can be frozen, and that reads as no value (NaN) once its
// serial no longer matches the player's current serial (after a seek or flush).
// Shared by the presenter that sets it, the video display that follows it and
// the core that reads it.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "reader/ZoSerial.h"

namespace movira {

class ZoClock {
public:
    explicit ZoClock(std::shared_ptr<ZoSerial> playerSerial);
    ZoClock(const ZoClock &) = delete;
    ZoClock &operator=(const ZoClock &) = delete;

    // FFmpeg's monotonic time in seconds.
    static double Now();

    // NaN when the serial is stale (or the clock never set), pts when paused,
    // else pts advanced by the time since the last set.
    double Get() const { return Get(Now()); }
    double Get(double now) const;

    void Set(double newPts, int32_t newSerial) { Set(newPts, newSerial, Now()); }
    void Set(double newPts, int32_t newSerial, double time);

    // The three guarded values, each read under the lock.
    double GetPts() const;
    double GetLastUpdated() const;
    int32_t GetSerial() const;

    std::atomic<int32_t> paused{0};
    const std::shared_ptr<ZoSerial> queueSerial;

private:
    // pts, lastUpdated and serial are set and read together.
    mutable std::mutex lock_;
    double pts = std::numeric_limits<double>::quiet_NaN();
    double lastUpdated;
    int32_t serial = -1;
};

} // namespace movira
