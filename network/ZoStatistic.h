#pragma once
// Reports one player's playback statistics to the service: a sample a second
// on the "Statistic" thread into a ring of 60, and one report after every 60th.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <SDL.h>

namespace movira {

class ZoHttp;

// The values that stay fixed during one run of the reporter.
struct ST_ZO_STAT_FIXED {
    std::string sdk_version;
    std::string session_id;
    std::string create_time;
    std::string device_id;
    std::string platform;
    std::string pull_url;
    std::string request_id;
    std::string cdn_type;
};

// One sample.
struct ST_ZO_STAT_VARIBLES {
    std::string real_a_kbps;
    std::string resolution;
    std::string real_p_v_fps;
    std::string real_flush_buf_num;
    std::string real_v_kbps;
    std::string real_v_fps;
    std::string print_time;
    std::string bs_content;
    std::string decode_time;
    std::string pts_diff;
    std::string display_time_diff;
};

class ZoStatistic {
public:
    using FixedFiller = std::function<bool(ST_ZO_STAT_FIXED &)>;
    using VariablesFiller = std::function<bool(ST_ZO_STAT_VARIBLES &)>;
    static constexpr int kSlots = 60;
    static constexpr int kReportTimeoutMs = 800;

    ZoStatistic(FixedFiller fixed, VariablesFiller variables);
    ~ZoStatistic();
    ZoStatistic(const ZoStatistic &) = delete;
    ZoStatistic &operator=(const ZoStatistic &) = delete;

    // A start and a stop may come from two threads at once (a stop from another
    // thread during a start): each runs whole, one after the other.
    void StartStatistic();
    void StopStatistic();

    // The report's URL and body for the current slots (the body is what the
    // endpoint receives; the indented form goes into the log).
    static std::string ReportUrl();
    std::string ReportBody(bool indented) const;

    // Sampling period of reporters made from now on; tests shorten it.
    inline static std::atomic<int64_t> defaultPeriodUs{1'000'000};

private:
    struct ThreadJoin {
        void operator()(SDL_Thread *thread) const;
    };
    static int StatisticThread(void *opaque);
    void SendStatisticData();

    // Guards statThread and the changes of stopped made by a start or a stop.
    std::mutex controlMutex;
    std::unique_ptr<SDL_Thread, ThreadJoin> statThread;
    std::unique_ptr<ZoHttp> httpClient;
    std::atomic<bool> stopped{true};
    FixedFiller fixedFiller;
    VariablesFiller variablesFiller;
    ST_ZO_STAT_FIXED fixedStat;
    std::array<ST_ZO_STAT_VARIBLES, kSlots> statSlots;
    const int64_t periodUs = defaultPeriodUs.load();
};

} // namespace movira
