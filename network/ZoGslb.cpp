#include "network/ZoGslb.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iterator>
#include <utility>

#include <json/json.h>

extern "C" {
#include <libavutil/time.h>
}

#include "MoviraConfig.h"
#include "network/ZoHttp.h"
#include "util/CosLog.h"
#include "util/LogSafeText.h"
#include "util/LogSafeUrl.h"
#include "util/SystemInfo.h"
#include "util/ThreadStart.h"

namespace movira {

namespace {

constexpr const char *kTag = "ZOGSLB";
constexpr int kRequestTimeoutMs = 2000;
constexpr int kGraceAfterFirstResultMs = 20;

int64_t MonotonicMs() { return av_gettime_relative() / 1000; }

std::string WriteJson(const Json::Value &value, const char *commentStyle, const char *indentation)
{
    Json::StreamWriterBuilder builder;
    builder["commentStyle"] = commentStyle;
    builder["indentation"] = indentation;
    return Json::writeString(builder, value);
}

// JsonCpp's reader throws past its nesting limit; that counts as a failed parse.
bool ParseJson(const std::string &text, Json::Value &root, std::string *errors)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, errors);
    } catch (const std::exception &e) {
        if (errors) *errors = e.what();
        return false;
    }
}

// The answer goes into the log whole, but never a password of its URLs, also
// one written with JSON's escapes, nor a line break or binary byte of its own.
void LogParseFailed(const std::string &errors, const std::string &content)
{
    Cos_LogPrintf("ZoGslb::GetConfInf", __LINE__, kTag, COS_LOG_ERR, "Json parse failed: %s. Content: \n%s",
                  errors.c_str(), LogSafeJsonText(content).c_str());
}

struct RuleField {
    const char *name;
    int32_t ST_ZO_GSLB_RULES::*field;
};

#define MOVIRA_RULE(name) RuleField{#name, &ST_ZO_GSLB_RULES::name}
constexpr RuleField kRuleFields[] = {
    MOVIRA_RULE(launch_delay),
    MOVIRA_RULE(buffer_time),
    MOVIRA_RULE(jitter_buffer_size),
    MOVIRA_RULE(jitter_buffer_min),
    MOVIRA_RULE(jitter_buffer_max),
    MOVIRA_RULE(jitter_buffer_up_duration),
    MOVIRA_RULE(jitter_buffer_down_duration),
    MOVIRA_RULE(jitter_buffer_up_h),
    MOVIRA_RULE(jitter_buffer_up_l),
    MOVIRA_RULE(jitter_buffer_down),
    MOVIRA_RULE(flush_buffer_size),
    MOVIRA_RULE(flush_buffer_duration_h),
    MOVIRA_RULE(flush_buffer_duration_m),
    MOVIRA_RULE(flush_buffer_duration_l),
    MOVIRA_RULE(a_buffer_time),
    MOVIRA_RULE(a_jitter_buffer_min),
    MOVIRA_RULE(a_jitter_buffer_max),
    MOVIRA_RULE(a_jitter_buffer_up_duration),
    MOVIRA_RULE(a_jitter_buffer_down_duration),
    MOVIRA_RULE(a_jitter_buffer_up_h),
    MOVIRA_RULE(a_jitter_buffer_up_l),
    MOVIRA_RULE(a_jitter_buffer_down),
    MOVIRA_RULE(a_flush_buffer_size),
    MOVIRA_RULE(a_flush_buffer_duration_h),
    MOVIRA_RULE(a_flush_buffer_duration_m),
    MOVIRA_RULE(a_flush_buffer_duration_l),
};
#undef MOVIRA_RULE
static_assert(std::size(kRuleFields) * sizeof(int32_t) == sizeof(ST_ZO_GSLB_RULES));

} // namespace

ZoGslb::ZoGslb(const std::string &playUrl) : url(playUrl) {}

ZoGslb::~ZoGslb() = default;

