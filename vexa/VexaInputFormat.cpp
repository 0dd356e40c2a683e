#include "vexa/VexaInputFormat.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/TimeStamp.h"
#include "vexa/VexaContext.h"
#include "vexa/VexdApiTable.h"
#include "vexa/VexdAudioDecoder.h"

namespace movira {

namespace {

VexaContext *ContextOf(AVFormatContext *s) { return static_cast<VexaContext *>(s->priv_data); }

// The open vexa inputs, newest last, and the sink calls running on each. A
// closing input leaves the list first and then waits for its calls to end, so
// that no sink touches an input that is being freed.
struct OpenInput {
    AVFormatContext *input;
    int calls;
};
std::mutex inputsMutex;
std::condition_variable inputsIdle;
std::vector<OpenInput> openInputs;

// Serialises the SDK's "AVFormatContext" setting with the list, so that the
// setting always names an open input or none. Held only around set calls,
// which do not call back.
std::mutex settingMutex;

OpenInput *FindLocked(AVFormatContext *s)
{
    auto it = std::find_if(openInputs.begin(), openInputs.end(), [s](const OpenInput &e) { return e.input == s; });
    return it == openInputs.end() ? nullptr : &*it;
}

void RegisterInput(const VexdApiFuncs *api, AVFormatContext *s)
{
    std::lock_guard<std::mutex> setting(settingMutex);
    {
        std::lock_guard<std::mutex> lock(inputsMutex);
        if (!FindLocked(s)) openInputs.push_back(OpenInput{s, 0});
    }
    api->set("MessageCallback", reinterpret_cast<void *>(&vexa_message_callback));
    api->set("AVFormatContext", s);
    api->set("LogCallback", reinterpret_cast<void *>(&vexa_log_callback));
}

// Takes the input off the list, points the setting at the newest input still
// open (or none), and waits until no sink call runs on it. The entry cannot
// leave the list meanwhile: only this function takes it off, under settingMutex.
void UnregisterInput(AVFormatContext *s)
{
    std::lock_guard<std::mutex> setting(settingMutex);
    AVFormatContext *newest = nullptr;
    {
        std::unique_lock<std::mutex> lock(inputsMutex);
        if (!FindLocked(s)) return;
        inputsIdle.wait(lock, [s] { return FindLocked(s)->calls == 0; });
        openInputs.erase(openInputs.begin() + (FindLocked(s) - openInputs.data()));
        if (!openInputs.empty()) newest = openInputs.back().input;
    }
    if (const VexdApiFuncs *api = VexdApiIfObtained()) api->set("AVFormatContext", newest);
}

const AVClass vexaClass = [] {
    AVClass c{};
    c.class_name = "vexa demuxer";
    c.item_name = av_default_item_name;
    c.option = nullptr;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}();

const AVInputFormat vexaFormat = [] {
    AVInputFormat f{};
    f.name = kVexaFormatName;
    f.long_name = "vexa stream input";
    f.flags = AVFMT_NOFILE;
    f.extensions = "vexa";
    f.priv_class = &vexaClass;
    f.priv_data_size = sizeof(VexaContext);
    f.read_probe = vexa_probe;
    f.read_header = vexa_read_header;
    f.read_packet = vexa_read_packet;
    f.read_close = vexa_read_close;
    return f;
}();

int FailHeader(AVFormatContext *s, int error)
{
    vexa_read_close(s);
    av_log(s, AV_LOG_INFO, "vexa_read_header out!");
    return error;
}

} // namespace

const AVInputFormat *vexa_input_format() { return &vexaFormat; }

int vexa_probe(const AVProbeData *p)
{
    return p && p->filename && std::strstr(p->filename, "vexa://") ? AVPROBE_SCORE_MAX : 0;
}

int vexa_read_header(AVFormatContext *s)
{
    if (!s || !s->priv_data) return AVERROR(EINVAL);
    av_log(s, AV_LOG_INFO, "vexa_read_header in!");
    VexaContext *ctx = ContextOf(s);
    vexd_audio_decoder_reset(ctx);

    const VexdApiFuncs *api = VexdApiObtain();
    if (!api) {
        av_log(s, AV_LOG_ERROR, "get vexa impl failed!");
        return FailHeader(s, AVERROR(EINVAL));
    }
    ctx->wait_keyframe = 1;
    RegisterInput(api, s);

    if (ctx->link) {
        api->destroy_link(ctx->link);
        ctx->link = nullptr;
    }
    const VexdDecoderCallbacks callbacks{vexd_audio_decoder_init, vexd_audio_decoder_decode,
                                         vexd_audio_decoder_uninit, s};
    ctx->link = api->create_link(&callbacks);
    if (!ctx->link) {
        av_log(s, AV_LOG_ERROR, "fail to create the link!\n");
        return FailHeader(s, AVERROR(EIO));
    }
    const int opened = api->open(ctx->link, s->url ? s->url : "", "r");
    if (opened != 0) {
        av_log(s, AV_LOG_ERROR, "fail to open the link! ret:%d\n", opened);
        return FailHeader(s, AVERROR(EIO));
    }

    VexdStreamInfo info;
    std::memset(&info, 0, sizeof info);
    if (api->command(ctx->link, "getStreamInfo", &info) != 0) {
        av_log(s, AV_LOG_INFO, "vexa_read_header out!");
        return 0;
    }
    const int ret = vexa_init_stream_info(s, &info);
    av_log(s, AV_LOG_INFO, "init stream info, ret is %d\n", ret);
    if (ret != 0) return FailHeader(s, ret);
    av_log(s, AV_LOG_INFO, "vexa_read_header out!");
    return 0;
}

int vexa_init_stream_info(AVFormatContext *s, const VexdStreamInfo *info)
{
    VexaContext *ctx = ContextOf(s);
    s->flags |= AVFMT_FLAG_GENPTS;
    s->fps_probe_size = 0;
    ctx->video_index = -1;
    ctx->audio_index = -1;
    if (info->has_audio) {
        AVStream *st = avformat_new_stream(s, nullptr);
        if (!st) {
            av_log(s, AV_LOG_ERROR, "alloc audio stream failed!\n");
            return AVERROR(ENOMEM);
        }
        st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        st->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
        s->audio_codec_id = AV_CODEC_ID_PCM_S16LE;
        av_channel_layout_default(&st->codecpar->ch_layout, info->channels);
        st->codecpar->sample_rate = info->sample_rate;
        st->codecpar->format = AV_SAMPLE_FMT_S16;
        vexa_set_pts_info(st, 48000);
        ctx->audio_index = st->index;
    }
    if (info->has_video) {
        AVStream *st = avformat_new_stream(s, nullptr);
        if (!st) {
            av_log(s, AV_LOG_ERROR, "alloc video stream failed!\n");
            return AVERROR(ENOMEM);
        }
        const AVCodecID id = info->video_codec == VEXD_VIDEO_CODEC_HEVC ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->codecpar->codec_id = id;
        s->video_codec_id = id;
        vexa_set_pts_info(st, 90000);
        ctx->video_index = st->index;
    }
    s->probesize = info->video_codec == VEXD_VIDEO_CODEC_HEVC ? 20480 : 2048;
    s->max_analyze_duration = 100000;
    return 0;
}

void vexa_set_pts_info(AVStream *st, int denominator)
{
    AVRational tb{};
    av_reduce(&tb.num, &tb.den, 1, denominator, INT_MAX);
    if (tb.num < 1 || tb.den < 1) return;
    st->time_base = tb;
    st->pts_wrap_bits = 64;
}

int vexa_read_packet(AVFormatContext *s, AVPacket *pkt)
{
    if (!s || !s->priv_data) return AVERROR(EINVAL);
    VexaContext *ctx = ContextOf(s);
    const VexdApiFuncs *api = VexdApiIfObtained();
    if (!api || !ctx->link) return AVERROR(EIO);
    VexdFrame *frame = nullptr;
    if (api->read_frame(&frame, ctx->link) < 0) {
        av_log(s, AV_LOG_ERROR, "read frame failed!\n");
        return AVERROR(EIO);
    }
    if (!frame) return AVERROR(EAGAIN);

    int result = 0;
    int index = -1;
    int flags = 0;
    if (!frame->data && frame->size > 0) {
        // Claims bytes it does not carry: dropped as a frame of no stream is.
    } else if (frame->is_audio) {
        index = ctx->audio_index;
    } else if (ctx->video_index >= 0) {
        if (frame->flags & VEXD_FRAME_FLAG_KEY) {
            flags = AV_PKT_FLAG_KEY;
            ctx->wait_keyframe = 0;
        }
        if (!ctx->wait_keyframe) index = ctx->video_index;
    }
    if (index < 0) {
        result = AVERROR(EAGAIN);
    } else if (av_new_packet(pkt, frame->size > 0 ? frame->size : 0) < 0) {
        // av_new_packet zeroes the padding after the data.
        av_log(s, AV_LOG_ERROR, "alloc pkt buf out of memory!\n");
        result = AVERROR(ENOMEM);
    } else {
        if (frame->size > 0) std::memcpy(pkt->data, frame->data, static_cast<size_t>(frame->size));
        pkt->stream_index = index;
        pkt->pts = frame->pts;
        pkt->dts = frame->dts;
        pkt->duration = frame->duration;
        pkt->flags |= flags;
    }
    api->release_frame(frame, ctx->link);
    return result;
}

int vexa_read_close(AVFormatContext *s)
{
    if (!s || !s->priv_data) return AVERROR(EINVAL);
    av_log(s, AV_LOG_INFO, "vexa_read_close in!");
    VexaContext *ctx = ContextOf(s);
    const VexdApiFuncs *api = VexdApiIfObtained();
    // The link goes first: after it no callback of the SDK runs on this context,
    // and while its worker may still send, the input still counts as open, so
    // that another input's reader never takes that worker's messages for its own.
    if (ctx->link && api) api->destroy_link(ctx->link);
    ctx->link = nullptr;
    UnregisterInput(s);
    // The SDK need not have called uninit: what the decoder holds is freed here.
    vexd_audio_decoder_free(ctx);
    const AVClass *avClass = ctx->avClass;
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->avClass = avClass; // FFmpeg's own: av_log and the option system read it
    av_log(s, AV_LOG_INFO, "vexa_read_close out!");
    return 0;
}

int vexa_message_callback(AVFormatContext *s, int type, void *data, int size)
{
    if (!s) return 0;
    int (*callback)(AVFormatContext *, int, void *, size_t) = nullptr;
    int open = 0;
    {
        std::lock_guard<std::mutex> lock(inputsMutex);
        OpenInput *entry = FindLocked(s);
        if (!entry) return 0; // closed, or never opened: nothing to deliver to
        open = static_cast<int>(openInputs.size());
        if (open == 1) {
            callback = __atomic_load_n(&s->control_message_cb, __ATOMIC_ACQUIRE);
            if (!callback) return AVERROR(ENOSYS);
            ++entry->calls;
        }
    }
    if (open > 1) {
        // Logged without the lock: the log goes into the library's own.
        av_log(nullptr, AV_LOG_WARNING, "vexa message type %d dropped: %d inputs open\n", type, open);
        return 0;
    }
    const int result = callback(s, type, data, static_cast<size_t>(static_cast<ptrdiff_t>(size)));
    {
        std::lock_guard<std::mutex> lock(inputsMutex);
        if (OpenInput *entry = FindLocked(s)) --entry->calls;
    }
    inputsIdle.notify_all();
    return result;
}

int vexa_log_callback(void *, int level, const char *text)
{
    av_log(nullptr, level, "%s %s", GetTimeStampString(), text ? text : "");
    return 0;
}

int vexa_open_input_count()
{
    std::lock_guard<std::mutex> lock(inputsMutex);
    return static_cast<int>(openInputs.size());
}

} // namespace movira
