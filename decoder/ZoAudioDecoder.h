#pragma once
// Decoder of the audio stream: its thread "Audio Decoder" fills a queue of 9
// frames, time-stamped in seconds with prediction across unstamped frames.
#include "decoder/ZoDecoder.h"

namespace movira {

class ZoAudioDecoder final : public ZoDecoder {
public:
    ZoAudioDecoder(std::shared_ptr<AVFormatContext> formatContext, int32_t streamIndex,
                   std::shared_ptr<SDL_cond> continueReadCond, std::shared_ptr<ZoSerial> serial,
                   std::shared_ptr<ZoPacketAccesses> packetAccesses);
    ~ZoAudioDecoder() override;

    int32_t Init() override;
    const char *GetName() override { return "Audio Decoder"; }
    int32_t DecodeThreadFunc() override;
    int32_t DoFFmpegDecode(AVFrame *frame, AVSubtitle *subtitle, int32_t &gotFrame, AVPacket *packet,
                           SyncItemList *items) override;

    static constexpr int32_t kFrameQueueSize = 9;
};

} // namespace movira
