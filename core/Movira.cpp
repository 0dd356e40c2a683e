#include "core/Movira.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/time.h>
}
#include <SDL.h>

#include "MoviraConfig.h"
#include "util/LogSafeUrl.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"
#include "util/SystemInfo.h"

#include "reader/ZoStreamReader.h"
#include "decoder/ZoAudioDecoder.h"
#include "decoder/ZoVideoDecoder.h"
#include "decoder/ZoFrameQueue.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoClock.h"
#include "presenter/ZoVideoDisplay.h"

#define TAG "MOVIRA"

namespace movira {

void ComponentDelete::operator()(ZoStreamReader *p) const { delete p; }
void ComponentDelete::operator()(ZoAudioDecoder *p) const { delete p; }
void ComponentDelete::operator()(ZoVideoDecoder *p) const { delete p; }
void ComponentDelete::operator()(ZoAudioRender *p) const { delete p; }
void ComponentDelete::operator()(ZoVideoDisplay *p) const { delete p; }
// The scheduling client and the statistics reporter come with the network services.
void ComponentDelete::operator()(ZoGslb *) const {}
void ComponentDelete::operator()(ZoStatistic *) const {}

namespace {

// Players constructed in this process; the first sets the process up, the last tears it down.
int g_instance_count = 0;

// Which steps of the process-wide set-up ran, so the teardown undoes only those.
struct ProcessSetup {
    bool log = false;
    bool network = false;
    bool logCallback = false;
    bool sdl = false;
};
ProcessSetup g_setup;

std::string EnsureLeadingDot(const char *suffix)
{
    std::string s = suffix ? suffix : "";
    if (!s.empty() && s[0] != '.') s.insert(s.begin(), '.');
    return s;
}

const std::string &LiveDomainSuffix()
{
    static const std::string suffix = EnsureLeadingDot(MOVIRA_LIVE_DOMAIN_SUFFIX);
    return suffix;
}

const std::string &VodDomainSuffix()
{
    static const std::string suffix = EnsureLeadingDot(MOVIRA_VOD_DOMAIN_SUFFIX);
    return suffix;
}

bool StartsWithNoCase(const std::string &text, const char *prefix)
{
    return av_stristart(text.c_str(), prefix, nullptr) != 0;
}

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

void Movira::PlayerThreadJoin::operator()(SDL_Thread *thread) const
{
    if (thread) SDL_WaitThread(thread, nullptr);
}

int64_t Movira::NowMs() const { return av_gettime_relative() / 1000; }

void Movira::Post(int what, int arg1, int arg2) const
{
    if (messageFn) messageFn(struct_MVR_MESSAGE{what, arg1, arg2});
}

// ---------------------------------------------------------------------------
// Construction and the process-wide set-up

Movira::Movira(const std::string &logDir)
{
    messageFn = [this](const struct_MVR_MESSAGE &msg) { ZoMessageCb(msg); };

    if (g_instance_count == 0) {
        std::string dir = logDir;
        if (dir.empty()) dir = GetModuleDirectory("");
        if (dir.empty()) return;
        if (!IsDirectory(dir)) {
            std::error_code ignored;
            std::filesystem::create_directories(dir, ignored);
        }
        if (Cos_LogInit(dir.c_str()) != 0) {
            // The log keeps its count after a failed opening: close it so the next try starts anew.
            g_setup.log = true;
            return;
        }
        g_setup.log = true;

        // FFmpeg 5.1 registers its formats by itself.
        avformat_network_init();
        g_setup.network = true;
        av_log_set_level(AV_LOG_INFO);
        av_log_set_callback(&Movira::FFMpegLogCb);
        g_setup.logCallback = true;
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "av_register_all avformat_network_init");

        if (SDL_getenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE") == nullptr) SDL_setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", "1", 1);

        if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO) != 0) {
            Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_ERR, "Could not initialize SDL - %s", SDL_GetError());
            Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_ERR, "(Did you set the DISPLAY variable?)");
            return;
        }
        g_setup.sdl = true;
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "SDL_Init OK");
        SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
        SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
        // FFmpeg 5.1 locks internally: no lock manager to register.
        Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "av_lockmgr_register OK");
    }

    g_instance_count += 1;
    Cos_LogPrintf("Movira::Movira", __LINE__, TAG, COS_LOG_INFO, "Instance number %d", g_instance_count);
    constructed = true;
}

Movira::~Movira()
{
    Shutdown();
    Cos_LogPrintf("Movira::~Movira", __LINE__, TAG, COS_LOG_INFO, "Instance %d destructed", g_instance_count);
    g_instance_count -= 1;
    if (g_instance_count < 1) {
        g_instance_count = 0;
        Cos_LogPrintf("Movira::~Movira", __LINE__, TAG, COS_LOG_INFO, "SDL_Quit avformat_network_deinit");
        if (g_setup.sdl) SDL_Quit();
        if (g_setup.logCallback) av_log_set_callback(av_log_default_callback);
        if (g_setup.network) avformat_network_deinit();
        if (g_setup.log) Cos_LogClose();
        g_setup = ProcessSetup{};
    }
}

