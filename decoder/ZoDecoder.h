#pragma once
// Abstract decoder of one stream: owns the codec context, a decode thread and
// the frame queue the thread fills. Packets come from the reader's packet
// accesses; flush entries and serials mark playback generations. The derived
// decoders supply the thread body and the codec step.
#include <atomic>
#include <cstdint>
#include <memory>

#include "decoder/SyncItem.h"
#include "decoder/ZoFrameAccesses.h"
#include "decoder/ZoFrameQueue.h"
#include "reader/SdlDeleters.h"
#include "reader/ZoPacket.h"
#include "reader/ZoPacketAccesses.h"
#include "reader/ZoSerial.h"
#include "util/MessageFn.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace movira {

class ZoDecoder {
public:
    ZoDecoder(std::shared_ptr<AVFormatContext> formatContext, int32_t streamIndex,
              std::shared_ptr<SDL_cond> continueReadCond, std::shared_ptr<ZoSerial> serial,
              std::shared_ptr<ZoPacketAccesses> packetAccesses, bool lowDelay);
    // Derived destructors call StopDecode first: the thread runs their code.
    virtual ~ZoDecoder();
    ZoDecoder(const ZoDecoder &) = delete;
    ZoDecoder &operator=(const ZoDecoder &) = delete;

    // Opens the codec: 0, or a negative FFmpeg error code.
    virtual int32_t Init();
    virtual bool IsValid();
    // Starts the decode thread; false when already started or the thread failed.
    virtual bool StartDecode();
    // Ends the thread (the reader is stopped first, so a blocked get returns).
    virtual void StopDecode();
    // The decoder's name, also its thread's name.
    virtual const char *GetName() = 0;
    virtual const AVCodec *FindBestDecoder();
    virtual int32_t DecodeThreadFunc() = 0;
    // 1 a frame was decoded into frame, 0 the generation is drained at the end
    // of the input, -1 stopped or the packet source aborted. Decode thread only.
    virtual int32_t DecodeFrame(AVFrame *frame, AVSubtitle *subtitle, SyncItemList *items);
    // One codec step. With a packet: the packet goes to the codec (through
    // SendPacket; a derived decoder may drop it first), then one frame is taken
    // out if the codec has one. Without a packet: only the frame. gotFrame is
    // set to 1 when a frame came out. The result is the codec's: 0, a negative
    // error, AVERROR_EOF once drained, or -11 for a packet dropped unsent.
    virtual int32_t DoFFmpegDecode(AVFrame *frame, AVSubtitle *subtitle, int32_t &gotFrame, AVPacket *packet,
                                   SyncItemList *items) = 0;

    // Empty when there is no usable frame queue.
    std::shared_ptr<ZoFrameAccesses> GetFrameAccesses();

    static int DecodeThreadEntry(void *decoder);

    std::shared_ptr<AVFormatContext> formatContext;
    std::shared_ptr<SDL_cond> continueReadCond;
    std::shared_ptr<ZoSerial> serial;
    std::shared_ptr<ZoPacket> currentPacket;
    std::shared_ptr<ZoPacketAccesses> packetAccesses;
    SdlThreadPtr decodeThread;
    std::shared_ptr<ZoFrameQueue> frameQueue;
    MessageFnHolder messageFn; // held for the core; decoders post nothing
    int32_t streamIndex = -1;
    AVStream *stream = nullptr;
    AVCodecContext *codecContext = nullptr;
    AVPacket *pktTemp = nullptr; // currentPacket's packet while the codec has not taken it
    bool valid = false;
    std::atomic<bool> stopped{true};
    int32_t finished = 0; // serial of the drained generation; 0 = not finished
    bool packetPending = false;
    int64_t startPts = AV_NOPTS_VALUE;
    AVRational startPtsTb{0, 0};
    int64_t nextPts = AV_NOPTS_VALUE;
    AVRational nextPtsTb{0, 0};
    std::atomic<bool> dropNonKeyAfterFlush{false};
    bool lowDelay = false;

protected:
    // Hands a packet to the codec (an end-of-input entry starts the drain).
    // When the codec has no room, the packet stays pending and DecodeFrame
    // sends it again once frames were taken out. Returns the codec's result.
    int32_t SendPacket(const AVPacket *packet);
    // Takes one frame out of the codec: 0 with gotFrame 1, AVERROR(EAGAIN)
    // when it needs input, AVERROR_EOF once drained, or a decoding error.
    int32_t ReceiveFrame(AVFrame *frame, int32_t &gotFrame);

private:
    // The codec is drained: marks the generation finished and resets the codec; 0.
    int32_t FinishGeneration();

    bool codecFull = false; // the last SendPacket was refused for lack of room
};

} // namespace movira
