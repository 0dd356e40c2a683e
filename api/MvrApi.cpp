// The exported functions: each logs its entry, tests the handle and forwards to
// the player object. No exception crosses this interface.
#include <memory>
#include <string>

#include "api/movira_api.h"
#include "core/Movira.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"
#include "util/SystemInfo.h"

#define TAG "MVR_API"
#define ENTER(func, ...) Cos_LogPrintf(func, __LINE__, TAG, COS_LOG_INFO, __VA_ARGS__)

namespace {

using movira::Movira;

Movira *Player(MVR_HANDLE handle) { return static_cast<Movira *>(handle); }

// Runs body; an exception gives the function's failure result instead.
template <typename Result, typename Body>
Result Guarded(Result failure, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void Guarded(Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

} // namespace

extern "C" {

MVR_EXPORT const char *Mvr_GetSDKVersion(void)
{
    // Computed once; the text stays at one address until the library is unloaded.
    static const std::string version = Guarded(std::string("Unknown version"), [] { return GetSdkVersion(); });
    return version.c_str();
}

MVR_EXPORT int Mvr_Create(const char *logDir, MVR_HANDLE *outHandle)
{
    if (outHandle == nullptr) return 1;
    return Guarded(1, [&] {
        std::unique_ptr<Movira> player = Movira::Create(logDir ? logDir : "");
        if (!player) return 1;
        ENTER("Mvr_Create", "enter");
        *outHandle = player.release();
        return 0;
    });
}

MVR_EXPORT int Mvr_InitParam(MVR_HANDLE handle, const ST_MVR_PARAM *param)
{
    ENTER("Mvr_InitParam", "enter");
    if (!handle) return 1;
    return Guarded(1, [&] { return Player(handle)->InitParam(param); });
}

MVR_EXPORT int Mvr_SwitchContentUrl(MVR_HANDLE handle, const ST_MVR_PARAM *param)
{
    ENTER("Mvr_SwitchContentUrl", "enter");
    if (!handle) return 1;
    return Guarded(1, [&] {
        Movira *p = Player(handle);
        p->Shutdown();
        if (p->InitParam(param) != 0) return 1;
        return p->PrepareToPlay();
    });
}

MVR_EXPORT void Mvr_SetPlaybackTimeout(MVR_HANDLE handle, int seconds)
{
    ENTER("Mvr_SetPlaybackTimeout", "enter: timeout %d", seconds);
    if (!handle) return;
    Player(handle)->SetPlaybackTimeout(seconds);
}

MVR_EXPORT int Mvr_PrepareToPlay(MVR_HANDLE handle)
{
    ENTER("Mvr_PrepareToPlay", "enter");
    if (!handle) return 1;
    return Guarded(1, [&] { return Player(handle)->PrepareToPlay(); });
}

MVR_EXPORT int Mvr_Start(MVR_HANDLE handle)
{
    ENTER("Mvr_Start", "enter");
    if (!handle) return 1;
    return Guarded(1, [&] { return Player(handle)->Start(); });
}

MVR_EXPORT void Mvr_Pause(MVR_HANDLE handle)
{
    ENTER("Mvr_Pause", "enter");
    if (!handle) return;
    Guarded([&] {
        if (Player(handle)->IsVodStream())
            Player(handle)->Pause();
        else
            Cos_LogPrintf("Mvr_Pause", __LINE__, TAG, COS_LOG_ERR, "Live playing can't be paused");
    });
}

MVR_EXPORT void Mvr_Resume(MVR_HANDLE handle)
{
    ENTER("Mvr_Resume", "enter");
    if (!handle) return;
    Guarded([&] {
        if (Player(handle)->IsVodStream())
            Player(handle)->Resume();
        else
            Cos_LogPrintf("Mvr_Resume", __LINE__, TAG, COS_LOG_ERR, "Live playing can't be paused");
    });
}

MVR_EXPORT void Mvr_Stop(MVR_HANDLE handle)
{
    ENTER("Mvr_Stop", "enter");
    if (!handle) return;
    Guarded([&] { Player(handle)->Stop(); });
}

MVR_EXPORT void Mvr_Shutdown(MVR_HANDLE handle)
{
    ENTER("Mvr_Shutdown", "enter");
    if (!handle) return;
    Guarded([&] {
        Movira *p = Player(handle);
        p->Shutdown();
        delete p;
    });
}

MVR_EXPORT int Mvr_SetDisplay(MVR_HANDLE handle, HWND window, const ST_MVR_RECT *rect)
{
    if (window == nullptr)
        ENTER("Mvr_SetDisplay", "enter: Window is NULL");
    else if (rect)
        ENTER("Mvr_SetDisplay", "enter: left %d, top %d, width %d, height %d", rect->left, rect->top, rect->width, rect->height);
    else
        ENTER("Mvr_SetDisplay", "enter: Display rect is NULL");
    if (!handle) return 1;
    return Guarded(1, [&] { return Player(handle)->SetDisplay(window, rect); });
}

MVR_EXPORT void Mvr_SetVolume(MVR_HANDLE handle, float volume)
{
    ENTER("Mvr_SetVolume", "enter: volume %f", static_cast<double>(volume));
    if (!handle) return;
    Player(handle)->SetVolume(volume);
}

MVR_EXPORT void Mvr_SetMute(MVR_HANDLE handle, bool mute)
{
    ENTER("Mvr_SetMute", "enter: mute %s", mute ? "on" : "off");
    if (!handle) return;
    Player(handle)->SetMute(mute);
}

MVR_EXPORT int Mvr_GetPlaybackState(MVR_HANDLE handle)
{
    MVR_LOG_THROTTLED("Mvr_GetPlaybackState", TAG, COS_LOG_INFFILTER, "enter");
    if (!handle) return -1;
    return Player(handle)->GetPlaybackState();
}

MVR_EXPORT int64_t Mvr_GetCurrentPlaybackTime(MVR_HANDLE handle)
{
    MVR_LOG_THROTTLED("Mvr_GetCurrentPlaybackTime", TAG, COS_LOG_INFFILTER, "enter");
    if (!handle) return -1;
    return Guarded(int64_t{0}, [&] { return Player(handle)->GetCurrentPlaybackTime(); });
}

MVR_EXPORT int64_t Mvr_GetDuration(MVR_HANDLE handle)
{
    MVR_LOG_THROTTLED("Mvr_GetDuration", TAG, COS_LOG_INFFILTER, "enter");
    if (!handle) return -1;
    return Player(handle)->GetDuration();
}

MVR_EXPORT int64_t Mvr_GetPlayableDuration(MVR_HANDLE handle)
{
    MVR_LOG_THROTTLED("Mvr_GetPlayableDuration", TAG, COS_LOG_INFFILTER, "enter");
    if (!handle) return -1;
    return Player(handle)->GetPlayableDuration();
}

MVR_EXPORT int Mvr_SeekTo(MVR_HANDLE handle, int64_t seconds)
{
    ENTER("Mvr_SeekTo", "enter: time %lld", static_cast<long long>(seconds));
    if (!handle) return 1;
    return Guarded(1, [&] {
        if (!Player(handle)->IsVodStream()) return 1;
        return Player(handle)->SeekTo(seconds);
    });
}

MVR_EXPORT ST_MVR_VIDEO_FRAME *Mvr_GetSnapshot(MVR_HANDLE handle, int format)
{
    ENTER("Mvr_GetSnapshot", "enter: format %d", format);
    if (!handle) return nullptr;
    return Guarded(static_cast<ST_MVR_VIDEO_FRAME *>(nullptr), [&] { return Player(handle)->GetSnapshot(format); });
}

MVR_EXPORT void Mvr_RegisterMessageCB(MVR_HANDLE handle, MVR_MESSAGE_CB cb)
{
    ENTER("Mvr_RegisterMessageCB", "enter%s", cb ? "" : ": NULL CB");
    if (!handle) return;
    Player(handle)->RegisterMessageCB(cb);
}

MVR_EXPORT void Mvr_RegisterGetAudioFrameCB(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb)
{
    ENTER("Mvr_RegisterGetAudioFrameCB", "enter%s", cb ? "" : ": NULL CB");
    if (!handle) return;
    Guarded([&] { Player(handle)->RegisterGetAudioFrameCB(cb); });
}

MVR_EXPORT void Mvr_RegisterGetVideoFrameCB(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb)
{
    ENTER("Mvr_RegisterGetVideoFrameCB", "enter: format %d, %s", format, cb ? "" : ", NULL CB");
    if (!handle) return;
    Guarded([&] { Player(handle)->RegisterGetVideoFrameCB(format, cb); });
}

MVR_EXPORT void Mvr_RegisterResourceReleaseSuccessCB(MVR_HANDLE handle, MVR_RESOURCE_RELEASE_CB cb)
{
    ENTER("Mvr_RegisterResourceReleaseSuccessCB", "enter%s", cb ? "" : ": NULL CB");
    if (!handle) return;
    Player(handle)->RegisterResourceReleaseCB(cb);
}

MVR_EXPORT int64_t Mvr_GetCurrentPlaybackRealTime(MVR_HANDLE handle)
{
    if (!handle) return 0;
    return Player(handle)->GetCurrentPlaybackRealTime();
}

MVR_EXPORT void Mvr_RegisterRealTimeListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                           MVR_SYNC_TIMESTAMP_LISTENER listener)
{
    if (!handle) return;
    Guarded([&] { Player(handle)->RegisterSyncTimestampListener(intervalMs, listener); });
}

// The same function under its second name.
MVR_EXPORT void Mvr_RegisterSyncTimestampListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                                MVR_SYNC_TIMESTAMP_LISTENER listener)
    __attribute__((alias("Mvr_RegisterRealTimeListenerWithIntervalMS"), nothrow));

MVR_EXPORT uint64_t Mvr_GetCurrentSyncTimestamp(MVR_HANDLE handle)
{
    if (!handle) return 0;
    return Player(handle)->GetCurrentSyncTimestamp();
}

MVR_EXPORT void Mvr_RegisterSyncContentCB(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb)
{
    if (!handle) return;
    Guarded([&] { Player(handle)->SetSyncContentCB(cb); });
}

} // extern "C"
