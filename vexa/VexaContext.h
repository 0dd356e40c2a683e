#pragma once
// The private context of an input opened with the vexa input format. FFmpeg
// allocates it zero-filled for each input; the members from `codec` on belong
// to the AAC decoding callbacks.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace movira {

struct VexaContext {
    const AVClass *avClass; // set by FFmpeg
    void *link;             // the SDK link, null when none
    int32_t video_index;
    int32_t audio_index;
    int32_t wait_keyframe; // video frames are dropped until the first key frame

    const AVCodec *codec;
    AVCodecContext *codec_ctx;
    AVPacket *pkt;
    AVFrame *frame;
    uint8_t audio_decoder_inited;
    AVChannelLayout in_layout; // zeroed: none yet
    int32_t in_format;         // -1: none yet
    int32_t in_rate;           // 0: none yet
    AVChannelLayout out_layout;
    int32_t out_format;
    int32_t out_rate;
    SwrContext *swr;
    uint8_t first_frame_logged;
};

} // namespace movira
