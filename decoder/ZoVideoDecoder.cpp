#include "decoder/ZoVideoDecoder.h"

#include <cmath>
#include <exception>
#include <iterator>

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

void ZoVideoDecoder::CollectSyncItems(const AVPacket &packet, SyncItemList *items)
{
    if (!packet.data || packet.size <= 4 || !codecContext) return;
    // Without extradata, or with Annex B parameter sets in it, the packets
    // carry start codes; otherwise 4-byte lengths (avcC).
    const bool annexB = !codecContext->extradata || codecContext->extradata_size <= 0 || codecContext->extradata[0] == 0;
    seiPayloads.clear();
    try {
        if (ExtractSeiMessages(packet.data, packet.size, seiPayloads, annexB) < 0) return;
        for (const SeiPayload &sei : seiPayloads) {
            if (sei.payloadType == kSeiTypeRawText) {
                if (items) {
                    SyncItem item;
                    item.type = kSeiTypeRawText;
                    item.content = sei.payload;
                    items->push_back(std::move(item));
                }
                // Stream content goes in as an argument, never as the format.
                Cos_LogPrintf("ZoVideoDecoder::DoFFmpegDecode", __LINE__, "sei info", COS_LOG_INFO, "sei g2 out:%s",
                              sei.payload.c_str());
            } else if (sei.payloadType == kSeiTypeUserData) {
                const std::string decoded = DecodeSyncText(sei.payload, items);
                Cos_LogPrintf("ZoVideoDecoder::DoFFmpegDecode", __LINE__, "sei info", COS_LOG_INFO, "sei g1 out:%s",
                              decoded.c_str());
            }
        }
    } catch (const std::exception &) {
        // Out of memory on hostile content: this packet's contents are lost,
        // decoding goes on.
    }
}

int32_t ZoVideoDecoder::DoFFmpegDecode(AVFrame *frame, AVSubtitle *, int32_t &gotFrame, AVPacket *packet,
                                       SyncItemList *items)
{
    gotFrame = 0;
    if (packet) {
        CollectSyncItems(*packet, &unsentSync);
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
        if (codecContext) codecContext->reordered_opaque = ++packetSeq;
        if (!unsentSync.empty()) {
            pendingSync.push_back({packetSeq, currentPacket ? currentPacket->serial : 0, std::move(unsentSync)});
            unsentSync.clear();
        }
        const int32_t sent = SendPacket(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
    }
    const int32_t ret = ReceiveFrame(frame, gotFrame);
    if (gotFrame) {
        frame->pts = frame->best_effort_timestamp;
        TakeSyncItems(frame->reordered_opaque, items);
    }
    return ret;
}

void ZoVideoDecoder::TakeSyncItems(int64_t seq, SyncItemList *items)
{
    const int32_t frameSerial = currentPacket ? currentPacket->serial : 0;
    // Packets that made no frame of their own (errors, or a codec that keeps
    // no tag) hand theirs to the next frame; the bound keeps the wait short.
    while (!pendingSync.empty() && (pendingSync.front().seq <= seq || pendingSync.size() > kMaxPendingSync)) {
        PendingSync &pending = pendingSync.front();
        // Contents of a playback generation before a seek are stale.
        if (items && pending.serial == frameSerial)
            items->insert(items->end(), std::make_move_iterator(pending.items.begin()),
                          std::make_move_iterator(pending.items.end()));
        pendingSync.pop_front();
    }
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
    // Contents of the last run went with its frames.
    pendingSync.clear();
    unsentSync.clear();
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
