// Movira: opening the input with FFmpeg, probing and choosing the streams.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include "util/LogSafeText.h"
#include "util/CosLog.h"

#include "core/PollingFileInput.h"
#include "reader/ZoStreamReader.h"
#include "vexa/VexaInputFormat.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

namespace movira {

namespace {

// What an SDP can name for receiving, and FFmpeg's own crypto and data.
constexpr const char *kSdpProtocols = "file,udp,rtp,crypto,data";

using IoOpenFn = int (*)(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **);
// FFmpeg's own opening, the same in every context: taken from the first one made.
std::atomic<IoOpenFn> g_ffmpegIoOpen{nullptr};

std::mutex g_trustFileMutex;
std::string g_trustFile;

std::string TrustFile()
{
    std::lock_guard<std::mutex> lock(g_trustFileMutex);
    return g_trustFile;
}

// The last error of FFmpeg's TLS layer in the opening under way on this thread.
thread_local std::string t_tlsError;

} // namespace

void NoteFfmpegError(void *context, const char *text)
{
    if (!context) return;
    const AVClass *cls = *static_cast<const AVClass *const *>(context);
    if (!cls) return;
    const char *name = cls->item_name ? cls->item_name(context) : cls->class_name;
    if (!name || std::strcmp(name, "tls") != 0) return;
    t_tlsError = text;
    while (!t_tlsError.empty() && (t_tlsError.back() == '\n' || t_tlsError.back() == '\r')) t_tlsError.pop_back();
}

void Movira::SetTlsTrustFileForTesting(const std::string &path)
{
    std::lock_guard<std::mutex> lock(g_trustFileMutex);
    g_trustFile = path;
}

int Movira::IoOpenCb(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options)
{
    AVDictionary *own = nullptr;
    AVDictionary **opts = options ? options : &own;
    // FFmpeg's TLS layer accepts any certificate unless told to check it (against
    // the system's store, or the file given). Every opening is told: a plain
    // http URL may be sent on to https, and the option means nothing elsewhere.
    av_dict_set(opts, "tls_verify", "1", 0);
    const std::string trust = TrustFile();
    if (!trust.empty()) av_dict_set(opts, "ca_file", trust.c_str(), 0);
    const bool mainInput = !s->iformat && s->url && std::strcmp(url, s->url) == 0;

    t_tlsError.clear();
    const int r = g_ffmpegIoOpen.load()(s, pb, url, flags, opts);
    av_dict_free(&own);
    // Only FFmpeg's TLS layer leaves a note, also for an http URL sent on to https.
    if (r < 0 && !t_tlsError.empty()) {
        const std::string safe = movira::LogSafeUrlText(url);
        Cos_LogPrintf("Movira::IoOpenCb", __LINE__, TAG, COS_LOG_ERR,
                      "TLS server of %s not trusted: %s. Its certificate must be valid for its host name and come from "
                      "an authority in the system's trust store.",
                      safe.c_str(), t_tlsError.c_str());
    }
    t_tlsError.clear();
    if (r >= 0 && mainInput) LimitSdpProtocols(s, *pb, url);
    return r;
}

void Movira::LimitSdpProtocols(AVFormatContext *s, AVIOContext *pb, const char *url)
{
    // Probed here as FFmpeg will probe it next: the data stays in the I/O
    // context's buffer for that second look.
    const AVInputFormat *format = nullptr;
    if (av_probe_input_buffer2(pb, &format, url, s, 0, s->format_probesize) < 0 || !format ||
        std::strcmp(format->name, "sdp") != 0)
        return;
    // The whitelist that FFmpeg would take from the file protocol has no rtp.
    char *protocols = av_strdup(kSdpProtocols);
    if (!protocols) return;
    av_free(s->protocol_whitelist);
    s->protocol_whitelist = protocols;
    Cos_LogPrintf("Movira::LimitSdpProtocols", __LINE__, TAG, COS_LOG_INFO, "SDP input: protocols allowed %s", kSdpProtocols);
}

// ---------------------------------------------------------------------------
// Opening the input

const char *ServerSilenceOption(const std::string &url)
{
    if (StartsWithNoCase(url, "rtmp")) return "rw_timeout";
    // FFmpeg 5.1's RTSP socket I/O time-out (µs); "stimeout" is gone.
    if (StartsWithNoCase(url, "rtsp")) return "timeout";
    if (StartsWithNoCase(url, "http")) return "timeout";
    return nullptr;
}

AVDictionary *Movira::BuildOpenOptions(const std::string &url, int timeoutSec)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    av_dict_set(&options, "fpsprobesize", "0", 0);
    if (url.find(".mp3") != std::string::npos) av_dict_set(&options, "fflags", "fastseek", 0);

    const int64_t timeoutUs = static_cast<int64_t>(timeoutSec) * 1000000;
    const char *key = ServerSilenceOption(url);
    // HTTP hands it to tcp, whose option is an int: more would fail every open.
    const int64_t value = StartsWithNoCase(url, "http") ? std::min<int64_t>(timeoutUs, INT_MAX) : timeoutUs;
    if (key && av_dict_set_int(&options, key, value, 0) < 0)
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_WARN, "Set timeout failed");
    return options;
}

