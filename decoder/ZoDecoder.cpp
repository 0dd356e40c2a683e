/*
 * Moves the packets of one stream through an FFmpeg codec and hands the frames to a derived
 * class's thread loop. StartDecode runs that loop, which calls DecodeFrame; this calls the derived
 * DoFFmpegDecode, which in turn uses SendPacket and ReceiveFrame. A packet's serial is compared
 * with the shared one, so that packets of an earlier generation are dropped. codecFull and
 * packetPending carry a refused packet over to a later round. Init has to open the codec before
 * decoding starts, and the thread has to end before the codec is freed.
 */
#include "decoder/ZoDecoder.h"

#include "util/CosLog.h"
#include "util/ThreadStart.h"

namespace movira {

namespace {
constexpr const char *kTag = "ZODECODER";

// Frees the options on every way out of Init; av_dict_free accepts a null dictionary.
struct OptionsHolder {
    OptionsHolder() = default;
    ~OptionsHolder() { av_dict_free(&dict); }
    OptionsHolder(const OptionsHolder &) = delete;
    OptionsHolder &operator=(const OptionsHolder &) = delete;
    AVDictionary *dict = nullptr;
};
} // namespace

ZoDecoder::ZoDecoder(std::shared_ptr<AVFormatContext> formatContextIn, int32_t streamIndexIn,
                     std::shared_ptr<SDL_cond> continueReadCondIn, std::shared_ptr<ZoSerial> serialIn,
                     std::shared_ptr<ZoPacketAccesses> packetAccessesIn, bool lowDelayIn)
    : formatContext(std::move(formatContextIn)), continueReadCond(std::move(continueReadCondIn)),
      serial(std::move(serialIn)), packetAccesses(std::move(packetAccessesIn)), streamIndex(streamIndexIn),
      lowDelay(lowDelayIn)
{
    if (!formatContext || streamIndex < 0 || streamIndex >= static_cast<int32_t>(formatContext->nb_streams) ||
        !continueReadCond || !serial) {
        Cos_LogPrintf("ZoDecoder::ZoDecoder", __LINE__, kTag, COS_LOG_ERR, "Param error");
        return;
    }
    stream = formatContext->streams[streamIndex];
    if (!stream) {
        Cos_LogPrintf("ZoDecoder::ZoDecoder", __LINE__, kTag, COS_LOG_ERR, "Stream %d not found", streamIndex);
        return;
    }
    currentPacket = std::make_shared<ZoPacket>();
    // -1 stands for no packet taken yet: while the shared serial differs, DecodeFrame skips the
    // codec and fetches a packet first.
    currentPacket->serial = -1;
    pktTemp = &currentPacket->pkt;
    valid = true;
}

ZoDecoder::~ZoDecoder()
{
    // Virtual dispatch no longer reaches a derived class here; when a derived destructor has
    // already stopped the thread, this call returns at once.
    StopDecode();
    streamIndex = -1;
    stream = nullptr;
    avcodec_free_context(&codecContext);
}

int32_t ZoDecoder::Init()
{
    if (!stream) return AVERROR(EINVAL);
    avcodec_free_context(&codecContext);
    OptionsHolder options;
    // Leaves codecContext null after a failure, which SendPacket and ReceiveFrame answer with
    // EINVAL.
    auto fail = [this](int32_t code) {
        avcodec_free_context(&codecContext);
        return code;
    };

    codecContext = avcodec_alloc_context3(nullptr);
    if (!codecContext) {
        Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_ERR, "avcodec_alloc_context3 error");
        return AVERROR(ENOMEM);
    }
    Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_INFO, "avcodec_alloc_context3 OK");

    int32_t ret = avcodec_parameters_to_context(codecContext, stream->codecpar);
    if (ret < 0) {
        Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_ERR, "avcodec_parameters_to_context error");
        return fail(ret);
    }
    Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_INFO, "avcodec_parameters_to_context OK");
    codecContext->pkt_timebase = stream->time_base;

    const AVCodec *codec = FindBestDecoder();
    if (!codec) return fail(AVERROR(EINVAL));
    Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_INFO, "avcodec_find_decoder OK, codec name: %s",
                  codec->name);
    codecContext->codec_id = codec->id;

    // Frames are always reference-counted now and the edge-emulation flag is
    // gone: only the thread count is asked for.
    if (!av_dict_get(options.dict, "threads", nullptr, 0)) av_dict_set(&options.dict, "threads", "auto", 0);
    if (lowDelay) codecContext->flags |= AV_CODEC_FLAG_LOW_DELAY;

    ret = avcodec_open2(codecContext, codec, &options.dict);
    if (ret < 0) {
        Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_ERR, "avcodec_open2 error");
        return fail(ret);
    }
    Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_INFO, "avcodec_open2 OK");

    // avcodec_open2 leaves in the dictionary the options it did not recognise; a single one left
    // makes Init fail, although the codec did open.
    if (const AVDictionaryEntry *leftover = av_dict_get(options.dict, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        Cos_LogPrintf("ZoDecoder::Init", __LINE__, kTag, COS_LOG_ERR, "Option %s not found.", leftover->key);
        return fail(AVERROR_OPTION_NOT_FOUND);
    }
    return ret;
}