void Movira::FFMpegLogCb(void *, int level, const char *fmt, va_list args)
{
    const char *name = nullptr;
    char other[32];
    switch (level) {
    case AV_LOG_QUIET: name = "QUIET]"; break;
    case AV_LOG_PANIC: name = "PANIC]"; break;
    case AV_LOG_FATAL: name = "FATAL]"; break;
    case AV_LOG_ERROR: name = "ERROR]"; break;
    case AV_LOG_WARNING: name = "WARNING]"; break;
    case AV_LOG_INFO: name = "INFO]"; break;
    case AV_LOG_VERBOSE: name = "VERBOSE]"; break;
    case AV_LOG_DEBUG: name = "DEBUG]"; break;
    case AV_LOG_TRACE: name = "TRACE]"; break;
    default:
        snprintf(other, sizeof other, "LEVEL %d]", level);
        name = other;
        break;
    }
    std::string format = std::string("[FFMPEG ") + name + (fmt ? fmt : "");
    char text[2048];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = vsnprintf(text, sizeof text, format.c_str(), args);
#pragma GCC diagnostic pop
    if (n < 0) return;
    // FFmpeg names the input in its own lines: never let a password through.
    std::string safe = movira::LogSafeUrl(text);
    if (safe.size() > sizeof text - 1) safe.resize(sizeof text - 1);

    switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_ERR, "%s", safe.c_str());
        break;
    case AV_LOG_WARNING:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_WARN, "%s", safe.c_str());
        break;
    case AV_LOG_INFO:
    case AV_LOG_VERBOSE:
        Cos_LogPrintf("Movira::FFMpegLogCb", __LINE__, TAG, COS_LOG_INFO, "%s", safe.c_str());
        break;
    case AV_LOG_DEBUG:
    case AV_LOG_TRACE:
        Cos_LogPrintf(nullptr, 0, TAG, COS_LOG_DBG, "%s", safe.c_str());
        break;
    default:
        fprintf(stdout, "%s\n", safe.c_str());
        fflush(stdout);
        break;
    }
}

// ---------------------------------------------------------------------------
// Parameters and URL classification

int Movira::InitParam(const ST_MVR_PARAM *param)
{
    if (!url.empty()) {
        Cos_LogPrintf("Movira::InitParam", __LINE__, TAG, COS_LOG_ERR,
                      "Already initialized! Use Mvr_SwitchContentUrl to switch url.");
        return 1;
    }
    if (param == nullptr) {
        Cos_LogPrintf("Movira::InitParam", __LINE__, TAG, COS_LOG_ERR, "Illegal parameters");
        return 1;
    }
    std::string copy = param->url ? param->url : "";
    Cos_LogPrintf("Movira::InitParam", __LINE__, TAG, COS_LOG_INFO, "url: %s    buffer strategy: %d",
                  movira::LogSafeUrl(copy).c_str(), param->bufferStrategy);
    if (copy.empty() || param->bufferStrategy < MVR_BUFFER_LIVE_DROP || param->bufferStrategy > MVR_BUFFER_LIVE_SPEEDUP) {
        Cos_LogPrintf("Movira::InitParam", __LINE__, TAG, COS_LOG_ERR, "Illegal parameters");
        return 1;
    }
    url = copy;
    bufferStrategy = param->bufferStrategy;
    isLiveDomain = false;
    isVodDomain = false;
    abortRequest = false;
    if (!LiveDomainSuffix().empty() && url.find(LiveDomainSuffix()) != std::string::npos)
        isLiveDomain = true;
    else if (!VodDomainSuffix().empty() && url.find(VodDomainSuffix()) != std::string::npos)
        isVodDomain = true;
    return 0;
}

bool Movira::IsVexaUrl() const { return url.find("vexa://") != std::string::npos; }

bool Movira::IsVodStream() const
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic) return bufferStrategy.load() == MVR_BUFFER_VOD;
    if (ic->duration >= 1) return true;
    std::string name = ic->url ? ic->url : "";
    struct stat st {};
    if (!name.empty() && stat(name.c_str(), &st) == 0) return true;
    if (StartsWithNoCase(name, "vexa://")) return false;
    if (is_realtime(ic.get())) return false;
    if (StartsWithNoCase(name, "rtmp")) return false;
    if (!StartsWithNoCase(name, "http")) return false;
    if (ic->iformat && ic->iformat->name && strstr(ic->iformat->name, "hls")) return false;
    if (!ic->pb) return false;
    return avio_size(ic->pb) > 0;
}

AVDictionary *Movira::BuildOpenOptions(const std::string &url, int timeoutSec)
{
    AVDictionary *options = nullptr;
    av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    av_dict_set(&options, "fpsprobesize", "0", 0);
    if (url.find(".mp3") != std::string::npos) av_dict_set(&options, "fflags", "fastseek", 0);

    const int64_t timeoutUs = static_cast<int64_t>(timeoutSec) * 1000000;
    const char *key = nullptr;
    int64_t value = timeoutUs;
    if (StartsWithNoCase(url, "rtmp")) {
        key = "rw_timeout";
    } else if (StartsWithNoCase(url, "rtsp")) {
        key = "timeout"; // FFmpeg 5.1's RTSP socket I/O time-out (µs); "stimeout" is gone
    } else if (StartsWithNoCase(url, "http")) {
        key = "timeout";
        // HTTP hands it to tcp, whose option is an int: more would fail every open.
        value = std::min<int64_t>(timeoutUs, INT_MAX);
    }
    if (key && av_dict_set_int(&options, key, value, 0) < 0)
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_WARN, "Set timeout failed");
    return options;
}

