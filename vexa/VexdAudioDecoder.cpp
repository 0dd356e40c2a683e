/*
 * Decodes the AAC units the SDK hands over and converts them to one fixed output format, with the
 * state kept in the input's VexaContext. The context is reset when the header is read, init opens
 * a decoder, a decode call sends one unit, receives a frame and passes it through the resampler,
 * and uninit closes the decoder. The resampler is built from the decoded frames, not from the init
 * parameters, and is rebuilt when a frame's layout, format or rate changes. No lock guards this
 * state here, so the final free has to come after the link is destroyed.
 */
#include "vexa/VexdAudioDecoder.h"

#include "util/TimeStamp.h"

extern "C" {
#include <libavformat/avformat.h>
}

extern "C" {
#include <libavutil/opt.h>
}

namespace movira {

namespace {

// A receive that fails with something other than "again" or "end" is retried
// this many times in all: a decoder that keeps failing must not hold the SDK's thread.
constexpr int kReceiveAttempts = 3;

// Native-order layouts hold no allocated memory, so plain assignment is enough to copy these two.
const AVChannelLayout kMono = AV_CHANNEL_LAYOUT_MONO;
const AVChannelLayout kStereo = AV_CHANNEL_LAYOUT_STEREO;

// The SDK passes back the pointer that vexa_read_header put last in the callback set, the
// AVFormatContext. Null comes back when that pointer or its private data is null.
VexaContext *ContextOf(void *user)
{
    auto *s = static_cast<AVFormatContext *>(user);
    return s ? static_cast<VexaContext *>(s->priv_data) : nullptr;
}

const char *CodecName(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_AAC: return "aac";
    case AV_CODEC_ID_AAC_LATM: return "aac_latm";
    default: return "no-init";
    }
}

// What uninit frees; the resampler and its input values stay.
void CloseDecoder(VexaContext *ctx)
{
    // These free calls accept null and clear the pointer they are given, so closing twice, or
    // after a half-finished init, does no harm.
    avcodec_free_context(&ctx->codec_ctx);
    av_packet_free(&ctx->pkt);
    av_frame_free(&ctx->frame);
    ctx->first_frame_logged = 0;
    ctx->audio_decoder_inited = 0;
}

} // namespace

// Overwrites the pointers without freeing them, so it may run only on a context that holds
// nothing, as at the start of vexa_read_header.
void vexd_audio_decoder_reset(VexaContext *ctx)
{
    ctx->codec = nullptr;
    ctx->codec_ctx = nullptr;
    ctx->pkt = nullptr;
    ctx->frame = nullptr;
    ctx->swr = nullptr;
    ctx->in_layout = AVChannelLayout{};
    // A decoded frame does not have format -1 or rate 0, so the first one counts as a change and
    // builds the resampler.
    ctx->in_format = -1;
    ctx->in_rate = 0;
    ctx->out_layout = kStereo;
    ctx->out_format = AV_SAMPLE_FMT_S16;
    ctx->out_rate = 48000;
    ctx->audio_decoder_inited = 0;
    ctx->first_frame_logged = 0;
}

