#include "decoder/ZoVideoDecoder.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>

#include "util/CosLog.h"
#include "util/LogSafeText.h"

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

void ZoVideoDecoder::CollectSyncItems(const AVPacket &packet, SyncItemList &items)
{
    if (!packet.data || packet.size <= 4 || !codecContext) return;
    const bool annexB = PacketsAreAnnexB(codecContext->extradata, codecContext->extradata_size);
    seiPayloads.clear();
    try {
        if (ExtractSeiMessages(packet.data, packet.size, seiPayloads, annexB) < 0) return;
        for (const SeiPayload &sei : seiPayloads) {
            if (sei.payloadType == kSeiTypeRawText) {
                SyncItem item;
                item.type = kSeiTypeRawText;
                item.content = sei.payload;
                items.push_back(std::move(item));
                // Stream content goes in as an argument, never as the format.
                Cos_LogPrintf("ZoVideoDecoder::DoFFmpegDecode", __LINE__, "sei info", COS_LOG_INFO, "sei g2 out:%s",
                              LogSafeText(sei.payload).c_str());
            } else if (sei.payloadType == kSeiTypeUserData) {
                const std::string decoded = DecodeSyncText(sei.payload, &items);
                Cos_LogPrintf("ZoVideoDecoder::DoFFmpegDecode", __LINE__, "sei info", COS_LOG_INFO, "sei g1 out:%s",
                              LogSafeText(decoded).c_str());
            }
        }
    } catch (const std::exception &) {
        // Out of memory on hostile content: this packet's contents are lost,
        // decoding goes on.
    }
}

void ZoVideoDecoder::AddPendingSync(SyncItemList items)
{
    size_t bytes = 0;
    for (const SyncItem &item : items) bytes += sizeof item + item.id.capacity() + item.content.capacity();
    pendingSync.push_back({0, AV_NOPTS_VALUE, 0, std::move(items), bytes});
    pendingSyncBytes += bytes;
    // Packets that make no picture (SEI alone, or pictures never shown) would
    // keep theirs waiting without end.
    while (!pendingSync.empty() &&
           (pendingSync.size() > kMaxPendingSync || pendingSyncBytes > kMaxPendingSyncBytes)) {
        pendingSyncBytes -= pendingSync.front().bytes;
        pendingSync.pop_front();
    }
}

int32_t ZoVideoDecoder::DoFFmpegDecode(AVFrame *frame, AVSubtitle *, int32_t &gotFrame, AVPacket *packet,
                                       SyncItemList *items)
{
    gotFrame = 0;
    if (packet) {
        SyncItemList collected;
        CollectSyncItems(*packet, collected);
        if (!collected.empty()) AddPendingSync(std::move(collected));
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
        // The end-of-input entry makes no frame, whatever its stamp says.
        const int64_t pts = packet->data ? packet->pts : AV_NOPTS_VALUE;
        const int32_t packetSerial = currentPacket ? currentPacket->serial : 0;
        for (auto it = pendingSync.rbegin(); it != pendingSync.rend() && it->seq == 0; ++it) {
            it->seq = packetSeq;
            it->pts = pts;
            it->serial = packetSerial;
        }
        const int32_t sent = SendPacket(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
    }
    const int32_t ret = ReceiveFrame(frame, gotFrame);
    if (gotFrame) {
        const int64_t ownPts = frame->pts; // the time stamp of the frame's own packet
        frame->pts = frame->best_effort_timestamp;
        TakeSyncItems(frame->reordered_opaque, ownPts, items);
    } else if (ret == AVERROR_EOF) {
        // Drained: what is still waiting belongs to packets that made no
        // frame, and goes with the next frame of this generation.
        handOnThrough = packetSeq;
    }
    return ret;
}

int64_t ZoVideoDecoder::ReorderDepth() const
{
    if (!codecContext) return 0;
    // H.264 and HEVC may put up to 16 pictures between a picture's packet
    // and its output; the decoder's own estimate can grow later.
    const int64_t codecBound =
        codecContext->codec_id == AV_CODEC_ID_H264 || codecContext->codec_id == AV_CODEC_ID_HEVC ? 16 : 0;
    return std::max<int64_t>(codecBound, codecContext->has_b_frames);
}

void ZoVideoDecoder::TakeSyncItems(int64_t tag, int64_t pts, SyncItemList *items)
{
    if (pendingSync.empty()) return;
    const int32_t frameSerial = currentPacket ? currentPacket->serial : 0;
    const int64_t depth = ReorderDepth();
    // Which waiting contents go with this frame: its own packet's; with a
    // codec that keeps no tag, all of them. Those of a packet that can no
    // longer make a frame go along too, so that nothing is lost: the frames
    // come out in time-stamp order, so a packet stamped before this frame is
    // past; without time stamps, one further back than the codec reorders.
    // Contents of a playback generation before a seek are stale.
    auto goes = [&](const PendingSync &pending) {
        if (pending.seq == 0) return false; // its packet is not sent yet
        if (pending.serial != frameSerial) return true;
        if (tag <= 0 || pending.seq == tag || pending.seq <= handOnThrough) return true;
        if (pending.pts != AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE) return pending.pts < pts;
        return tag - pending.seq > depth;
    };
    size_t kept = 0;
    for (size_t i = 0; i < pendingSync.size(); ++i) {
        PendingSync &pending = pendingSync[i];
        if (!goes(pending)) {
            if (kept != i) pendingSync[kept] = std::move(pending);
            ++kept;
            continue;
        }
        pendingSyncBytes -= pending.bytes;
        if (items && pending.serial == frameSerial)
            items->insert(items->end(), std::make_move_iterator(pending.items.begin()),
                          std::make_move_iterator(pending.items.end()));
    }
    pendingSync.resize(kept);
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
    pendingSyncBytes = 0;
    handOnThrough = 0;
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
