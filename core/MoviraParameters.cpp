// Movira: parameters, URL classification, settings and getters.

#include "core/Movira.h"
#include "core/MoviraInternal.h"

#include <sys/stat.h>

extern "C" {
#include <libavutil/avstring.h>
}

#include "MoviraConfig.h"
#include "util/LogSafeText.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

#include "reader/ZoStreamReader.h"
#include "presenter/ZoAudioRender.h"
#include "presenter/ZoVideoDisplay.h"

namespace movira {

namespace {

// Null and empty both give an empty string, which InitParam takes as unset; a lone dot would match
// nearly any URL. The dot ties a match to a whole label: "example.com" becomes ".example.com",
// which "live.example.com" contains and "notexample.com" does not.
std::string EnsureLeadingDot(const char *suffix)
{
    std::string s = suffix ? suffix : "";
    if (!s.empty() && s[0] != '.') s.insert(s.begin(), '.');
    return s;
}

} // namespace

const std::string &LiveDomainSuffix()
{
    // Built on the first call, which C++ makes thread-safe for a local static, and then kept, so
    // callers may hold on to the reference.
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

// ---------------------------------------------------------------------------
// Parameters and URL classification

int Movira::InitParam(const ST_MVR_PARAM *param)
{
    // A non-empty url marks the player as initialized. It is assigned only after all checks have
    // passed, so a rejected call changes nothing and may be repeated with better parameters.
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
                  movira::LogSafeUrlText(copy).c_str(), param->bufferStrategy);
    // The range test relies on MVR_BUFFER_LIVE_DROP being the lowest strategy value and
    // MVR_BUFFER_LIVE_SPEEDUP the highest.
    if (copy.empty() || param->bufferStrategy < MVR_BUFFER_LIVE_DROP || param->bufferStrategy > MVR_BUFFER_LIVE_SPEEDUP) {
        Cos_LogPrintf("Movira::InitParam", __LINE__, TAG, COS_LOG_ERR, "Illegal parameters");
        return 1;
    }
    url = copy;
    bufferStrategy = param->bufferStrategy;
    isLiveDomain = false;
    isVodDomain = false;
    abortRequest = false;
    // The emptiness test is needed because find() locates an empty string at position 0, which
    // would make every URL live. A URL that holds both suffixes counts as live, since that one is
    // tried first.
    if (!LiveDomainSuffix().empty() && url.find(LiveDomainSuffix()) != std::string::npos)
        isLiveDomain = true;
    else if (!VodDomainSuffix().empty() && url.find(VodDomainSuffix()) != std::string::npos)
        isVodDomain = true;
    return 0;
}

bool Movira::IsVexaUrl() const { return url.find("vexa://") != std::string::npos; }

bool Movira::IsVodStream() const
{
    // Before the input is open only the chosen strategy can answer. Afterwards the first test that
    // decides wins, so their order matters; ParseStreamInfo uses the result to correct an
    // unsuitable strategy.
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic) return bufferStrategy.load() == MVR_BUFFER_VOD;
    // An unknown duration is AV_NOPTS_VALUE, a negative number, and so falls through to the tests
    // below.
    if (ic->duration >= 1) return true;
    std::string name = ic->url ? ic->url : "";
    struct stat st {};
    // A name that stat() finds is a file on this machine and counts as VOD even without a known
    // duration.
    if (!name.empty() && stat(name.c_str(), &st) == 0) return true;
    if (StartsWithNoCase(name, "vexa://")) return false;
    if (is_realtime(ic.get())) return false;
    if (StartsWithNoCase(name, "rtmp")) return false;
    if (!StartsWithNoCase(name, "http")) return false;
    if (ic->iformat && ic->iformat->name && strstr(ic->iformat->name, "hls")) return false;
    if (!ic->pb) return false;
    // What is left is HTTP other than HLS. A server that gives no length makes avio_size() return
    // a negative error, so such an endless stream counts as live.
    return avio_size(ic->pb) > 0;
}

// ---------------------------------------------------------------------------
// Settings

void Movira::SetPlaybackTimeout(int seconds)
{
    // Zero is accepted: ParseStreamInfo then sets no deadline for opening.
    if (seconds < 0) {
        Cos_LogPrintf("Movira::SetPlaybackTimeout", __LINE__, TAG, COS_LOG_ERR, "Param error: timeout %d", seconds);
        return;
    }
    playbackTimeoutSec = seconds;
    playbackTimeoutSet = true;
}

// ---------------------------------------------------------------------------
// Handing settings on to the components. An API call reaches a component's
// operation without componentLock held: the component takes its own lock, and
// may wait for a callback in progress (the audio device's lock), which may call
// in again.

