#pragma once
// Lines of very frequent calls: written on the 1st call of a site and then on
// every 200th, counted per site over all players of the process.
#include <atomic>

namespace movira {

class LogThrottle {
public:
    // True when this call's line is to be written; advances the site's counter.
    bool Hit() noexcept
    {
        unsigned int c = counter_.load(std::memory_order_relaxed);
        while (!counter_.compare_exchange_weak(c, (c + 1) % kPeriod, std::memory_order_relaxed)) {
        }
        return c == 0;
    }

    static constexpr unsigned int kPeriod = 200;

private:
    std::atomic<unsigned int> counter_{0};
};

} // namespace movira

// One counter per expansion site.
#define MVR_LOG_THROTTLED(func, tag, level, ...)                                 \
    do {                                                                          \
        static ::movira::LogThrottle mvrSiteThrottle_;                            \
        if (mvrSiteThrottle_.Hit()) Cos_LogPrintf((func), __LINE__, (tag), (level), __VA_ARGS__); \
    } while (0)