bool ZoDecoder::IsValid() { return valid; }

const AVCodec *ZoDecoder::FindBestDecoder()
{
    if (!codecContext) return nullptr;
    const AVCodec *codec = avcodec_find_decoder(codecContext->codec_id);
    if (!codec)
        Cos_LogPrintf("ZoDecoder::FindBestDecoder", __LINE__, kTag, COS_LOG_WARN, "No codec could be found with id %d",
                      static_cast<int>(codecContext->codec_id));
    return codec;
}

bool ZoDecoder::StartDecode()
{
    if (!stopped) {
        Cos_LogPrintf("ZoDecoder::StartDecode", __LINE__, kTag, COS_LOG_ERR, "Already started decoding");
        return false;
    }
    // Cleared before the thread exists, because the thread tests it; the queue's abort from the
    // last stop has to go too, or the thread would end at its first frame.
    stopped = false;
    if (frameQueue) frameQueue->Restart();
    const char *name = GetName();
    decodeThread.reset();
    unsigned long threadId = 0;
    decodeThread.reset(CreateThreadWithId(DecodeThreadEntry, name, this, threadId));
    if (!decodeThread) {
        Cos_LogPrintf("ZoDecoder::StartDecode", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateThread() %s: %s", name,
                      SDL_GetError());
        return false;
    }
    Cos_LogPrintf("ZoDecoder::StartDecode", __LINE__, kTag, COS_LOG_INFO, "SDL_CreateThread() %s OK. Thread ID %lu.",
                  name, threadId);
    return true;
}

void ZoDecoder::StopDecode()
{
    if (stopped) return;
    // The flag and the abort come first, so that a thread waiting for room in the queue wakes and
    // leaves. The codec is flushed only after the thread handle is released, because the thread
    // uses the codec.
    stopped = true;
    if (frameQueue) frameQueue->Abort();
    decodeThread.reset();
    if (codecContext) avcodec_flush_buffers(codecContext);
    // The next run starts at serial 1 again: nothing of this run may reach the
    // freshly flushed codec as if it were still pending.
    packetPending = false;
    finished = 0;
}

int ZoDecoder::DecodeThreadEntry(void *decoder) { return static_cast<ZoDecoder *>(decoder)->DecodeThreadFunc(); }

std::shared_ptr<ZoFrameAccesses> ZoDecoder::GetFrameAccesses()
{
    if (!frameQueue || !frameQueue->initialized) return nullptr;
    return ZoFrameAccesses::Of(frameQueue);
}

