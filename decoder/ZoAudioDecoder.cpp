/*
 * Turns audio packets into frames stamped in seconds and queues them for the presenter. The thread
 * loop takes frames from the base class's DecodeFrame, which calls back into the codec step here;
 * that step rewrites a frame's stamp in units of one sample, and the loop divides it by the sample
 * rate. nextPts and nextPtsTb carry the expected stamp from one frame to the next, and a flush
 * entry resets them to the start values that Init may have set.
 */
#include "decoder/ZoAudioDecoder.h"

#include <cmath>

#include "util/CosLog.h"

namespace movira {

ZoAudioDecoder::ZoAudioDecoder(std::shared_ptr<AVFormatContext> formatContextIn, int32_t streamIndexIn,
                               std::shared_ptr<SDL_cond> continueReadCondIn, std::shared_ptr<ZoSerial> serialIn,
                               std::shared_ptr<ZoPacketAccesses> packetAccessesIn)
    : ZoDecoder(std::move(formatContextIn), streamIndexIn, std::move(continueReadCondIn), std::move(serialIn),
                std::move(packetAccessesIn), false)
{
    if (!valid) return;
    frameQueue = std::make_shared<ZoFrameQueue>(kFrameQueueSize, true);
    if (!frameQueue->initialized) {
        Cos_LogPrintf("ZoAudioDecoder::ZoAudioDecoder", __LINE__, "ZODECODER", COS_LOG_ERR, "Frame queue create error");
        valid = false;
    }
}

// The thread runs this class's code: it must end before this part goes.
ZoAudioDecoder::~ZoAudioDecoder() { StopDecode(); }

int32_t ZoAudioDecoder::Init()
{
    const int32_t ret = ZoDecoder::Init();
    if (ret < 0) return ret;
    // Inputs that cannot seek by byte or search restart the prediction at the
    // stream's start after every flush.
    const AVInputFormat *format = formatContext->iformat;
    if (format && (format->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) && !format->read_seek) {
        startPts = stream->start_time;
        startPtsTb = stream->time_base;
    }
    return ret;
}

int32_t ZoAudioDecoder::DoFFmpegDecode(AVFrame *frame, AVSubtitle *, int32_t &gotFrame, AVPacket *packet,
                                       SyncItemList *)
{
    gotFrame = 0;
    if (packet) {
        const int32_t sent = SendPacket(packet);
        // EAGAIN means that the codec is full, not that the packet is bad: a frame is still taken
        // out below, which makes the room DecodeFrame needs to send the packet again.
        if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
    }
    const int32_t ret = ReceiveFrame(frame, gotFrame);
    if (gotFrame) {
        const AVRational tb{1, frame->sample_rate};
        if (frame->pts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(frame->pts, codecContext->pkt_timebase, tb);
        else if (nextPts != AV_NOPTS_VALUE)
            frame->pts = av_rescale_q(nextPts, nextPtsTb, tb);
        if (frame->pts != AV_NOPTS_VALUE) {
            // The next unstamped frame is expected where this one ends: a frame at 48000 with 1024
            // samples predicts 49024.
            nextPts = frame->pts + frame->nb_samples;
            nextPtsTb = tb;
        }
    }
    return ret;
}

int32_t ZoAudioDecoder::DecodeThreadFunc()
{
    if (stopped || !frameQueue) return 0;
    for (;;) {
        auto record = std::make_shared<ZoFrame>();
        if (!record->frame) return 0;
        const int32_t r = DecodeFrame(record->frame, nullptr, nullptr);
        if (r < 0) return 0;
        // On 0 the generation is drained and there is no frame to queue; the loop goes back for
        // further packets.
        if (r > 0) {
            if (frameQueue->WaitWritable() < 0) return 0;
            const AVFrame *f = record->frame;
            // A stamp of 72000 at 48000 Hz becomes 1.5 seconds; NAN keeps an unstamped frame apart
            // from one at 0.
            record->pts = f->pts == AV_NOPTS_VALUE ? NAN : (1.0 / static_cast<double>(f->sample_rate)) * static_cast<double>(f->pts);
            record->pos = f->pkt_pos;
            record->serial = currentPacket->serial;
            record->duration = static_cast<double>(f->nb_samples) / static_cast<double>(f->sample_rate);
            // Dropped when a stop aborted the queue since the wait.
            if (frameQueue->PushUnlessAborted(record) < 0) return 0;
        }
        if (stopped) return 0;
    }
}

} // namespace movira