bool Movira::ParseStreamInfo()
{
    const std::string safeUrl = movira::LogSafeUrl(url);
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

    AVDictionary *options = BuildOpenOptions(url, playbackTimeoutSec.load());
    int r;
    if (IsVexaUrl()) {
        // The real-time input format is not part of this build yet.
        avformat_free_context(ic);
        r = AVERROR_PROTOCOL_NOT_FOUND;
    } else {
        r = avformat_open_input(&ic, url.c_str(), nullptr, &options);
    }
    if (r < 0) {
        char err[64] = {0};
        av_strerror(r, err, sizeof err);
        Cos_LogPrintf("Movira::ParseStreamInfo", __LINE__, TAG, COS_LOG_ERR, "avformat_open_input error %d  : %s", r, err);
        av_dict_free(&options);
        return false;
    }
    std::shared_ptr<AVFormatContext> shared(ic, ic_deleter);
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
    if (self->abortRequest.load()) {
        Cos_LogPrintf("Movira::DecodeInterruptCb", __LINE__, TAG, COS_LOG_WARN, "FFMpeg is aborting");
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Settings

void Movira::SetPlaybackTimeout(int seconds)
{
    if (seconds < 0) {
        Cos_LogPrintf("Movira::SetPlaybackTimeout", __LINE__, TAG, COS_LOG_ERR, "Param error: timeout %d", seconds);
        return;
    }
    playbackTimeoutSec = seconds;
}

int Movira::SetDisplay(HWND wnd, const ST_MVR_RECT *rect)
{
    if (wnd != nullptr && (rect == nullptr || rect->width < 1 || rect->height < 1)) {
        Cos_LogPrintf("Movira::SetDisplay", __LINE__, TAG, COS_LOG_ERR, "Param error");
        return 1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        window = wnd;
        if (rect) displayRect = *rect;
        if (prepared.load() && videoDisplay) {
            ST_MVR_RECT r = rect ? *rect : ST_MVR_RECT{0, 0, 0, 0};
            videoDisplay->SetDisplay(wnd, r);
        }
    }
    MVR_LOG_THROTTLED("Movira::SetDisplay", TAG, COS_LOG_INFFILTER, "SetDisplay OK");
    return 0;
}

int Movira::VolumeFromFloat(float value)
{
    if (std::isnan(value)) return 0;
    double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
    return static_cast<int>(std::lround(clamped * 128.0));
}

void Movira::SetVolume(float value)
{
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        volume = VolumeFromFloat(value);
        if (prepared.load() && audioRender) audioRender->volume = volume.load();
    }
    Cos_LogPrintf("Movira::SetVolume", __LINE__, TAG, COS_LOG_INFO, "SetVolume OK");
}

void Movira::SetMute(bool value)
{
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        mute = value;
        if (prepared.load() && audioRender) audioRender->muted = value;
    }
    Cos_LogPrintf("Movira::SetMute", __LINE__, TAG, COS_LOG_INFO, "SetMute OK");
}

void Movira::RegisterGetAudioFrameCB(MVR_AUDIO_FRAME_CB cb)
{
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        audioFrameCb = cb;
        if (prepared.load() && audioRender) audioRender->SetAudioFrameCallback(Handle(), cb);
    }
    Cos_LogPrintf("Movira::RegisterGetAudioFrameCB", __LINE__, TAG, COS_LOG_INFO, "RegisterGetAudioFrameCB OK");
}

void Movira::RegisterGetVideoFrameCB(int format, MVR_VIDEO_FRAME_CB cb)
{
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        videoFrameCb = cb;
        videoFrameFormat = format;
        if (prepared.load() && videoDisplay) videoDisplay->SetVideoFrameCallback(Handle(), format, cb);
    }
    Cos_LogPrintf("Movira::RegisterGetVideoFrameCB", __LINE__, TAG, COS_LOG_INFO, "RegisterGetVideoFrameCB OK");
}

void Movira::RegisterResourceReleaseCB(MVR_RESOURCE_RELEASE_CB cb) { releaseCb = cb; }

void Movira::SetSyncContentCB(MVR_SYNC_CONTENT_CB cb)
{
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        syncContentCb = cb;
        if (prepared.load() && videoDisplay) videoDisplay->SetSyncContentCallback(Handle(), cb);
    }
    Cos_LogPrintf("Movira::SetSyncContentCB", __LINE__, TAG, COS_LOG_INFO, "SetSyncContentCB OK");
}

int64_t Movira::GetDuration()
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || abortRequest.load()) {
        Cos_LogPrintf("Movira::GetDuration", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return -1;
    }
    if (ic->duration < 0) return 0;
    MVR_LOG_THROTTLED("Movira::GetDuration", TAG, COS_LOG_INFFILTER, "GetDuration OK");
    return ic->duration / 1000000;
}

int64_t Movira::GetPlayableDuration()
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || abortRequest.load()) return -1;
    int64_t p;
    {
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        if (!prepared.load() || !reader) return -1;
        p = reader->lastReadPtsUs.load();
    }
    if (p < 0) return 0;
    int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
    int64_t d = p - start;
    if (d < 0)
        d = 0;
    else if (ic->duration > 0 && d > ic->duration)
        d = ic->duration;
    Cos_LogPrintf("Movira::GetPlayableDuration", __LINE__, TAG, COS_LOG_INFO, "GetPlayableDuration OK");
    return d / 1000000;
}

ST_MVR_VIDEO_FRAME *Movira::GetSnapshot(int format)
{
    std::lock_guard<std::recursive_mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) return videoDisplay->GetSnapshot(format);
    return nullptr;
}

int64_t Movira::GetCurrentPlaybackRealTime()
{
    std::lock_guard<std::recursive_mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) return videoDisplay->realTime.load();
    return 0;
}

void Movira::RegisterSyncTimestampListener(int64_t intervalMs, MVR_SYNC_TIMESTAMP_LISTENER listener)
{
    std::lock_guard<std::recursive_mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) videoDisplay->RegisterRealTimeListener(Handle(), intervalMs, listener);
}

uint64_t Movira::GetCurrentSyncTimestamp()
{
    std::lock_guard<std::recursive_mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) return videoDisplay->syncTimestamp.load();
    return 0;
}