int vexd_audio_decoder_init(void *user, const VexdAudioDecoderParam *param)
{
    if (!param) {
        av_log(nullptr, AV_LOG_ERROR, "vexd_audio_decoder_init() err: init_param=null!");
        return -1;
    }
    av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_init channles:%d sample_rate:%d, is_latm:%d\n",
           GetTimeStampString(), param->channels, param->sample_rate, param->is_latm);
    VexaContext *ctx = ContextOf(user);
    if (!ctx) return -1;
    if (ctx->audio_decoder_inited) return 0;

    ctx->codec = avcodec_find_decoder(param->is_latm ? AV_CODEC_ID_AAC_LATM : AV_CODEC_ID_AAC);
    if (!ctx->codec) {
        av_log(nullptr, AV_LOG_ERROR, "[%s] aac decoder find failed\n", GetTimeStampString());
        return -1;
    }
    // A packet left by an earlier failed init is used again.
    if (!ctx->pkt) ctx->pkt = av_packet_alloc();
    // A context left by a failed open is replaced.
    avcodec_free_context(&ctx->codec_ctx);
    // A failed packet allocation also gives a null context here, so the one check below covers
    // both.
    ctx->codec_ctx = ctx->pkt ? avcodec_alloc_context3(ctx->codec) : nullptr;
    if (!ctx->codec_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "[%s] aac decoder context alloc failed\n", GetTimeStampString());
        return AVERROR(ENOMEM);
    }
    // Parametric stereo codes one channel for two, and SBR codes half the output rate. With both
    // set, 2 channels at 48000 Hz open the decoder as 1 channel at 24000 Hz.
    const int channels = param->ps ? param->channels / 2 : param->channels;
    const int rate = param->sbr ? param->sample_rate / 2 : param->sample_rate;
    AVCodecContext *c = ctx->codec_ctx;
    // Releases what the layout may hold before the plain assignments below overwrite it.
    av_channel_layout_uninit(&c->ch_layout);
    if (channels == 1) {
        c->ch_layout = kMono;
    } else if (channels == 2) {
        c->ch_layout = kStereo;
    } else {
        // A layout names its own count: other counts keep theirs, unordered.
        c->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        c->ch_layout.nb_channels = channels;
    }
    c->codec_type = AVMEDIA_TYPE_AUDIO;
    c->sample_rate = rate;
    c->sample_fmt = AV_SAMPLE_FMT_S16;
    av_log(nullptr, AV_LOG_ERROR, "[%s] [AAC][VEXA_DEC] decoder create ch:%d, sr:%d, codec_id:%s\n",
           GetTimeStampString(), c->ch_layout.nb_channels, c->sample_rate, CodecName(ctx->codec->id));
    if (avcodec_open2(c, ctx->codec, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "[%s] [AAC][VEXA_DEC] decoder create failed\n", GetTimeStampString());
        return -1;
    }
    if (!ctx->frame) ctx->frame = av_frame_alloc();
    if (!ctx->frame) return AVERROR(ENOMEM);
    // Set last, so decode refuses to run until the decoder, packet and frame are all there. After
    // a failure above it stays 0, and the next init starts over.
    ctx->audio_decoder_inited = 1;
    return 0;
}

int vexd_audio_decoder_decode(void *user, const VexdAudioInput *in, uint8_t *out)
{
    if (!in || !in->data) {
        av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_decode falied info and info_data is null \n",
               GetTimeStampString());
        return 0;
    }
    VexaContext *ctx = ContextOf(user);
    if (!ctx) {
        av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_decode falied decoder context is null \n",
               GetTimeStampString());
        return 0;
    }
    if (!ctx->audio_decoder_inited) {
        av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_decode falied audio_decoder_inited not init \n",
               GetTimeStampString());
        return 0;
    }
    if (!ctx->codec || !ctx->codec_ctx || !ctx->frame || !ctx->pkt || !out) {
        av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_decode falied audio_decoder is null \n",
               GetTimeStampString());
        return 0;
    }

    // The packet only points at the SDK's bytes: sending copies them.
    ctx->pkt->data = const_cast<uint8_t *>(in->data);
    ctx->pkt->size = in->size;
    int ret = avcodec_send_packet(ctx->codec_ctx, ctx->pkt);
    // The bytes belong to the SDK, so the packet kept in the context must not point at them after
    // this call.
    ctx->pkt->data = nullptr;
    ctx->pkt->size = 0;
    if (ret == AVERROR(EAGAIN)) av_log(nullptr, AV_LOG_ERROR, "[%s] avcodec_send_packet failed\n", GetTimeStampString());

    // Runs whatever the send returned, so a frame already waiting in the decoder still comes out.
    // With three attempts, errors one and two go round again and the third returns 0.
    for (int attempt = 1;; ++attempt) {
        ret = avcodec_receive_frame(ctx->codec_ctx, ctx->frame);
        if (ret >= 0) break;
        if (ret == AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "[%s] audio decode failed\n", GetTimeStampString());
            // A decoder at its end takes no more packets until it is flushed; this lets later
            // calls decode again.
            avcodec_flush_buffers(ctx->codec_ctx);
            return 0;
        }
        // The decoder needs more input before it can give a frame, so trying again now would not
        // help. The next call brings the next unit.
        if (ret == AVERROR(EAGAIN)) {
            av_log(nullptr, AV_LOG_INFO, "[%s] vexd_audio_decoder_decode falied ret is EAGAIN \n",
                   GetTimeStampString());
            return 0;
        }
        if (attempt >= kReceiveAttempts) {
            av_log(nullptr, AV_LOG_ERROR, "[%s] audio decode failed\n", GetTimeStampString());
            return 0;
        }
    }

    AVFrame *frame = ctx->frame;
    if (!ctx->first_frame_logged) {
        // Both stay -1 in the log when the parameters cannot be read; decoding goes on regardless.
        int profile = -1, level = -1;
        AVCodecParameters *par = avcodec_parameters_alloc();
        if (par && avcodec_parameters_from_context(par, ctx->codec_ctx) >= 0) {
            profile = par->profile;
            level = par->level;
        }
        av_log(nullptr, AV_LOG_INFO,
               "[AAC][VEXA_DEC]frame dec info, ch:%d, sr:%d, smpl_per_frame:%d, profile:%d, level:%d \n",
               frame->ch_layout.nb_channels, frame->sample_rate, frame->nb_samples, profile, level);
        avcodec_parameters_free(&par);
        ctx->first_frame_logged = 1;
    }
    // The frame is released only after this, since the conversion reads its sample planes.
    const int n = vexd_audio_resample(ctx, out);
    av_frame_unref(frame);
    // A failed conversion wrote nothing: report no samples.
    return n > 0 ? n : 0;
}

