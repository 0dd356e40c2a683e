// Movira: buffering detection and the live catch-up strategies.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include "util/CosLog.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoVideoDecoder.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"

namespace movira {

// ---------------------------------------------------------------------------
// Buffering detection and live catch-up

bool Movira::CatchesUpLive() const
{
    // Read once, so that all three comparisons judge the same value even if another thread changes
    // the strategy meanwhile.
    const int strategy = bufferStrategy.load();
    return strategy == MVR_BUFFER_LIVE_DROP || strategy == MVR_BUFFER_LIVE_STABLE_DROP ||
           strategy == MVR_BUFFER_LIVE_SPEEDUP;
}

// Takes one snapshot of the queues, the input and the strategy, binds the three actions to this
// player's components and leaves every decision to RunBufferCheck, which therefore runs without
// any component.
void Movira::AdjustPktQueue()
{
    BufferCheckInput in;
    in.hasVideo = videoStream.index >= 0;
    in.hasAudio = audioStream.index >= 0;
    if (packetAccesses) {
        if (in.hasVideo) in.videoMs = packetAccesses->getCachedDurationMs(videoStream.index, true);
        if (in.hasAudio) in.audioMs = packetAccesses->getCachedDurationMs(audioStream.index, false);
    }
    // The local shared pointer keeps the context alive while its format name is read.
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    in.hls = ic && ic->iformat && ic->iformat->name && strstr(ic->iformat->name, "hls");
    in.vexa = IsVexaUrl();
    in.strategy = bufferStrategy.load();
    in.inputEnded = reader && reader->eof.load();

    BufferCheckActions act;
    act.post = [this](int what) { Post(what); };
    act.flush = [this](int ms) {
        // A component that could not be made is absent although its stream index was kept.
        if (videoStream.index >= 0 && videoDecoder) videoDecoder->dropNonKeyAfterFlush = true;
        if (reader) reader->Flush(ms);
    };
    // With an audio stream the video display is never asked, even when the audio renderer is
    // absent.
    act.setSpeed = [this](int percent) {
        if (audioStream.index >= 0) {
            if (audioRender) audioRender->SetPlaybackSpeed(percent);
        } else if (videoDisplay) {
            videoDisplay->SetPlaybackSpeed(percent);
        }
    };
    RunBufferCheck(in, act);
}

// Detects buffering for every strategy, then goes on to catch-up for the three live ones. It keeps
// its counts in the player between calls, so thresholds are measured in checks, not in time.
void Movira::RunBufferCheck(const BufferCheckInput &in, const BufferCheckActions &act)
{
    // Shared by all players in the process. The exchange loop hands each value to one caller, so
    // one call in 21 logs.
    static std::atomic<int> durationLineCounter{0};
    const int A = in.audioMs, V = in.videoMs;
    int c = durationLineCounter.load();
    while (!durationLineCounter.compare_exchange_weak(c, c == 20 ? 0 : c + 1)) {
    }
    if (c == 20) Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d", A, V);

    // Once the input is read to its end the queues report no span (their last
    // entry is the end marker), yet nothing is missing: that is no buffering.
    const bool empty = !in.inputEnded && (in.hasAudio || in.hasVideo) && (!in.hasAudio || A == 0) && (!in.hasVideo || V == 0);
    if (empty) {
        // Three empty checks in a row are needed; one non-empty check starts the count again. The
        // buffering flag is only read here, so the start is posted again after three more checks
        // while it stays unset.
        if (++emptyChecks >= 3) {
            if (!buffering.load()) act.post(MVR_MSG_BUFFERING_START);
            emptyChecks = 0;
        }
    } else {
        if (buffering.load()) act.post(MVR_MSG_BUFFERING_END);
        emptyChecks = 0;
    }

    const int d = in.hasAudio ? A : V;
    // T is the queued duration that triggers catching up, D the one to come back to, both in
    // milliseconds.
    int T = 0, D = 0;
    switch (in.strategy) {
    case MVR_BUFFER_LIVE_DROP:
        T = in.hls ? 10000 : 3000;
        D = in.hls ? 5000 : 1000;
        break;
    case MVR_BUFFER_LIVE_STABLE_DROP:
        T = in.hls ? 10000 : 5000;
        D = T;
        break;
    case MVR_BUFFER_LIVE_SPEEDUP:
        if (in.hls) {
            T = 10000;
            D = 7000;
        } else if (in.vexa) {
            T = 50;
            D = 0;
        } else {
            T = 1500;
            D = 1000;
        }
        break;
    default: return;
    }

    if (in.strategy == MVR_BUFFER_LIVE_DROP || in.strategy == MVR_BUFFER_LIVE_STABLE_DROP) {
        if (d < T) {
            sampleCount = 0;
            return;
        }
        // sampleCount is 0 to 5 on entry, since it returns to 0 on reaching 6; the write stays
        // inside the array.
        samples[sampleCount++] = static_cast<float>(d) / 1000.0f;
        if (sampleCount < 6) return;
        sampleCount = 0;
        if (in.strategy == MVR_BUFFER_LIVE_STABLE_DROP && !(GetVariance(samples) < 0.5f)) return;
        // For a non-HLS live drop, six checks at or above 3000 ending with d = 4200 flush 4200 -
        // 1000 = 3200.
        act.flush(d - D);
        return;
    }

    // Speed-up
    if (d >= T && speedPercent.load() == 100) {
        samples[sampleCount++] = static_cast<float>(d) / 1000.0f;
        if (sampleCount == 6) {
            sampleCount = 0;
            if (GetVariance(samples) < 0.5f) {
                speedPercent = 120;
                act.setSpeed(120);
                Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d,playback speed is %f.",
                              A, V, static_cast<double>(static_cast<float>(speedPercent.load()) / 100.0f));
            }
        }
    } else {
        sampleCount = 0;
    }
    // Between D and T the speed is kept, which prevents flapping: with 1500 and 1000, playback
    // raised to 120 stays there at 1200 and returns to 100 at 1000.
    if (d <= D && speedPercent.load() != 100) {
        speedPercent = 100;
        act.setSpeed(100);
        Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d,playback speed is %f", A, V,
                      static_cast<double>(static_cast<float>(speedPercent.load()) / 100.0f));
    }
}

// Returns the square root of the mean squared deviation, so the 0.5 limit is in seconds like the
// samples: 5, 5, 5, 6, 6, 6 gives exactly 0.5 and does not pass as steady.
float Movira::GetVariance(const float (&s)[6])
{
    float mean = (0.0f + s[0] + s[1] + s[2] + s[3] + s[4] + s[5]) / 6.0f;
    float sum = 0.0f;
    for (float v : s) sum += (v - mean) * (v - mean);
    float result = sqrtf(sum / 6.0f);
    Cos_LogPrintf("Movira::GetVariance", __LINE__, TAG, COS_LOG_INFO, "duration [%f,%f,%f,%f,%f,%f],var %f", s[0], s[1], s[2], s[3], s[4],
                  s[5], static_cast<double>(result));
    return result;
}

} // namespace movira