// ---------------------------------------------------------------------------
// Preparation, the player thread and the teardown

int Movira::PrepareToPlay()
{
    if (prepared.load() || running.load()) {
        Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_ERR, "Shutdown should be called before prepare another play");
        return 1;
    }
    // A stop or failed start before this call must not cancel the new preparation.
    abortRequest = false;
    prepareCallMs = NowMs();
    running = true;
    SDL_Thread *thread = SDL_CreateThread(&Movira::PlayerThreadFunc, "player thread", this);
    // The old holder's thread has ended by now; releasing it joins it.
    playerThread.reset(thread);
    if (!thread) {
        Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_ERR, "SDL_CreateThread() player thread: %s", SDL_GetError());
        running = false;
        return 1;
    }
    Cos_LogPrintf("Movira::PrepareToPlay", __LINE__, TAG, COS_LOG_INFO, "SDL_CreateThread() player thread OK. Thread ID %lu.",
                  static_cast<unsigned long>(SDL_GetThreadID(thread)));
    return 0;
}

int Movira::PlayerThreadFunc(void *opaque)
{
    auto *self = static_cast<Movira *>(opaque);
    if (!self->PrepareToPlayAsync()) return 0;
    if (!self->running.load()) {
        self->ShutdownAsync();
        return 0;
    }
    int k = 0;
    while (self->running.load()) {
        if (self->EndOfInput()) {
            if (!self->completedPosted.exchange(true)) self->Post(MVR_MSG_COMPLETED);
        } else {
            if (k == 5) self->AdjustPktQueue();
            k = (k == 5 ? 0 : k) + 1;
            self->completedPosted = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    self->ShutdownAsync();
    return 0;
}

bool Movira::EndOfInput()
{
    // A stopped playback has no end to report: its aborted queues count empty,
    // and the reader's end mark lasts until it reads again.
    if (!started.load() || abortRequest.load()) return false;
    if (!reader || !reader->eof.load()) return false;
    if (packetAccesses) {
        if (audioStream.index >= 0 && packetAccesses->getPacketCount(audioStream.index) > 0) return false;
        if (videoStream.index >= 0 && packetAccesses->getPacketCount(videoStream.index) > 0) return false;
    }
    if (audioDecoder && audioDecoder->frameQueue && audioDecoder->frameQueue->Size() > 0) return false;
    if (videoDecoder && videoDecoder->frameQueue && videoDecoder->frameQueue->Size() > 0) return false;
    return true;
}

bool Movira::PrepareToPlayAsync()
{
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "PrepareToPlayAsync enter");
    prepareStartMs = NowMs();

    auto fail = [this]() {
        ShutdownAsync();
        // Cleared before the message, so that the application may prepare again or shut down at once.
        running = false;
        if (abortRequest.load()) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Playing is canceled while preparing");
        } else {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "PrepareToPlay error");
            Post(MVR_MSG_ERROR);
        }
        return false;
    };

    if (url.empty()) return fail();
    gslbStartMs = NowMs();
    cdnType.clear();
    if ((isLiveDomain.load() || isVodDomain.load()) && !IsVexaUrl()) ScheduleUrl();

    parseStartMs = NowMs();
    if (!ParseStreamInfo() || abortRequest.load()) return fail();
    parseEndMs = NowMs();

    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    Owned<ZoStreamReader> newReader = MakeOwned<ZoStreamReader>(ic, videoStream.index, audioStream.index);
    if (!newReader->valid) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Stream reader create error");
        newReader.reset();
        return fail();
    }
    reader = std::move(newReader);
    interruptReader = reader.get();
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Stream reader created");

    std::shared_ptr<SDL_cond> continueReadCond = reader->continueReadCond;
    std::shared_ptr<ZoSerial> serial = reader->serial;
    packetAccesses = reader->GetPacketAccesses();

    if (audioStream.stream) {
        audioDecoder = MakeOwned<ZoAudioDecoder>(ic, audioStream.index, continueReadCond, serial, packetAccesses);
        if (!(audioDecoder->IsValid() && audioDecoder->Init() >= 0)) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Audio decoder create error");
            CloseStreamComponent(audioStream.index);
        }
    }
    if (videoStream.stream) {
        videoDecoder = MakeOwned<ZoVideoDecoder>(ic, videoStream.index, continueReadCond, serial, packetAccesses, !IsVodStream());
        if (!(videoDecoder->IsValid() && videoDecoder->Init() >= 0)) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_WARN, "Video decoder create error");
            CloseStreamComponent(videoStream.index);
        }
    }
    if (!audioDecoder && !videoDecoder) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Both audio and video decoders are NULL");
        return fail();
    }
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Decoders created");

    std::shared_ptr<ZoClock> masterClock;
    if (audioDecoder) {
        AVCodecContext *codec = audioDecoder->codecContext;
        uint64_t layout = 0;
        int channels = 0, sampleRate = 0;
        if (codec) {
            layout = codec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? codec->ch_layout.u.mask : 0;
            channels = codec->ch_layout.nb_channels;
            sampleRate = codec->sample_rate;
        }
        audioRender = MakeOwned<ZoAudioRender>(serial, audioDecoder->GetFrameAccesses(), layout, channels, sampleRate);
        // Mute, volume and the callbacks reach the presenters with the hand-over below.
        if (audioRender->IsValid()) {
            masterClock = audioRender->GetClock();
        } else {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Audio render create error");
            Post(MVR_MSG_AUDIO_DEVICE_OPEN_FAILED);
            CloseStreamComponent(audioStream.index);
        }
    }
    if (videoDecoder) {
        double maxFrameDuration = (ic->iformat && (ic->iformat->flags & AVFMT_TS_DISCONT)) ? 10.0 : 3600.0;
        videoDisplay = MakeOwned<ZoVideoDisplay>(serial, masterClock, videoDecoder->GetFrameAccesses(), maxFrameDuration);
        if (!videoDisplay->IsValid()) {
            Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Video display create error");
            CloseStreamComponent(videoStream.index);
        }
    }
    if (!audioRender && !videoDisplay) {
        Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_ERR, "Both audio and video presenters are NULL");
        return fail();
    }
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "Presenters created");

    // Every component posts through the player's one dispatcher.
    reader->messageFn.Set(messageFn);
    if (audioDecoder) audioDecoder->messageFn.Set(messageFn);
    if (videoDecoder) videoDecoder->messageFn.Set(messageFn);
    if (audioRender) audioRender->messageFn.Set(messageFn);
    if (videoDisplay) videoDisplay->messageFn.Set(messageFn);

    if (isLiveDomain.load() || isVodDomain.load()) CreateStatistic();

    {
        // Settings changed while the components were being made reach them here.
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        HandSettingsToComponents();
        prepared = true;
    }
    preparedMs = NowMs();
    Cos_LogPrintf("Movira::PrepareToPlayAsync", __LINE__, TAG, COS_LOG_INFO, "PrepareToPlay OK");
    Post(MVR_MSG_PREPARED);
    return true;
}