int32_t ZoDecoder::SendPacket(const AVPacket *packet)
{
    if (!codecContext) return AVERROR(EINVAL);
    // An end-of-input entry (no data) puts the codec into draining.
    const int32_t ret = avcodec_send_packet(codecContext, packet && packet->data ? packet : nullptr);
    // DecodeFrame reads this to decide whether the packet stays pending. Other errors leave it
    // false, so a packet the codec rejects is given up, not sent again.
    codecFull = ret == AVERROR(EAGAIN);
    return ret;
}

int32_t ZoDecoder::ReceiveFrame(AVFrame *frame, int32_t &gotFrame)
{
    gotFrame = 0;
    if (!codecContext || !frame) return AVERROR(EINVAL);
    const int32_t ret = avcodec_receive_frame(codecContext, frame);
    if (ret == 0) gotFrame = 1;
    return ret;
}

int32_t ZoDecoder::FinishGeneration()
{
    // The flush lets the codec take packets again, after a seek past the end or
    // a transient end of the input.
    finished = currentPacket->serial;
    packetPending = false;
    if (codecContext) avcodec_flush_buffers(codecContext);
    return 0;
}

// Loops until there is a frame, a drained generation or a stop. With a codec that needs three
// packets before its first frame, the first two rounds send one packet each and get EAGAIN, and
// the third returns 1.
int32_t ZoDecoder::DecodeFrame(AVFrame *frame, AVSubtitle *subtitle, SyncItemList *items)
{
    if (!packetAccesses || !packetAccesses->getPacket || !currentPacket) return -1;
    for (;;) {
        if (stopped) return -1;
        int32_t gotFrame = 0;

        // Frames the codec still holds for this generation come out first; only
        // once it asks for input does the next packet go in.
        if (serial->Get() == currentPacket->serial) {
            const int32_t ret = DoFFmpegDecode(frame, subtitle, gotFrame, nullptr, items);
            if (gotFrame) return gotFrame;
            if (ret == AVERROR_EOF) return FinishGeneration();
            if (packetPending) {
                // The codec had no room for it before; its per-packet work is done.
                SendPacket(pktTemp);
                // If the codec is still full, the next round takes out another frame first. The
                // packet goes through SendPacket alone, so a derived class does not collect its
                // contents twice.
                packetPending = codecFull;
                continue;
            }
        }

        for (;;) {
            if (packetAccesses->getPacketCount && packetAccesses->getPacketCount(streamIndex) == 0)
                SDL_CondSignal(continueReadCond.get());
            std::shared_ptr<ZoPacket> entry;
            if (packetAccesses->getPacket(entry, 1, streamIndex) < 0) return -1;
            if (!entry) continue;
            // Handled before the serial test, so the codec is reset even when a newer generation
            // has already made this entry's serial old.
            if (entry->IsFlush()) {
                if (codecContext) avcodec_flush_buffers(codecContext);
                finished = 0;
                nextPts = startPts;
                nextPtsTb = startPtsTb;
                continue;
            }
            // With the shared serial at 3, a packet of serial 2 belongs to the generation before
            // and is dropped.
            if (entry->serial != serial->Get()) continue;
            currentPacket = std::move(entry);
            // Has to follow currentPacket: the packet it pointed to may have been freed by the
            // move.
            pktTemp = &currentPacket->pkt;
            packetPending = true;
            break;
        }

        // Reset here because a derived step may drop the packet before it reaches SendPacket; a
        // value left from an earlier packet would then keep the dropped one pending.
        codecFull = false;
        const int32_t ret = DoFFmpegDecode(frame, subtitle, gotFrame, pktTemp, items);
        // Sent, refused or dropped, the packet is used up unless the codec was full.
        packetPending = codecFull;
        if (gotFrame) return gotFrame;
        if (ret == AVERROR_EOF) return FinishGeneration();
        if (finished != 0) return 0;
    }
}

} // namespace movira