void ZoGslb::GetConfInf()
{
    Json::Value request(Json::objectValue);
    request["pullUrl"] = url;
    Json::Value &paras = request["sdkParas"];
    paras["device_id"] = GetMacAddress();
    paras["domainUrl"] = url;
    paras["network"] = 1;
    paras["platform"] = 3;
    paras["sdk_type"] = 1;
    paras["sdk_version"] = GetSdkVersion();
    paras["sys_version"] = GetOSVersionNumber();
    request["version"] = GetSdkVersion();
    const std::string body = WriteJson(request, "None", "");

    std::string content;
    bool overflowed = false;
    {
        ZoHttp http(std::string("http://") + MOVIRA_GSLB_HOST + "/getpullurl", kRequestTimeoutMs);
        http.AddHeader("Content-Type", "application/json;charset=utf-8");
        http.SetPostData(body);
        const int code = http.DoEasy();
        if (code != 0) Cos_LogPrintf("ZoGslb::GetConfInf", __LINE__, kTag, COS_LOG_WARN, "ZoHttp::DoEasy stCode:%d", code);
        // Whatever arrived is read, also after a failed transfer.
        content = std::move(http.body);
        overflowed = http.overflowed;
    }

    // Only the beginning of an answer over the cap was kept: never read it as if whole.
    if (overflowed) {
        LogParseFailed("answer larger than " + std::to_string(ZoHttp::kAnswerCap) + " bytes", content);
        return;
    }
    Json::Value root;
    std::string errors;
    if (!ParseJson(content, root, &errors) || !root.isObject()) {
        LogParseFailed(errors, content);
        return;
    }
    ParseAnswer(root, content);
}

void ZoGslb::ParseAnswer(const Json::Value &root, const std::string &content)
{
    // A member of the wrong type makes the whole answer unusable; no
    // conversion error leaves the client.
    try {
        // Laid out by the writer, which escapes what the strings hold.
        Cos_LogPrintf("ZoGslb::GetConfInf", __LINE__, kTag, COS_LOG_INFO, "Content: \n%s",
                      LogSafeLaidOutText(LogSafeUrl(WriteJson(root, "All", "\t"))).c_str());
        requestId = root["requestId"].asString();
        (void)root["time"].asInt64();

        std::vector<ST_MVR_PULL_URL> candidates;
        const Json::Value &pullUrls = root["pullUrls"];
        if (pullUrls.isArray() && pullUrls.size() > 0) {
            for (const Json::Value &element : pullUrls) {
                ST_MVR_PULL_URL candidate;
                candidate.url = element["url"].asString();
                candidate.cdnType = NormalizeCdnType(element["cdnType"].asString());
                candidate.resolved = element["resolved"].asBool();
                if (element.isMember("priority")) candidate.priority = element["priority"].asInt();
                if (!candidate.url.empty() && !IsPlayableCandidateUrl(candidate.url)) {
                    Cos_LogPrintf("ZoGslb::GetConfInf", __LINE__, kTag, COS_LOG_WARN,
                                  "Candidate refused, not a network URL: %s", LogSafeUrlText(candidate.url).c_str());
                    continue;
                }
                candidates.push_back(std::move(candidate));
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            results.clear();
        }
        StartChoose(candidates);
        ParseSdkParasRet(root["sdkParasRet"]);
    } catch (const std::exception &e) {
        LogParseFailed(e.what(), content);
        requestId.clear();
        std::lock_guard<std::mutex> lock(mutex);
        results.clear();
    }
}

std::optional<ST_MVR_PULL_URL> ZoGslb::BestCandidate() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (results.empty()) return std::nullopt;
    return std::prev(results.end())->second;
}