void Movira::HandSettingsToComponents()
{
    if (audioRender) {
        audioRender->muted = mute.load();
        audioRender->volume = volume.load();
        audioRender->SetAudioFrameCallback(Handle(), audioFrameCb.load());
    }
    if (videoDisplay) {
        if (MVR_VIDEO_FRAME_CB cb = videoFrameCb.load()) videoDisplay->SetVideoFrameCallback(Handle(), videoFrameFormat.load(), cb);
        if (MVR_SYNC_CONTENT_CB cb = syncContentCb.load()) videoDisplay->SetSyncContentCallback(Handle(), cb);
        // The window is handed over by Start, on the thread that will own it.
    }
}

// The scheduling request comes with the network services: until then the
// application's URL plays.
void Movira::ScheduleUrl() {}

// The statistics reporter comes with the network services.
void Movira::CreateStatistic() {}

void Movira::CloseStreamComponent(int streamIndex)
{
    if (streamIndex == audioStream.index) {
        audioStream = MoviraStreamSlot{};
        audioRender.reset();
        audioDecoder.reset();
    } else if (streamIndex == videoStream.index) {
        videoStream = MoviraStreamSlot{};
        videoDisplay.reset();
        videoDecoder.reset();
    }
    if (reader) {
        if (streamIndex == reader->audioIndex) {
            reader->audioIndex = -1;
            reader->audioStream = nullptr;
            reader->audioQueue.reset();
        } else if (streamIndex == reader->videoIndex) {
            reader->videoIndex = -1;
            reader->videoStream = nullptr;
            reader->videoQueue.reset();
        }
    }
}

void Movira::ShutdownAsync()
{
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "ShutdownAsync enter");
    {
        // From here no API call reaches a component.
        std::lock_guard<std::recursive_mutex> lock(componentLock);
        prepared = false;
    }
    stepPending = false;
    stepAwaitingSeek = false;
    statistic.reset();
    gslb.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Statistic and glsb destroyed");
    videoDisplay.reset();
    audioRender.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Presenters destroyed");
    videoDecoder.reset();
    audioDecoder.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Decoders destroyed");
    interruptReader = nullptr;
    reader.reset();
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "Stream reader destroyed");
    packetAccesses.reset();
    videoStream = MoviraStreamSlot{};
    audioStream = MoviraStreamSlot{};
    formatContext.store(nullptr);
    prepared = false;
    Cos_LogPrintf("Movira::ShutdownAsync", __LINE__, TAG, COS_LOG_INFO, "ShutdownAsync OK");
}

// ---------------------------------------------------------------------------
// Playback control

void Movira::SetPlaybackState(int state)
{
    if (playbackState.exchange(state) != state) Post(MVR_MSG_PLAYBACK_STATE_CHANGED, state, 0);
}

