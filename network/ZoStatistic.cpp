/*
 * Samples playback values on a thread of its own and posts them as JSON, one report for each full
 * round of slots. StartStatistic creates the thread; StopStatistic or the destructor raises the
 * stopped flag and waits for the loop to notice it. During a run the thread fills the fixed record
 * once, then the slots in turn, and sends through an HTTP client that exists only for that run.
 * The two field tables decide which members reach the report and under which keys.
 */
#include "network/ZoStatistic.h"

#include <json/json.h>

extern "C" {
#include <libavutil/time.h>
}

#include "MoviraConfig.h"
#include "network/ZoHttp.h"
#include "util/CosLog.h"
#include "util/ThreadStart.h"

namespace movira {

namespace {

constexpr const char *kTag = "ZOSTATISTIC";

// The sampled fields, in record order, with their JSON keys.
struct SampledField {
    const char *key;
    std::string ST_ZO_STAT_VARIBLES::*field;
};
constexpr SampledField kSampledFields[] = {
    {"real_a_kbps", &ST_ZO_STAT_VARIBLES::real_a_kbps},
    {"resolution", &ST_ZO_STAT_VARIBLES::resolution},
    {"real_p_v_fps", &ST_ZO_STAT_VARIBLES::real_p_v_fps},
    {"real_flush_buf_num", &ST_ZO_STAT_VARIBLES::real_flush_buf_num},
    {"real_v_kbps", &ST_ZO_STAT_VARIBLES::real_v_kbps},
    {"real_v_fps", &ST_ZO_STAT_VARIBLES::real_v_fps},
    {"print_time", &ST_ZO_STAT_VARIBLES::print_time},
    {"bs_content", &ST_ZO_STAT_VARIBLES::bs_content},
    {"decode_time", &ST_ZO_STAT_VARIBLES::decode_time},
    {"pts_diff", &ST_ZO_STAT_VARIBLES::pts_diff},
    {"display_time_diff", &ST_ZO_STAT_VARIBLES::display_time_diff},
};

struct FixedField {
    const char *key;
    std::string ST_ZO_STAT_FIXED::*field;
};
constexpr FixedField kFixedFields[] = {
    {"sdk_version", &ST_ZO_STAT_FIXED::sdk_version}, {"session_id", &ST_ZO_STAT_FIXED::session_id},
    {"create_time", &ST_ZO_STAT_FIXED::create_time}, {"device_id", &ST_ZO_STAT_FIXED::device_id},
    {"platform", &ST_ZO_STAT_FIXED::platform},       {"pull_url", &ST_ZO_STAT_FIXED::pull_url},
    {"request_id", &ST_ZO_STAT_FIXED::request_id},   {"cdn_type", &ST_ZO_STAT_FIXED::cdn_type},
};

} // namespace

// Runs as the deleter of statThread, so resetting that pointer waits for the thread to finish.
void ZoStatistic::ThreadJoin::operator()(SDL_Thread *thread) const
{
    if (thread) SDL_WaitThread(thread, nullptr);
}

ZoStatistic::ZoStatistic(FixedFiller fixed, VariablesFiller variables)
    : fixedFiller(std::move(fixed)), variablesFiller(std::move(variables))
{
}

ZoStatistic::~ZoStatistic()
{
    // A running thread samples through this object: end it before anything goes.
    std::lock_guard<std::mutex> control(controlMutex);
    // Must come before the reset, whose wait ends only once the loop has seen the flag.
    stopped = true;
    statThread.reset();
}

std::string ZoStatistic::ReportUrl()
{
    return std::string("http://") + MOVIRA_STAT_HOST + "/sdkstats/report/type=4?version=1";
}

void ZoStatistic::StartStatistic()
{
    std::lock_guard<std::mutex> control(controlMutex);
    // A second start during a run does nothing. Without this return it would create another thread
    // on the same slots and then wait endlessly for the first, which nobody told to stop.
    if (!stopped.load()) return;
    // Cleared before the thread exists, because the loop tests it first and would otherwise end at
    // once.
    stopped = false;
    unsigned long threadId = 0;
    statThread.reset(CreateThreadWithId(&ZoStatistic::StatisticThread, "Statistic", this, threadId));
    if (!statThread) {
        Cos_LogPrintf("ZoStatistic::StartStatistic", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateThread() Statistic: %s",
                      SDL_GetError());
        return;
    }
    Cos_LogPrintf("ZoStatistic::StartStatistic", __LINE__, kTag, COS_LOG_INFO,
                  "SDL_CreateThread() Statistic OK. Thread ID %u.", static_cast<unsigned>(threadId));
}

void ZoStatistic::StopStatistic()
{
    // The thread takes no lock of this object: waiting for it under the lock is safe.
    std::lock_guard<std::mutex> control(controlMutex);
    if (stopped.load()) return;
    stopped = true;
    statThread.reset();
}

int ZoStatistic::StatisticThread(void *opaque)
{
    auto *self = static_cast<ZoStatistic *>(opaque);
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);