Movira::ComponentUse::ComponentUse(Movira &player) : player_(player)
{
    std::lock_guard<std::mutex> lock(player_.componentLock);
    // Reading prepared and raising the count form one step under the lock, so whoever holds the
    // lock sees each active user already counted.
    active_ = player_.prepared.load();
    if (active_) ++player_.componentUsers;
}

Movira::ComponentUse::~ComponentUse()
{
    // A use that found the player unprepared was never counted and must not lower the count.
    if (!active_) return;
    std::lock_guard<std::mutex> lock(player_.componentLock);
    if (--player_.componentUsers == 0) player_.componentsIdle.notify_all();
}

int Movira::ComponentUsers()
{
    std::lock_guard<std::mutex> lock(componentLock);
    return componentUsers;
}

// Hands a setting to its component without holding componentLock, and repeats until no newer
// change came in meanwhile. If version 5 is being handed on while another thread stores version 6,
// the second look sees 6 and hands on again, so an older value cannot be the last to arrive.
// Callers must store the value and raise its version under componentLock first, then release the
// lock, as it is taken again here. The hand function must read the setting afresh on each pass.
template <typename Hand>
void Movira::HandOn(uint64_t SettingVersions::*version, Hand &&hand)
{
    auto current = [this, version] {
        std::lock_guard<std::mutex> lock(componentLock);
        return settingVersions.*version;
    };
    for (;;) {
        ComponentUse use(*this);
        if (!use) return;
        // Read before the hand-over: taken afterwards, a change made during it would go unnoticed.
        const uint64_t seen = current();
        hand();
        if (current() == seen) return;
    }
}

void Movira::HandWindowToDisplay()
{
    HandOn(&SettingVersions::display, [this] {
        HWND wnd;
        ST_MVR_RECT rect;
        {
            // Window and rectangle are copied together, so they come from the same state even when
            // SetDisplay runs on another thread. The lock is released before the display is
            // called.
            std::lock_guard<std::mutex> lock(componentLock);
            wnd = window.load();
            rect = displayRect;
        }
        if (videoDisplay) videoDisplay->SetDisplay(wnd, rect);
    });
}

int Movira::SetDisplay(HWND wnd, const ST_MVR_RECT *rect)
{
    // A window needs a rectangle of at least 1 by 1; a null window is accepted with any rectangle
    // or none.
    if (wnd != nullptr && (rect == nullptr || rect->width < 1 || rect->height < 1)) {
        Cos_LogPrintf("Movira::SetDisplay", __LINE__, TAG, COS_LOG_ERR, "Param error");
        return 1;
    }
    {
        std::lock_guard<std::mutex> lock(componentLock);
        window = wnd;
        if (rect) displayRect = *rect;
        ++settingVersions.display;
    }
    // Without a window the display only closes its video: its rectangle then does not matter.
    HandWindowToDisplay();
    MVR_LOG_THROTTLED("Movira::SetDisplay", TAG, COS_LOG_INFFILTER, "SetDisplay OK");
    return 0;
}

int Movira::VolumeFromFloat(float value)
{
    // NaN passes through clamp unchanged and has no valid integer result, so it is caught first
    // and means silence. Other values map to 0..128: 0.5 gives 64, 0.3 gives 38 and 1.7 gives 128.
    if (std::isnan(value)) return 0;
    double clamped = std::clamp(static_cast<double>(value), 0.0, 1.0);
    return static_cast<int>(std::lround(clamped * 128.0));
}

void Movira::SetVolume(float value)
{
    {
        // The render's volume is a plain value: set under the lock, it cannot meet a freed render.
        std::lock_guard<std::mutex> lock(componentLock);
        volume = VolumeFromFloat(value);
        ++settingVersions.sound;
        // Before preparation, or without an audio render, the value stays in the member alone.
        if (prepared.load() && audioRender) audioRender->volume = volume.load();
    }
    Cos_LogPrintf("Movira::SetVolume", __LINE__, TAG, COS_LOG_INFO, "SetVolume OK");
}

void Movira::SetMute(bool value)
{
    {
        std::lock_guard<std::mutex> lock(componentLock);
        mute = value;
        ++settingVersions.sound;
        // The application's choice wins over a step's silence and its pending unmute.
        if (prepared.load() && audioRender) audioRender->SetMute(value);
    }
    Cos_LogPrintf("Movira::SetMute", __LINE__, TAG, COS_LOG_INFO, "SetMute OK");
}