int Movira::Start()
{
    if (started.load()) {
        Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Already started, skip this call");
        return 0;
    }
    abortRequest = false;
    if (!prepared.load()) {
        Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Wait till prepared");
        // Stop from another thread ends the wait: it cancels the preparation.
        while (running.load() && !prepared.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A stop from another thread during the wait cancels this start, also when
    // it came after the preparation's own test of the abort request.
    if (!prepared.load() || !running.load() || abortRequest.load()) {
        abortRequest = true;
        return 1;
    }
    // The state says playing: the components must not stay paused from before.
    paused = false;
    reader->paused = false;
    if (audioRender) audioRender->SetPause(false);
    if (videoDisplay) videoDisplay->SetPause(false);

    Post(MVR_MSG_BUFFERING_START);
    reader->StartRead();
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Stream reader started");
    if (audioDecoder) audioDecoder->StartDecode();
    if (videoDecoder) videoDecoder->StartDecode();
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Decoders started");
    if (audioRender) audioRender->StartPresent();
    if (videoDisplay) {
        if (HWND wnd = window.load()) videoDisplay->SetDisplay(wnd, displayRect);
        videoDisplay->StartPresent();
    }
    StartStatistic();
    started = true;
    SetPlaybackState(MVR_PLAYBACK_STATE_PLAYING);
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Presenters started");
    Cos_LogPrintf("Movira::Start", __LINE__, TAG, COS_LOG_INFO, "Start OK");
    return 0;
}

void Movira::StartStatistic() {}
void Movira::StopStatistic() {}

void Movira::Pause()
{
    paused = true;
    if (!PreparationInProgress()) {
        if (reader) reader->paused = true;
        if (audioRender) audioRender->SetPause(true);
        if (videoDisplay) videoDisplay->SetPause(true);
    }
    SetPlaybackState(MVR_PLAYBACK_STATE_PAUSED);
    Cos_LogPrintf("Movira::Pause", __LINE__, TAG, COS_LOG_INFO, "Pause OK");
}

void Movira::Resume()
{
    paused = false;
    if (!PreparationInProgress()) {
        // A paused seek still waiting for its frame would pause again after it.
        CancelPendingStep();
        if (reader) reader->paused = false;
        if (audioRender) audioRender->SetPause(false);
        if (videoDisplay) videoDisplay->SetPause(false);
    }
    SetPlaybackState(MVR_PLAYBACK_STATE_PLAYING);
    Cos_LogPrintf("Movira::Resume", __LINE__, TAG, COS_LOG_INFO, "Resume OK");
}

void Movira::Stop()
{
    if (abortRequest.load()) {
        Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Already stopped, skip this call");
        return;
    }
    abortRequest = true;
    if (PreparationInProgress()) {
        SetPlaybackState(MVR_PLAYBACK_STATE_STOPPED);
        Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stop OK");
        return;
    }
    CancelPendingStep();
    if (reader) reader->StopRead();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stream reader stopped");
    if (videoDecoder) videoDecoder->StopDecode();
    if (audioDecoder) audioDecoder->StopDecode();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Decoders stopped");
    if (videoDisplay) videoDisplay->StopPresent();
    if (audioRender) audioRender->StopPresent();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Presenters stopped");
    StopStatistic();
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Statistic stopped");
    started = false;
    SetPlaybackState(MVR_PLAYBACK_STATE_STOPPED);
    Cos_LogPrintf("Movira::Stop", __LINE__, TAG, COS_LOG_INFO, "Stop OK");
}

void Movira::Shutdown()
{
    if (!running.load()) {
        Cos_LogPrintf("Movira::Shutdown", __LINE__, TAG, COS_LOG_WARN, "Already shutdown, skip this call");
        // A failed preparation's thread may still be finishing: never free the player under it.
        playerThread.reset();
        url.clear();
        bufferStrategy = -1;
        return;
    }
    if (!abortRequest.load()) Stop();
    running = false;
    playerThread.reset();
    started = false;
    url.clear();
    bufferStrategy = -1;
    if (MVR_RESOURCE_RELEASE_CB cb = releaseCb.load()) cb(Handle());
    sampleCount = 0;
    emptyChecks = 0;
    speedPercent = 100;
    std::fill(std::begin(samples), std::end(samples), 0.0f);
    Cos_LogPrintf("Movira::Shutdown", __LINE__, TAG, COS_LOG_INFO, "Shutdown OK");
}

int Movira::SeekTo(int64_t seconds)
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || !reader || abortRequest.load() || PreparationInProgress()) {
        Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return 1;
    }
    if (ic->duration < 1) {
        Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_ERR, "Total duration is invalid");
        return 1;
    }
    SetPlaybackState(MVR_PLAYBACK_STATE_SEEKING);
    const int64_t start = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
    int64_t target;
    // Saturate instead of overflowing on absurd positions.
    if (__builtin_mul_overflow(seconds, int64_t{1000000}, &target) || __builtin_add_overflow(target, start, &target))
        target = seconds < 0 ? INT64_MIN + 1 : INT64_MAX;
    if (!reader->seekReq.load(std::memory_order_acquire)) {
        reader->seekPos = target;
        reader->seekRel = 0;
        reader->seekFlags = 0;
        reader->seekReq.store(true, std::memory_order_release);
        SDL_CondSignal(reader->continueReadCond.get());
    }
    if (paused.load() && videoDisplay) {
        CancelPendingStep();
        const bool wasMuted = audioRender ? audioRender->muted.load() : true;
        if (!wasMuted) audioRender->muted = true;
        Resume();
        std::lock_guard<std::recursive_mutex> displayLock(videoDisplay->displayMutex);
        stepWasMuted = wasMuted;
        stepPending = true;
        videoDisplay->afterStepFn = [this, wasMuted]() { RepauseAfterStep(wasMuted); };
        // The step is raised when the seek has completed: frames still queued
        // from before the seek must not be taken for the new position's frame.
        stepAwaitingSeek = true;
    }
    Cos_LogPrintf("Movira::SeekTo", __LINE__, TAG, COS_LOG_INFO, "Seek OK");
    return 0;
}

void Movira::RepauseAfterStep(bool wasMuted)
{
    stepPending = false;
    Pause();
    if (!wasMuted && audioRender) {
        // A device callback already past its pause test would play the sound
        // after the unmute: wait for it to finish first.
        if (audioRender->deviceId != 0) {
            SDL_LockAudioDevice(audioRender->deviceId);
            SDL_UnlockAudioDevice(audioRender->deviceId);
        }
        audioRender->muted = false;
    }
}

void Movira::RaiseStepAfterSeek()
{
    if (!stepAwaitingSeek.load() || !videoDisplay) return;
    std::lock_guard<std::recursive_mutex> displayLock(videoDisplay->displayMutex);
    if (stepAwaitingSeek.exchange(false) && stepPending.load()) videoDisplay->step = true;
}

void Movira::CancelPendingStep()
{
    if (!stepPending.load() || !videoDisplay) return;
    std::lock_guard<std::recursive_mutex> displayLock(videoDisplay->displayMutex);
    if (!stepPending.exchange(false)) return;
    stepAwaitingSeek = false;
    videoDisplay->step = false;
    videoDisplay->afterStepFn = nullptr;
    if (!stepWasMuted.load() && audioRender) audioRender->muted = false;
}