    self->httpClient = std::make_unique<ZoHttp>(ReportUrl(), kReportTimeoutMs);
    self->httpClient->AddHeader("Content-Type", "application/json");
    self->httpClient->AddHeader("Postman-Token", MOVIRA_STAT_TOKEN);

    if (self->fixedFiller) self->fixedFiller(self->fixedStat);

    int index = 0;
    while (!self->stopped.load()) {
        const int64_t t0 = av_gettime_relative();
        // A fresh sample each round: a field the filler leaves alone is reported empty, not with
        // the value from 60 rounds ago.
        ST_ZO_STAT_VARIBLES sample;
        if (self->variablesFiller) self->variablesFiller(sample);
        self->statSlots[index] = std::move(sample);
        // Each run begins at slot 0, so here slots 0 to 59 hold this run's samples, oldest first.
        // A run stopped before its 60th sample sends nothing.
        if (index == kSlots - 1) self->SendStatisticData();
        index = index == kSlots - 1 ? 0 : index + 1;
        // The time spent sampling and sending is taken off the sleep: 200000 us of work in a
        // 1000000 us period leaves 800000. After an overrun the next round starts immediately.
        const int64_t wait = t0 + self->periodUs - av_gettime_relative();
        if (wait > 0) av_usleep(static_cast<unsigned>(wait));
    }

    self->httpClient.reset();
    return 0;
}

std::string ZoStatistic::ReportBody(bool indented) const
{
    Json::Value report(Json::objectValue);
    for (const FixedField &f : kFixedFields) report[f.key] = fixedStat.*f.field;
    for (const SampledField &f : kSampledFields) {
        std::string joined;
        for (int i = 0; i < kSlots; ++i) {
            // Empty values keep their commas, so position i means the same sample in every sampled
            // field.
            if (i > 0) joined += ',';
            joined += statSlots[i].*f.field;
        }
        report[f.key] = joined;
    }
    Json::StreamWriterBuilder builder;
    if (!indented) {
        builder["commentStyle"] = "None";
        builder["indentation"] = "";
    }
    return Json::writeString(builder, report);
}

void ZoStatistic::SendStatisticData()
{
    if (!httpClient) return;
    const std::string indented = ReportBody(true);
    // SetPostData keeps only a pointer, so this string has to outlive DoEasy.
    const std::string body = ReportBody(false);
    httpClient->SetPostData(body);
    const int result = httpClient->DoEasy();
    const std::string outcome = result == 0 ? "Send OK" : "Send error CURLcode " + std::to_string(result);
    Cos_LogPrintf("ZoStatistic::SendStatisticData", __LINE__, kTag, COS_LOG_INFO, "%s: \n%s", outcome.c_str(),
                  indented.c_str());
}

} // namespace movira