std::string ZoGslb::NormalizeCdnType(const std::string &cdnType)
{
    static const std::pair<const char *, const char *> kTypes[] = {
        {"CNC", "ws"},        {"CNC_resolved", "ws"},     {"dnion", "dnlive"},
        {"dnion_resolved", "dnlive"}, {"halvio", "halvio"}, {"yfcloud", "yfcloud"},
    };
    for (const auto &[given, stored] : kTypes)
        if (cdnType == given) return stored;
    return "unknown";
}

bool ZoGslb::IsPlayableCandidateUrl(const std::string &candidateUrl)
{
    static const char *const kSchemes[] = {"rtmp://", "rtmps://", "http://", "https://", "rtsp://", "rtsps://"};
    for (const char *scheme : kSchemes)
        if (candidateUrl.rfind(scheme, 0) == 0) return true;
    return false;
}

void ZoGslb::ParseSdkParasRet(const Json::Value &value)
{
    if (!value.isObject()) return;
    (void)value["code"].asInt();
    const Json::Value &ret = value["ret"];
    if (!ret.isObject()) return;
    (void)ret["inBlackList"].asString();
    // The rules come as a JSON text inside the answer.
    Json::Value parsed;
    if (!ParseJson(ret["rules"].asString(), parsed, nullptr) || !parsed.isObject()) return;
    ST_ZO_GSLB_RULES next;
    for (const RuleField &rule : kRuleFields) next.*rule.field = parsed[rule.name].asInt();
    rules = next;
}

void ZoGslb::StartChoose(const std::vector<ST_MVR_PULL_URL> &candidates)
{
    if (candidates.empty() || Stopped()) return;
    testStartMs = MonotonicMs();
    std::vector<std::unique_ptr<TestSpeedThread>> tests;
    tests.reserve(candidates.size());
    for (const ST_MVR_PULL_URL &candidate : candidates)
        tests.push_back(std::make_unique<TestSpeedThread>(
            candidate, [this](ST_MVR_PULL_URL result) { OnTestSpeedResult(std::move(result)); }, connector,
            stopRequested));

    // Waited for in steps, with the stop tested between them outside the lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(firstResultWaitMs);
    bool reached = false;
    bool stopped = false;
    for (;;) {
        {
            const auto step = std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(CandidateConnector::kStopPollMs), deadline - std::chrono::steady_clock::now());
            std::unique_lock<std::mutex> lock(mutex);
            reached = cond.wait_for(lock, step, [this] { return !results.empty(); });
        }
        stopped = Stopped();
        if (reached || stopped || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!reached && !stopped)
        Cos_LogPrintf("ZoGslb::StartChoose", __LINE__, kTag, COS_LOG_WARN, "Timeout is reached while no test is back.");
    else if (reached && !stopped)
        SDL_Delay(kGraceAfterFirstResultMs);
    // Every test is waited for, so every candidate that connects is scored;
    // after a stop each test gives up within one step of its connect.
    bool gaveUp = false;
    for (auto &test : tests) {
        test->Join();
        gaveUp = gaveUp || test->gaveUp;
        test.reset();
    }
    if (stopped || gaveUp)
        Cos_LogPrintf("ZoGslb::StartChoose", __LINE__, kTag, COS_LOG_INFO, "Connection tests given up: playing is stopped");
}