bool Movira::ParseStreamInfo()
{
    // The URL may be one that the scheduling answer named.
    const std::string safeUrl = movira::LogSafeUrlText(url);
    Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_INFO, "url: %s", safeUrl.c_str());
    if (url.empty()) return false;

    AVFormatContext *ic = avformat_alloc_context();
    if (!ic) {
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "Could not allocate context.");
        return false;
    }
    Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_INFO, "AVFormatContext created");
    ic->interrupt_callback.callback = &Movira::DecodeInterruptCb;
    ic->interrupt_callback.opaque = this;
    if (!g_ffmpegIoOpen.load()) g_ffmpegIoOpen = ic->io_open;
    ic->io_open = &Movira::IoOpenCb;
    // FFmpeg opens the TLS layer of these schemes without options: no check can be asked for.
    if (StartsWithNoCase(url, "rtsps:") || StartsWithNoCase(url, "rtmpts:"))
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_WARN,
                      "The TLS server's certificate is not checked for this scheme: %s", safeUrl.c_str());

    // Opening and probing end by the playback time-out as a whole: FFmpeg's own
    // time-outs start again with every byte that trickles in, and some inputs
    // (UDP, HLS segments) have none.
    const int timeoutSec = playbackTimeoutSec.load();
    openTimedOut = false;
    openDeadlineUs = timeoutSec > 0 ? av_gettime_relative() + int64_t{timeoutSec} * 1000000 : 0;
    struct DeadlineEnd {
        std::atomic<int64_t> &deadline;
        ~DeadlineEnd() { deadline = 0; }
    } deadlineEnd{openDeadlineUs};

    std::shared_ptr<PollingFileInput> polled;
    if (PollingFileInput::Needed(url)) {
        polled = PollingFileInput::Open(url, ic->interrupt_callback);
        if (polled) {
            ic->pb = polled->Io();
            LimitSdpProtocols(ic, ic->pb, url.c_str());
        }
    }

    AVDictionary *options = BuildOpenOptions(url, timeoutSec);
    const int r = avformat_open_input(&ic, url.c_str(), IsVexaUrl() ? vexa_input_format() : nullptr, &options);
    if (r < 0) {
        char err[64] = {0};
        av_strerror(r, err, sizeof err);
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "avformat_open_input error %d  : %s", r, err);
        av_dict_free(&options);
        return false;
    }
    // A polled input's file lives as long as the input.
    std::shared_ptr<AVFormatContext> shared =
        polled ? std::shared_ptr<AVFormatContext>(ic, [polled](AVFormatContext *c) { ic_deleter(c); })
               : std::shared_ptr<AVFormatContext>(ic, ic_deleter);
    formatContext.store(shared);
    Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_INFO, "avformat_open_input OK");
    av_dict_set(&options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    av_dict_free(&options);
    av_format_inject_global_side_data(ic);

    auto fail = [this]() {
        videoStream = MoviraStreamSlot{};
        audioStream = MoviraStreamSlot{};
        formatContext.store(nullptr);
        return false;
    };

    AVDictionary **streamOptions = nullptr;
    const unsigned int streams = ic->nb_streams;
    if (streams > 0) {
        streamOptions = static_cast<AVDictionary **>(av_calloc(streams, sizeof(AVDictionary *)));
        if (!streamOptions) {
            Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "Could not alloc memory for stream options.");
            return fail();
        }
    }
    int probe = avformat_find_stream_info(ic, streamOptions);
    for (unsigned int i = 0; i < streams; ++i) av_dict_free(&streamOptions[i]);
    av_freep(&streamOptions);
    if (probe < 0) {
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "%s: could not find codec parameters", safeUrl.c_str());
        return fail();
    }

    const bool vod = IsVodStream();
    if (vod != (bufferStrategy.load() == MVR_BUFFER_VOD)) {
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_WARN,
                      "The buffer strategy %d is not appropriate for a %s stream.", bufferStrategy.load(), vod ? "VOD" : "live");
        bufferStrategy = vod ? MVR_BUFFER_VOD : MVR_BUFFER_LIVE_DROP;
    }
    if (ic->pb) ic->pb->eof_reached = 0;

    av_dump_format(ic, 0, safeUrl.c_str(), 0);

    int videoResult = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoResult >= 0 && videoResult < static_cast<int>(ic->nb_streams))
        videoStream = MoviraStreamSlot{videoResult, ic->streams[videoResult]};
    else
        videoStream = MoviraStreamSlot{};
    Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_INFO, "Video stream index: %d", videoStream.index);

    int audioResult = av_find_best_stream(ic, AVMEDIA_TYPE_AUDIO, -1, videoResult, nullptr, 0);
    if (audioResult >= 0 && audioResult < static_cast<int>(ic->nb_streams))
        audioStream = MoviraStreamSlot{audioResult, ic->streams[audioResult]};
    else
        audioStream = MoviraStreamSlot{};
    Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_INFO, "Audio stream index: %d", audioStream.index);

    if (videoStream.index < 0 && audioStream.index < 0) {
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "Failed to open file '%s' or configure filtergraph",
                      safeUrl.c_str());
        return fail();
    }
    return true;
}

int Movira::DecodeInterruptCb(void *opaque)
{
    auto *self = static_cast<Movira *>(opaque);
    ZoStreamReader *r = self->interruptReader.load();
    if (r && r->IsTimeout()) {
        Cos_LogPrintf("Movira::DecodeInterruptCb", __LINE__, TAG, COS_LOG_WARN, "Stream reader timeout");
        return 1;
    }
    // While the read thread runs, a stop lets its call in progress finish: the
    // reader cuts it itself when that takes too long.
    const bool aborting = self->abortRequest.load();
    if (r ? r->CutsBlockingCall(aborting) : aborting) {
        Cos_LogPrintf("Movira::DecodeInterruptCb", __LINE__, TAG, COS_LOG_WARN, "FFMpeg is aborting");
        return 1;
    }
    const int64_t deadline = self->openDeadlineUs.load();
    if (deadline != 0 && av_gettime_relative() > deadline) {
        if (!self->openTimedOut.exchange(true))
            Cos_LogPrintf("Movira::DecodeInterruptCb", __LINE__, TAG, COS_LOG_WARN, "Opening the input timed out");
        return 1;
    }
    return 0;
}

} // namespace movira
