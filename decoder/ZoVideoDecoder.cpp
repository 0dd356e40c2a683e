#include "decoder/ZoVideoDecoder.h"

#include <cmath>

#include "util/CosLog.h"

namespace movira {

namespace {
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
} // namespace

ZoVideoDecoder::ZoVideoDecoder(std::shared_ptr<AVFormatContext> formatContextIn, int32_t streamIndexIn,
                               std::shared_ptr<SDL_cond> continueReadCondIn, std::shared_ptr<ZoSerial> serialIn,
                               std::shared_ptr<ZoPacketAccesses> packetAccessesIn, bool lowDelayIn)
    : ZoDecoder(std::move(formatContextIn), streamIndexIn, std::move(continueReadCondIn), std::move(serialIn),
                std::move(packetAccessesIn), lowDelayIn)
{
    if (!valid) return;
    frameQueue = std::make_shared<ZoFrameQueue>(kFrameQueueSize, true);
    if (!frameQueue->initialized) {
        Cos_LogPrintf("ZoVideoDecoder::ZoVideoDecoder", __LINE__, "ZODECODER", COS_LOG_ERR, "Frame queue create error");
        valid = false;
    }
}

// The thread runs this class's code: it must end before this part goes.
ZoVideoDecoder::~ZoVideoDecoder() { StopDecode(); }

void ZoVideoDecoder::CollectSyncItems(const AVPacket &, SyncItemList *)
{
    // SEI sync-content extraction plugs in here.
}

int32_t ZoVideoDecoder::DoFFmpegDecode(AVFrame *frame, AVSubtitle *, int32_t &gotFrame, AVPacket *packet,
                                       SyncItemList *items)
{
    gotFrame = 0;
    if (packet) {
        CollectSyncItems(*packet, items);
        // The end-of-input entry carries no flag either, but it must still
        // start the drain, or the codec's last frames are lost.
        if (dropNonKeyAfterFlush && packet->data) {
            if (packet->flags == 0) {
                Cos_LogPrintf("ZoVideoDecoder::DoFFmpegDecode", __LINE__, "ZODECODER", COS_LOG_INFO,
                              "live drop none key frame after flush, pts = %lld", static_cast<long long>(packet->pts));
                return AVERROR(EAGAIN);
            }
            dropNonKeyAfterFlush = false;
        }
        const int32_t sent = SendPacket(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
    }
    const int32_t ret = ReceiveFrame(frame, gotFrame);
    if (gotFrame) frame->pts = frame->best_effort_timestamp;
    return ret;
}

void ZoVideoDecoder::CountFrame(double pts)
{
    // A frame without a time stamp has no step; it counts in neither sum.
    if (!std::isfinite(pts) || std::fabs(pts) >= 9.0e15) return;
    const int64_t ms = static_cast<int64_t>(pts * 1000.0);
    // The decoder's first frame has no step either: counting it would add its
    // whole time stamp to the sum.
    if (lastStatTimeMs.load() != 0 && haveLastPts) {
        frameCount.fetch_add(1);
        const uint32_t step = static_cast<uint32_t>(ms) - static_cast<uint32_t>(lastPtsMs);
        ptsDeltaSumMs.fetch_add(static_cast<int32_t>(step));
    }
    lastPtsMs = ms;
    haveLastPts = true;
}

int32_t ZoVideoDecoder::DecodeThreadFunc()
{
    std::unique_ptr<AVFrame, FrameDeleter> work(av_frame_alloc());
    if (!work || !frameQueue) return 0;
    const AVRational tb = stream->time_base;
    const AVRational frameRate = av_guess_frame_rate(formatContext.get(), stream, nullptr);
    if (stopped) return 0;
    for (;;) {
        auto record = std::make_shared<ZoFrame>();
        if (!record->frame) return 0;
        const int32_t r = DecodeFrame(work.get(), nullptr, &record->syncItems);
        if (r < 0) return 0;
        if (r > 0) {
            work->sample_aspect_ratio = av_guess_sample_aspect_ratio(formatContext.get(), stream, work.get());
            if (frameQueue->WaitWritable() < 0) return 0;
            record->duration = frameRate.num && frameRate.den
                                   ? static_cast<double>(frameRate.den) / static_cast<double>(frameRate.num)
                                   : 0;
            record->pts = work->pts == AV_NOPTS_VALUE
                              ? NAN
                              : static_cast<double>(tb.num) / static_cast<double>(tb.den) * static_cast<double>(work->pts);
            record->pos = work->pkt_pos;
            record->serial = currentPacket->serial;
            av_frame_move_ref(record->frame, work.get());
            // Dropped when a stop aborted the queue since the wait.
            if (frameQueue->PushUnlessAborted(record) < 0) return 0;
            CountFrame(record->pts);
        }
        if (stopped) return 0;
    }
}

} // namespace movira