void ZoGslb::OnTestSpeedResult(ST_MVR_PULL_URL pullUrl)
{
    if (pullUrl.url.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    const bool wasEmpty = results.empty();
    int64_t elapsedMs = MonotonicMs() - testStartMs;
    if (elapsedMs <= 0) elapsedMs = 1;
    // In 64 bits, so that no priority can overflow.
    const double score = static_cast<double>(int64_t{pullUrl.priority} * 5000) / static_cast<double>(elapsedMs);
    results.emplace(score, std::move(pullUrl));
    if (wasEmpty) cond.notify_all();
}

ZoGslb::TestSpeedThread::TestSpeedThread(const ST_MVR_PULL_URL &candidate, std::function<void(ST_MVR_PULL_URL)> onResult,
                                         const CandidateConnector &connectorIn,
                                         const CandidateConnector::StopTest &stoppedIn)
    : pullUrl(candidate), callback(std::move(onResult)), connector(connectorIn), stopped(stoppedIn)
{
    // Named by the URL without its password: thread names are visible to every user.
    const std::string shown = LogSafeUrlText(pullUrl.url);
    unsigned long threadId = 0;
    thread = CreateThreadWithId(&TestSpeed, shown.c_str(), this, threadId);
    if (thread)
        Cos_LogPrintf("ZoGslb::TestSpeedThread::TestSpeedThread", __LINE__, kTag, COS_LOG_INFO,
                      "SDL_CreateThread() Test Speed %s OK. Thread ID %u.", shown.c_str(), static_cast<unsigned>(threadId));
    else
        Cos_LogPrintf("ZoGslb::TestSpeedThread::TestSpeedThread", __LINE__, kTag, COS_LOG_ERR,
                      "SDL_CreateThread() Test Speed %s: %s", shown.c_str(), SDL_GetError());
}

ZoGslb::TestSpeedThread::~TestSpeedThread() { Join(); }

void ZoGslb::TestSpeedThread::Join()
{
    if (thread) SDL_WaitThread(thread, nullptr);
    thread = nullptr;
}

int ZoGslb::TestSpeedThread::TestSpeed(void *self)
{
    auto *test = static_cast<TestSpeedThread *>(self);
    const std::string &candidateUrl = test->pullUrl.url;
    int result = -3;
    try {
        const std::optional<in_addr> address = test->connector.resolveFirstIPv4(GetHost(candidateUrl));
        if (!address) {
            Cos_LogPrintf("ZoGslb::TestSpeedThread::TestSpeed", __LINE__, kTag, COS_LOG_ERR,
                          "Can't get the host ip of the url %s", LogSafeUrlText(candidateUrl).c_str());
        } else if (const int error = test->connector.connect(*address, GetPort(candidateUrl), test->stopped);
                   error != 0) {
            // A test given up for a stop says nothing about the candidate.
            test->gaveUp = error == ECANCELED;
            if (!test->gaveUp)
                Cos_LogPrintf("ZoGslb::TestSpeedThread::TestSpeed", __LINE__, kTag, COS_LOG_ERR, "connect error 0x%08x",
                              static_cast<unsigned>(error));
        } else {
            result = 0;
        }
    } catch (const std::exception &e) {
        // A test that could not finish proves nothing about the candidate.
        Cos_LogPrintf("ZoGslb::TestSpeedThread::TestSpeed", __LINE__, kTag, COS_LOG_ERR, "Test rtmp exception: %s",
                      *e.what() ? e.what() : "Unknown exception");
        result = -3;
    }
    test->callback(result >= 0 ? test->pullUrl : ST_MVR_PULL_URL{});
    return result;
}

std::string ZoGslb::TestSpeedThread::GetHost(const std::string &candidateUrl)
{
    size_t start = std::string::npos;
    for (const char *prefix : {"rtmp://", "http://", "https://"}) {
        const size_t at = candidateUrl.find(prefix);
        if (at != std::string::npos) {
            start = at + std::char_traits<char>::length(prefix);
            break;
        }
    }
    // The other network schemes an answer may name, at the start only.
    for (const char *prefix : {"rtmps://", "rtsp://", "rtsps://"})
        if (start == std::string::npos && candidateUrl.rfind(prefix, 0) == 0) start = std::char_traits<char>::length(prefix);
    if (start == std::string::npos) start = 0;
    const size_t end = candidateUrl.find_first_of(":/", start);
    return candidateUrl.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

uint16_t ZoGslb::TestSpeedThread::GetPort(const std::string &candidateUrl)
{
    return candidateUrl.compare(0, 4, "rtmp") == 0 ? 1935 : 80;
}

} // namespace movira
