#pragma once
// The scheduling client: asks the service's scheduling endpoint where to pull
// a stream from, races a TCP connection to every candidate it names, and keeps
// every candidate that connected, scored by priority against connection time.
// One client per preparation, run on the player thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SDL2/SDL.h>

#include "network/CandidateConnector.h"

namespace Json {
class Value;
}

namespace movira {

// One candidate pull URL of the answer.
struct ST_MVR_PULL_URL {
    std::string url;
    std::string cdnType;
    bool resolved = false;
    int32_t priority = 10;
};

// The play rules of the answer; kept, read by nobody else.
struct ST_ZO_GSLB_RULES {
    int32_t launch_delay = 0;
    int32_t buffer_time = 0;
    int32_t jitter_buffer_size = 0;
    int32_t jitter_buffer_min = 0;
    int32_t jitter_buffer_max = 0;
    int32_t jitter_buffer_up_duration = 0;
    int32_t jitter_buffer_down_duration = 0;
    int32_t jitter_buffer_up_h = 0;
    int32_t jitter_buffer_up_l = 0;
    int32_t jitter_buffer_down = 0;
    int32_t flush_buffer_size = 0;
    int32_t flush_buffer_duration_h = 0;
    int32_t flush_buffer_duration_m = 0;
    int32_t flush_buffer_duration_l = 0;
    int32_t a_buffer_time = 0;
    int32_t a_jitter_buffer_min = 0;
    int32_t a_jitter_buffer_max = 0;
    int32_t a_jitter_buffer_up_duration = 0;
    int32_t a_jitter_buffer_down_duration = 0;
    int32_t a_jitter_buffer_up_h = 0;
    int32_t a_jitter_buffer_up_l = 0;
    int32_t a_jitter_buffer_down = 0;
    int32_t a_flush_buffer_size = 0;
    int32_t a_flush_buffer_duration_h = 0;
    int32_t a_flush_buffer_duration_m = 0;
    int32_t a_flush_buffer_duration_l = 0;

    bool operator==(const ST_ZO_GSLB_RULES &) const = default;
};

class ZoGslb {
public:
    explicit ZoGslb(const std::string &playUrl);
    ~ZoGslb();
    ZoGslb(const ZoGslb &) = delete;
    ZoGslb &operator=(const ZoGslb &) = delete;

    // The request, the answer, the connection tests and the rules, on the
    // calling thread; returns when every test has ended, or, once
    // stopRequested holds, when every test has given up (within a second).
    void GetConfInf();
    // The best-scored candidate (the last entry of results), if any.
    std::optional<ST_MVR_PULL_URL> BestCandidate() const;

    static std::string NormalizeCdnType(const std::string &cdnType);
    // Only URLs of the network protocols the player streams from may be
    // played from an answer (it comes unauthenticated over plain HTTP).
    static bool IsPlayableCandidateUrl(const std::string &url);
    void ParseSdkParasRet(const Json::Value &value);

    // The connection tests of a candidate list (answer order); none start once
    // stopRequested holds.
    void StartChoose(const std::vector<ST_MVR_PULL_URL> &candidates);
    // A test's report, on its thread; an empty URL is a failed test.
    void OnTestSpeedResult(ST_MVR_PULL_URL pullUrl);

    // One candidate under test, on a thread of its own named by the URL
    // (its password masked).
    class TestSpeedThread {
    public:
        TestSpeedThread(const ST_MVR_PULL_URL &candidate, std::function<void(ST_MVR_PULL_URL)> onResult,
                        const CandidateConnector &connector, const CandidateConnector::StopTest &stopped);
        ~TestSpeedThread(); // waits for the test to end
        void Join();        // waits for the test to end
        TestSpeedThread(const TestSpeedThread &) = delete;
        TestSpeedThread &operator=(const TestSpeedThread &) = delete;

        // 0 reached, -3 not resolved, not connected or failed otherwise.
        static int TestSpeed(void *self);
        static std::string GetHost(const std::string &url);
        static uint16_t GetPort(const std::string &url);

        ST_MVR_PULL_URL pullUrl;
        SDL_Thread *thread = nullptr;
        std::function<void(ST_MVR_PULL_URL)> callback;
        const CandidateConnector &connector;
        const CandidateConnector::StopTest &stopped;
        bool gaveUp = false; // the test ended for a stop; read after the thread ended
    };

    std::condition_variable cond; // the first scored candidate entered results
    mutable std::mutex mutex;     // guards results
    int64_t testStartMs = 0;
    std::string url;
    std::string requestId;
    ST_ZO_GSLB_RULES rules;
    std::multimap<double, ST_MVR_PULL_URL> results;

    // Set by the player before GetConfInf: true once it is stopped or shut
    // down (read on the test threads; it must be safe to call from any thread).
    CandidateConnector::StopTest stopRequested;

    // Seams: how candidates are reached, and how long StartChoose waits for
    // the first result.
    CandidateConnector connector = CandidateConnector::System();
    int firstResultWaitMs = 5000;

private:
    bool Stopped() const { return stopRequested && stopRequested(); }
    void ParseAnswer(const Json::Value &root, const std::string &content);
};

} // namespace movira