void Movira::RegisterGetAudioFrameCB(MVR_AUDIO_FRAME_CB cb)
{
    {
        std::lock_guard<std::mutex> lock(componentLock);
        audioFrameCb = cb;
        ++settingVersions.audioFrame;
    }
    HandOn(&SettingVersions::audioFrame, [this] {
        // Reads the member, not the cb argument, so that a repeated pass hands on the newest
        // registration.
        if (audioRender) audioRender->SetAudioFrameCallback(Handle(), audioFrameCb.load());
    });
    Cos_LogPrintf("Movira::RegisterGetAudioFrameCB", __LINE__, TAG, COS_LOG_INFO, "RegisterGetAudioFrameCB OK");
}

void Movira::RegisterGetVideoFrameCB(int format, MVR_VIDEO_FRAME_CB cb)
{
    {
        std::lock_guard<std::mutex> lock(componentLock);
        videoFrameCb = cb;
        videoFrameFormat = format;
        ++settingVersions.videoFrame;
    }
    HandOn(&SettingVersions::videoFrame, [this] {
        MVR_VIDEO_FRAME_CB current;
        int currentFormat;
        {
            // The pair as one registration left it.
            std::lock_guard<std::mutex> lock(componentLock);
            current = videoFrameCb.load();
            currentFormat = videoFrameFormat.load();
        }
        if (videoDisplay) videoDisplay->SetVideoFrameCallback(Handle(), currentFormat, current);
    });
    Cos_LogPrintf("Movira::RegisterGetVideoFrameCB", __LINE__, TAG, COS_LOG_INFO, "RegisterGetVideoFrameCB OK");
}

void Movira::RegisterResourceReleaseCB(MVR_RESOURCE_RELEASE_CB cb) { releaseCb = cb; }

void Movira::SetSyncContentCB(MVR_SYNC_CONTENT_CB cb)
{
    {
        std::lock_guard<std::mutex> lock(componentLock);
        syncContentCb = cb;
        ++settingVersions.syncContent;
    }
    HandOn(&SettingVersions::syncContent, [this] {
        if (videoDisplay) videoDisplay->SetSyncContentCallback(Handle(), syncContentCb.load());
    });
    Cos_LogPrintf("Movira::SetSyncContentCB", __LINE__, TAG, COS_LOG_INFO, "SetSyncContentCB OK");
}

int64_t Movira::GetDuration()
{
    // The local shared_ptr keeps the context alive for this call, even if formatContext is cleared
    // meanwhile.
    std::shared_ptr<AVFormatContext> ic = formatContext.load();
    if (!ic || abortRequest.load()) {
        Cos_LogPrintf("Movira::GetDuration", __LINE__, TAG, COS_LOG_WARN, "Not playing");
        return -1;
    }
    // An unknown duration is negative and reported as 0, while -1 means not playing. Otherwise
    // whole seconds are returned: 90700000 µs gives 90.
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
        // The lock covers only the use of reader; the time stamp is copied out and the rest works
        // on that copy.
        std::lock_guard<std::mutex> lock(componentLock);
        if (!prepared.load() || !reader) return -1;
        p = reader->lastReadPtsUs.load();
    }
    if (p < 0) return 0;
    // Time stamps need not begin at zero, so the start is subtracted. With a start of 1400000, a
    // last read of 11900000 and a duration of 10000000, the difference of 10500000 is cut to the
    // duration and the result is 10 seconds.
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
    // Counts as a component user instead of holding componentLock, so other calls are not held up
    // while the picture is made. Null is returned when the player is not prepared or has no
    // display.
    ComponentUse use(*this);
    if (use && videoDisplay) return videoDisplay->GetSnapshot(format);
    return nullptr;
}

int64_t Movira::GetCurrentPlaybackRealTime()
{
    // A short read made under the lock itself; 0 also stands for not prepared or no display.
    std::lock_guard<std::mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) return videoDisplay->RealTime();
    return 0;
}

void Movira::RegisterSyncTimestampListener(int64_t intervalMs, MVR_SYNC_TIMESTAMP_LISTENER listener)
{
    // Outside componentLock: replacing the listener waits for a call of the old
    // one in progress, and that call may use this player's API.
    ComponentUse use(*this);
    // Takes effect only on a prepared player with a display; the listener is not stored here for a
    // later hand-over.
    if (use && videoDisplay) videoDisplay->RegisterRealTimeListener(Handle(), intervalMs, listener);
}

uint64_t Movira::GetCurrentSyncTimestamp()
{
    std::lock_guard<std::mutex> lock(componentLock);
    if (prepared.load() && videoDisplay) return videoDisplay->SyncTimestamp();
    return 0;
}

} // namespace movira