int64_t Movira::GetCurrentPlaybackTime()
{
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || abortRequest.load() || PreparationInProgress() || !prepared.load()) {
        Cos_LogPrintf("Movira::GetCurrentPlaybackTime", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return 0;
    }
    double t = NAN;
    if (videoDisplay) t = videoDisplay->GetClock()->GetPts();
    if (std::isnan(t) && audioRender) t = audioRender->GetClock()->GetPts();
    if (std::isnan(t)) return 0;
    if (ic->start_time != AV_NOPTS_VALUE) t -= static_cast<double>(ic->start_time) / 1000000.0;
    t = std::max(t, 0.0);
    if (ic->duration >= 1) t = std::min(t, static_cast<double>(ic->duration) / 1000000.0);
    MVR_LOG_THROTTLED("Movira::GetCurrentPlaybackTime", TAG, COS_LOG_INFFILTER, "GetCurrentPlaybackTime OK");
    return static_cast<int64_t>(t);
}

// ---------------------------------------------------------------------------
// Messages

void Movira::RegisterMessageCB(MVR_MESSAGE_CB cb)
{
    // The components hold the player's dispatcher from their preparation on;
    // the application's callback is read once per message.
    messageCb = cb;
}

void Movira::ZoMessageCb(const struct_MVR_MESSAGE &msg)
{
    MVR_MESSAGE_CB cb = messageCb.load();
    const bool deliver = cb != nullptr;
    auto line = [deliver](unsigned int level, const char *text) {
        if (deliver) Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, level, "%s", text);
    };
    switch (msg.what) {
    case MVR_MSG_ERROR: line(COS_LOG_ERR, "MVR_MSG_ERROR"); break;
    case MVR_MSG_PREPARED: line(COS_LOG_INFO, "MVR_MSG_PREPARED"); break;
    case MVR_MSG_COMPLETED:
        if (reader && reader->readFinished.load()) return;
        line(COS_LOG_INFO, "MVR_MSG_COMPLETED");
        break;
    case MVR_MSG_VIDEO_SIZE_CHANGED:
        if (deliver)
            Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, COS_LOG_INFO, "%s: width = %d, height = %d\n",
                          "MVR_MSG_VIDEO_SIZE_CHANGED ", msg.arg1, msg.arg2);
        break;
    case MVR_MSG_VIDEO_RENDERING_START:
        line(COS_LOG_INFO, "MVR_MSG_VIDEO_RENDERING_START");
        if (videoStream.index >= 0) {
            firstFrameMs = NowMs();
            if (deliver) OutputFristFrameInfo();
        }
        break;
    case MVR_MSG_AUDIO_RENDERING_START:
        if (videoStream.index < 0 && audioStream.index >= 0) {
            firstFrameMs = NowMs();
            if (deliver) OutputFristFrameInfo();
        }
        line(COS_LOG_INFO, "MVR_MSG_AUDIO_RENDERING_START");
        break;
    case MVR_MSG_VIDEO_FIRST_PKT:
        line(COS_LOG_INFO, "MVR_MSG_VIDEO_FIRST_PKT");
        if (videoStream.index >= 0) firstPacketMs = NowMs();
        break;
    case MVR_MSG_AUDIO_FIRST_PKT:
        line(COS_LOG_INFO, "MVR_MSG_AUDIO_FIRST_PKT");
        if (videoStream.index < 0 && audioStream.index >= 0) firstPacketMs = NowMs();
        break;
    case MVR_MSG_BUFFERING_START: {
        bool expected = false;
        if (IsVexaUrl() || !buffering.compare_exchange_strong(expected, true)) return;
        line(COS_LOG_INFO, "MVR_MSG_BUFFERING_START");
        break;
    }
    case MVR_MSG_BUFFERING_END: {
        bool expected = true;
        if (IsVexaUrl() || !buffering.compare_exchange_strong(expected, false)) return;
        line(COS_LOG_INFO, "MVR_MSG_BUFFERING_END");
        break;
    }
    case MVR_MSG_SEEK_COMPLETED:
        line(COS_LOG_INFO, "MVR_MSG_SEEK_COMPLETED");
        SetPlaybackState(paused.load() ? MVR_PLAYBACK_STATE_PAUSED : MVR_PLAYBACK_STATE_PLAYING);
        RaiseStepAfterSeek();
        break;
    case MVR_MSG_PLAYBACK_STATE_CHANGED:
        if (deliver)
            Cos_LogPrintf("Movira::ZoMessageCb", __LINE__, TAG, COS_LOG_INFO, "%s, new state: %d", "MVR_MSG_PLAYBACK_STATE_CHANGED",
                          msg.arg1);
        break;
    case MVR_MSG_VIDEO_PARSE_ERROR: line(COS_LOG_ERR, "MVR_MSG_VIDEO_PARSE_ERROR"); break;
    case MVR_MSG_AUDIO_DEVICE_OPEN_FAILED: line(COS_LOG_INFO, "MVR_MSG_AUDIO_DEVICE_OPEN_FAILED"); break;
    default: break;
    }
    if (cb) cb(Handle(), msg);
}

void Movira::OutputFristFrameInfo()
{
    const long long first = firstFrameMs.load(), call = prepareCallMs.load(), prepStart = prepareStartMs.load(),
                    done = preparedMs.load(), gslbStart = gslbStartMs.load(), parseStart = parseStartMs.load(),
                    parseEnd = parseEndMs.load(), packet = firstPacketMs.load();
    Cos_LogPrintf("Movira::OutputFristFrameInfo", __LINE__, TAG, COS_LOG_INFO,
                  "renderTotalDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  prepareDuration = %lld\n"
                  "   \t\t\t\t\t\t\t\t\t  gslbDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  parsedStreamDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  firstPktDuration = %lld\n"
                  " \t\t\t\t\t\t\t\t\t  renderFirstFrameDuration = %lld",
                  first - call, done - prepStart, parseStart - gslbStart, parseEnd - parseStart, packet - done, first - packet);
}

