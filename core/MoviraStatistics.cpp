// Movira: the statistics reporter's place in the player and the two fillers
// that give it the player's values.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include <cmath>

#include "util/CosLog.h"
#include "util/LogSafeUrl.h"
#include "util/SystemInfo.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoVideoDecoder.h"
#include "presenter/ZoVideoDisplay.h"
#include "network/ZoGslb.h"
#include "network/ZoStatistic.h"

namespace movira {

// ---------------------------------------------------------------------------
// Statistics

void Movira::CreateStatistic()
{
    statistic = MakeOwned<ZoStatistic>([this](ST_ZO_STAT_FIXED &record) { return GetStatFixed(record); },
                                       [this](ST_ZO_STAT_VARIBLES &record) { return GetStatVariables(record); });
}

void Movira::StartStatistic()
{
    if (statistic) statistic->StartStatistic();
}

void Movira::StopStatistic()
{
    if (statistic) statistic->StopStatistic();
}

bool Movira::GetStatFixed(ST_ZO_STAT_FIXED &record)
{
    if (abortRequest.load()) return false;
    record.sdk_version = GetSdkVersion();
    record.session_id = std::to_string(NowMs());
    record.create_time = std::to_string(preparedMs.load());
    record.device_id = GetMacAddress();
    // Only 64-bit builds exist of this library.
    record.platform = GetOSVersionName() + " x64";
    // The report travels in clear: a password in the URL never goes with it.
    record.pull_url = LogSafeUrl(url);
    record.request_id = gslb ? gslb->requestId : std::string();
    record.cdn_type = cdnType;
    return true;
}

bool Movira::GetStatVariables(ST_ZO_STAT_VARIBLES &record)
{
    return SampleStatVariables(record, [this] { return NowMs(); });
}

bool Movira::SampleStatVariables(ST_ZO_STAT_VARIBLES &record, const std::function<int64_t()> &now)
{
    if (abortRequest.load()) return false;
    int32_t audioKbps = 0, videoKbps = 0, videoPacketRate = 0;
    int32_t decodeInterval = 0, ptsStep = 0, displayInterval = 0;
    int32_t width = 0, height = 0, shown = 0;

    if (reader) {
        const int64_t t = now();
        const int64_t elapsed = t - reader->statWindowStartMs.load();
        const uint64_t audioBytes = reader->audioBytes.exchange(0);
        const uint64_t videoBytes = reader->videoBytes.exchange(0);
        const uint64_t videoPackets = reader->videoPackets.exchange(0);
        if (elapsed > 0) {
            audioKbps = static_cast<int32_t>(static_cast<int64_t>(audioBytes * 8) / elapsed);
            videoKbps = static_cast<int32_t>(static_cast<int64_t>(videoBytes * 8) / elapsed);
            videoPacketRate = static_cast<int32_t>(std::lround(static_cast<double>(videoPackets) * 1000.0 / elapsed));
        }
        reader->statWindowStartMs = t;
    }

    if (videoDecoder) {
        const int64_t t = now();
        const int64_t windowStart = videoDecoder->lastStatTimeMs.load();
        if (windowStart != 0 && videoDecoder->frameCount.load() != 0) {
            const uint32_t frames = videoDecoder->frameCount.exchange(0);
            const int32_t ptsSum = videoDecoder->ptsDeltaSumMs.exchange(0);
            if (frames != 0) {
                decodeInterval = static_cast<int32_t>((t - windowStart) / frames);
                ptsStep = static_cast<int32_t>(ptsSum / static_cast<int64_t>(frames));
            }
        }
        videoDecoder->lastStatTimeMs = t;
    }

    if (videoDisplay) {
        const int64_t t = now();
        width = videoDisplay->LastWidth();
        height = videoDisplay->LastHeight();
        const ZoVideoDisplay::ShownFrames taken = videoDisplay->TakeShownFrames(t);
        shown = taken.count;
        if (shown != 0) displayInterval = static_cast<int32_t>((t - taken.sinceMs) / shown);
    }

    record.real_a_kbps = std::to_string(audioKbps);
    record.resolution = std::to_string(width) + "x" + std::to_string(height);
    record.real_p_v_fps = std::to_string(shown);
    record.real_flush_buf_num = "0";
    record.real_v_kbps = std::to_string(videoKbps);
    record.real_v_fps = std::to_string(videoPacketRate);
    record.print_time = std::to_string(now());
    record.bs_content = std::to_string((audioKbps == 0 ? 1 : 0) + (videoKbps == 0 ? 2 : 0));
    record.decode_time = std::to_string(decodeInterval);
    record.pts_diff = std::to_string(ptsStep);
    record.display_time_diff = std::to_string(displayInterval);
    return true;
}

} // namespace movira