int vexd_audio_resample(VexaContext *ctx, uint8_t *out)
{
    if (!ctx || !ctx->frame) return -1;
    AVFrame *frame = ctx->frame;
    AVChannelLayout layout{};
    if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0) {
        if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) return -1;
    } else {
        // An unordered layout gives only a count, so the usual layout for that count stands in: 2
        // channels become stereo.
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
    }
    // The in_ fields describe the input that the current resampler was built for. Any difference
    // means that it would misread this frame.
    if (av_channel_layout_compare(&layout, &ctx->in_layout) != 0 || frame->format != ctx->in_format ||
        frame->sample_rate != ctx->in_rate) {
        swr_free(&ctx->swr);
        const int r = swr_alloc_set_opts2(&ctx->swr, &ctx->out_layout, static_cast<AVSampleFormat>(ctx->out_format),
                                          ctx->out_rate, &layout, static_cast<AVSampleFormat>(frame->format),
                                          frame->sample_rate, 0, nullptr);
        if (r < 0 || !ctx->swr) {
            av_log(nullptr, AV_LOG_ERROR, "[%s] vexd_audio_resample, Cannot create sample rate converter\n",
                   GetTimeStampString());
            swr_free(&ctx->swr);
            av_channel_layout_uninit(&layout);
            return -1;
        }
        if (swr_init(ctx->swr) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "[%s] vexd_audio_resample swr_init failed!\n", GetTimeStampString());
            swr_free(&ctx->swr);
            av_channel_layout_uninit(&layout);
            return -1;
        }
        // Recorded only once the resampler is ready, so after a failed build the next frame of the
        // same new kind tries again.
        av_channel_layout_uninit(&ctx->in_layout);
        ctx->in_layout = layout; // takes over what the copy holds
        // Emptied so that the uninit below does not free what in_layout now owns.
        layout = AVChannelLayout{};
        ctx->in_format = frame->format;
        ctx->in_rate = frame->sample_rate;
    }
    av_channel_layout_uninit(&layout);
    // No resampler means nothing can be written: a failure, not the frame's count.
    if (!ctx->swr) return -1;
    const int64_t count = av_rescale_rnd(swr_get_delay(ctx->swr, ctx->out_rate) + frame->nb_samples, ctx->out_rate,
                                         ctx->out_rate, AV_ROUND_UP);
    // Interleaved S16 keeps both channels in one plane, so a single pointer is enough.
    uint8_t *planes[1] = {out};
    return swr_convert(ctx->swr, planes, static_cast<int>(count), const_cast<const uint8_t **>(frame->extended_data),
                       frame->nb_samples);
}

// Leaves the resampler in place, so a later init on the same link can go on using it while the
// frames keep the same form.
int vexd_audio_decoder_uninit(void *user)
{
    av_log(nullptr, AV_LOG_INFO, "vexd_audio_decoder_uninit\n");
    VexaContext *ctx = ContextOf(user);
    if (!ctx) return -1;
    CloseDecoder(ctx);
    return 0;
}

// Also works after an uninit, when the decoder pointers are already null. It clears the output
// layout too, so a context needs a reset before it decodes again.
void vexd_audio_decoder_free(VexaContext *ctx)
{
    CloseDecoder(ctx);
    swr_free(&ctx->swr);
    av_channel_layout_uninit(&ctx->in_layout);
    av_channel_layout_uninit(&ctx->out_layout);
}

} // namespace movira