// ---------------------------------------------------------------------------
// Buffering detection and live catch-up

void Movira::AdjustPktQueue()
{
    BufferCheckInput in;
    in.hasVideo = videoStream.index >= 0;
    in.hasAudio = audioStream.index >= 0;
    if (packetAccesses) {
        if (in.hasVideo) in.videoMs = packetAccesses->getCachedDurationMs(videoStream.index, true);
        if (in.hasAudio) in.audioMs = packetAccesses->getCachedDurationMs(audioStream.index, false);
    }
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    in.hls = ic && ic->iformat && ic->iformat->name && strstr(ic->iformat->name, "hls");
    in.vexa = IsVexaUrl();
    in.strategy = bufferStrategy.load();
    in.inputEnded = reader && reader->eof.load();

    BufferCheckActions act;
    act.post = [this](int what) { Post(what); };
    act.flush = [this](int ms) {
        // A component that could not be made is absent although its stream index was kept.
        if (videoStream.index >= 0 && videoDecoder) videoDecoder->dropNonKeyAfterFlush = true;
        if (reader) reader->Flush(ms);
    };
    act.setSpeed = [this](int percent) {
        if (audioStream.index >= 0) {
            if (audioRender) audioRender->SetPlaybackSpeed(percent);
        } else if (videoDisplay) {
            videoDisplay->SetPlaybackSpeed(percent);
        }
    };
    RunBufferCheck(in, act);
}

void Movira::RunBufferCheck(const BufferCheckInput &in, const BufferCheckActions &act)
{
    static std::atomic<int> durationLineCounter{0};
    const int A = in.audioMs, V = in.videoMs;
    int c = durationLineCounter.load();
    while (!durationLineCounter.compare_exchange_weak(c, c == 20 ? 0 : c + 1)) {
    }
    if (c == 20) Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d", A, V);

    // Once the input is read to its end the queues report no span (their last
    // entry is the end marker), yet nothing is missing: that is no buffering.
    const bool empty = !in.inputEnded && (in.hasAudio || in.hasVideo) && (!in.hasAudio || A == 0) && (!in.hasVideo || V == 0);
    if (empty) {
        if (++emptyChecks >= 3) {
            if (!buffering.load()) act.post(MVR_MSG_BUFFERING_START);
            emptyChecks = 0;
        }
    } else {
        if (buffering.load()) act.post(MVR_MSG_BUFFERING_END);
        emptyChecks = 0;
    }

    const int d = in.hasAudio ? A : V;
    int T = 0, D = 0;
    switch (in.strategy) {
    case MVR_BUFFER_LIVE_DROP:
        T = in.hls ? 10000 : 3000;
        D = in.hls ? 5000 : 1000;
        break;
    case MVR_BUFFER_LIVE_STABLE_DROP:
        T = in.hls ? 10000 : 5000;
        D = T;
        break;
    case MVR_BUFFER_LIVE_SPEEDUP:
        if (in.hls) {
            T = 10000;
            D = 7000;
        } else if (in.vexa) {
            T = 50;
            D = 0;
        } else {
            T = 1500;
            D = 1000;
        }
        break;
    default: return;
    }

    if (in.strategy == MVR_BUFFER_LIVE_DROP || in.strategy == MVR_BUFFER_LIVE_STABLE_DROP) {
        if (d < T) {
            sampleCount = 0;
            return;
        }
        samples[sampleCount++] = static_cast<float>(d) / 1000.0f;
        if (sampleCount < 6) return;
        sampleCount = 0;
        if (in.strategy == MVR_BUFFER_LIVE_STABLE_DROP && !(GetVariance(samples) < 0.5f)) return;
        act.flush(d - D);
        return;
    }

    // Speed-up
    if (d >= T && speedPercent.load() == 100) {
        samples[sampleCount++] = static_cast<float>(d) / 1000.0f;
        if (sampleCount == 6) {
            sampleCount = 0;
            if (GetVariance(samples) < 0.5f) {
                speedPercent = 120;
                act.setSpeed(120);
                Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d,playback speed is %f.",
                              A, V, static_cast<double>(static_cast<float>(speedPercent.load()) / 100.0f));
            }
        }
    } else {
        sampleCount = 0;
    }
    if (d <= D && speedPercent.load() != 100) {
        speedPercent = 100;
        act.setSpeed(100);
        Cos_LogPrintf("Movira::AdjustPktQueue", __LINE__, TAG, COS_LOG_INFO, "A duration is %d, V duration is %d,playback speed is %f", A, V,
                      static_cast<double>(static_cast<float>(speedPercent.load()) / 100.0f));
    }
}

float Movira::GetVariance(const float (&s)[6])
{
    float mean = (0.0f + s[0] + s[1] + s[2] + s[3] + s[4] + s[5]) / 6.0f;
    float sum = 0.0f;
    for (float v : s) sum += (v - mean) * (v - mean);
    float result = sqrtf(sum / 6.0f);
    Cos_LogPrintf("Movira::GetVariance", __LINE__, TAG, COS_LOG_INFO, "duration [%f,%f,%f,%f,%f,%f],var %f", s[0], s[1], s[2], s[3], s[4],
                  s[5], static_cast<double>(result));
    return result;
}

} // namespace movira
