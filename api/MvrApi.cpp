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
// Takes the function's name as text because the calls sit inside lambdas, where __func__ would
// give operator() instead. __LINE__ expands where ENTER is used. It has no semicolon of its own,
// so it can stand as one statement in an unbraced if/else.
#define ENTER(func, ...) Cos_LogPrintf(func, __LINE__, TAG, COS_LOG_INFO, __VA_ARGS__)

namespace {

using movira::Movira;

// The handle must already be tested for null. The cast back from void * is valid only because
// Mvr_Create stored a pointer of exactly this type.
Movira &PlayerOf(MVR_HANDLE handle)
{
    Movira &player = *static_cast<Movira *>(handle);
    // Loaded once into a local, so the test and the call use the same pointer even if another
    // thread changes the hook in between. It runs before the player's operation.
    if (auto reached = Movira::apiCallReached.load()) reached(player);
    return player;
}

// Every export that takes a handle comes through here: its entry line, the
// test of the handle and the player's operation, all under one guard, so
// that no exception crosses this interface. A null handle, or an exception,
// gives nullResult.
template <typename Result, typename Enter, typename Body>
Result Export(MVR_HANDLE handle, Result nullResult, Enter &&enter, Body &&body) noexcept
{
    try {
        // Runs before the handle test, so a call with a null handle is logged too. An enter
        // callable must therefore not use the handle's player.
        enter();
        if (!handle) return nullResult;
        return body(PlayerOf(handle));
    } catch (...) {
        return nullResult;
    }
}

// The overload for operations without a result, picked by its three arguments instead of four. The
// caller gets no sign of a null handle or a swallowed exception.
template <typename Enter, typename Body>
void Export(MVR_HANDLE handle, Enter &&enter, Body &&body) noexcept
{
    try {
        enter();
        if (!handle) return;
        body(PlayerOf(handle));
    } catch (...) {
    }
}

// For the exports that write no entry line.
constexpr auto kNoEnterLine = [] {};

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

} // namespace

extern "C" {

// The static is initialised once, under the language's own lock, so concurrent first calls are
// fine. A failure is kept as well: if GetSdkVersion throws on the first call, later calls also
// return "Unknown version".
MVR_EXPORT const char *Mvr_GetSDKVersion(void)
{
    // Computed once; the text stays at one address until the library is unloaded.
    static const std::string version = Guarded(std::string("Unknown version"), [] { return GetSdkVersion(); });
    return version.c_str();
}

MVR_EXPORT int Mvr_Create(const char *logDir, MVR_HANDLE *outHandle)
{
    // Tested before anything is made, so this failure leaves no player behind.
    if (outHandle == nullptr) return 1;
    return Guarded(1, [&] {
        // A std::string must not be built from a null pointer, so null becomes empty. For the
        // first player, the constructor then takes the module's directory.
        std::unique_ptr<Movira> player = Movira::Create(logDir ? logDir : "");
        if (!player) return 1;
        // Logged only after creation, since the first player's constructor is what opens the log.
        // The handle is stored last: on every failure path *outHandle stays untouched and the
        // unique_ptr still owns the player. After release() the host owns it until Mvr_Shutdown.
        ENTER("Mvr_Create", "enter");
        *outHandle = player.release();
        return 0;
    });
}

MVR_EXPORT int Mvr_InitParam(MVR_HANDLE handle, const ST_MVR_PARAM *param)
{
    return Export(
        handle, 1, [] { ENTER("Mvr_InitParam", "enter"); }, [&](Movira &p) { return p.InitParam(param); });
}

MVR_EXPORT int Mvr_SwitchContentUrl(MVR_HANDLE handle, const ST_MVR_PARAM *param)
{
    return Export(
        handle, 1, [] { ENTER("Mvr_SwitchContentUrl", "enter"); },
        [&](Movira &p) {
            // The old playback goes first, because InitParam refuses a player whose URL is already
            // set. The object itself lives on, so the handle stays valid. If InitParam then fails,
            // the result is 1 and the old playback is already gone.
            p.Shutdown();
            if (p.InitParam(param) != 0) return 1;
            return p.PrepareToPlay();
        });
}

MVR_EXPORT void Mvr_SetPlaybackTimeout(MVR_HANDLE handle, int seconds)
{
    Export(
        handle, [&] { ENTER("Mvr_SetPlaybackTimeout", "enter: timeout %d", seconds); },
        [&](Movira &p) { p.SetPlaybackTimeout(seconds); });
}

MVR_EXPORT int Mvr_PrepareToPlay(MVR_HANDLE handle)
{
    return Export(
        handle, 1, [] { ENTER("Mvr_PrepareToPlay", "enter"); }, [](Movira &p) { return p.PrepareToPlay(); });
}

MVR_EXPORT int Mvr_Start(MVR_HANDLE handle)
{
    return Export(
        handle, 1, [] { ENTER("Mvr_Start", "enter"); }, [](Movira &p) { return p.Start(); });
}

MVR_EXPORT void Mvr_Pause(MVR_HANDLE handle)
{
    Export(
        handle, [] { ENTER("Mvr_Pause", "enter"); },
        [](Movira &p) {
            // A live input is refused here with only an error line in the log, as the function has
            // no result to report it.
            if (p.IsVodStream())
                p.Pause();
            else
                Cos_LogPrintf("Mvr_Pause", __LINE__, TAG, COS_LOG_ERR, "Live playing can't be paused");
        });
}

MVR_EXPORT void Mvr_Resume(MVR_HANDLE handle)
{
    Export(
        handle, [] { ENTER("Mvr_Resume", "enter"); },
        [](Movira &p) {
            if (p.IsVodStream())
                p.Resume();
            else
                Cos_LogPrintf("Mvr_Resume", __LINE__, TAG, COS_LOG_ERR, "Live playing can't be paused");
        });
}

MVR_EXPORT void Mvr_Stop(MVR_HANDLE handle)
{
    Export(
        handle, [] { ENTER("Mvr_Stop", "enter"); }, [](Movira &p) { p.Stop(); });
}

MVR_EXPORT void Mvr_Shutdown(MVR_HANDLE handle)
{
    // The entry line has to come before the body: deleting the last player closes the log.
    Export(
        handle, [] { ENTER("Mvr_Shutdown", "enter"); },
        [](Movira &p) {
            p.Shutdown();
            // The destructor calls Shutdown again, so Shutdown must bear being run twice. It also
            // lowers the instance count, and the last player takes down SDL, FFmpeg's network and
            // the log. Nothing may use p after this.
            delete &p;
        });
}

MVR_EXPORT int Mvr_SetDisplay(MVR_HANDLE handle, HWND window, const ST_MVR_RECT *rect)
{
    return Export(
        handle, 1,
        [&] {
            // The window is tested first, so a null window is logged as such whatever the
            // rectangle is, and rect is read only once known to be non-null. Both pointers still
            // go on to SetDisplay, which decides the result.
            if (window == nullptr)
                ENTER("Mvr_SetDisplay", "enter: Window is NULL");
            else if (rect)
                ENTER("Mvr_SetDisplay", "enter: left %d, top %d, width %d, height %d", rect->left, rect->top,
                      rect->width, rect->height);
            else
                ENTER("Mvr_SetDisplay", "enter: Display rect is NULL");
        },
        [&](Movira &p) { return p.SetDisplay(window, rect); });
}

MVR_EXPORT void Mvr_SetVolume(MVR_HANDLE handle, float volume)
{
    Export(
        handle, [&] { ENTER("Mvr_SetVolume", "enter: volume %f", static_cast<double>(volume)); },
        [&](Movira &p) { p.SetVolume(volume); });
}

MVR_EXPORT void Mvr_SetMute(MVR_HANDLE handle, bool mute)
{
    Export(
        handle, [&] { ENTER("Mvr_SetMute", "enter: mute %s", mute ? "on" : "off"); },
        [&](Movira &p) { p.SetMute(mute); });
}

MVR_EXPORT int Mvr_GetPlaybackState(MVR_HANDLE handle)
{
    // A getter that a host may poll logs through the throttled macro, not ENTER. The failure value
    // -1 lies outside the playback states 0 to 3, so it can't be mistaken for one.
    return Export(
        handle, -1, [] { MVR_LOG_THROTTLED("Mvr_GetPlaybackState", TAG, COS_LOG_INFFILTER, "enter"); },
        [](Movira &p) { return p.GetPlaybackState(); });
}

MVR_EXPORT int64_t Mvr_GetCurrentPlaybackTime(MVR_HANDLE handle)
{
    // The type of the failure value fixes the return type of Export. A plain -1 would make it int
    // and narrow the 64-bit time on its way out.
    return Export(
        handle, int64_t{-1}, [] { MVR_LOG_THROTTLED("Mvr_GetCurrentPlaybackTime", TAG, COS_LOG_INFFILTER, "enter"); },
        [](Movira &p) { return p.GetCurrentPlaybackTime(); });
}

MVR_EXPORT int64_t Mvr_GetDuration(MVR_HANDLE handle)
{
    // A null handle gives the same -1 as an input not yet open, so the caller can't tell the two
    // apart.
    return Export(
        handle, int64_t{-1}, [] { MVR_LOG_THROTTLED("Mvr_GetDuration", TAG, COS_LOG_INFFILTER, "enter"); },
        [](Movira &p) { return p.GetDuration(); });
}

MVR_EXPORT int64_t Mvr_GetPlayableDuration(MVR_HANDLE handle)
{
    return Export(
        handle, int64_t{-1}, [] { MVR_LOG_THROTTLED("Mvr_GetPlayableDuration", TAG, COS_LOG_INFFILTER, "enter"); },
        [](Movira &p) { return p.GetPlayableDuration(); });
}

MVR_EXPORT int Mvr_SeekTo(MVR_HANDLE handle, int64_t seconds)
{
    // int64_t is long on some platforms and long long on others; the cast makes the argument match
    // %lld on each.
    return Export(
        handle, 1, [&] { ENTER("Mvr_SeekTo", "enter: time %lld", static_cast<long long>(seconds)); },
        [&](Movira &p) {
            // A live input fails here before SeekTo is reached, so no seek is started.
            if (!p.IsVodStream()) return 1;
            return p.SeekTo(seconds);
        });
}

MVR_EXPORT ST_MVR_VIDEO_FRAME *Mvr_GetSnapshot(MVR_HANDLE handle, int format)
{
    // The cast gives Export the frame pointer type. A bare nullptr would deduce std::nullptr_t, to
    // which the player's result can't convert.
    return Export(
        handle, static_cast<ST_MVR_VIDEO_FRAME *>(nullptr), [&] { ENTER("Mvr_GetSnapshot", "enter: format %d", format); },
        [&](Movira &p) { return p.GetSnapshot(format); });
}

MVR_EXPORT void Mvr_RegisterMessageCB(MVR_HANDLE handle, MVR_MESSAGE_CB cb)
{
    // A null callback is not an error: it is noted in the entry line and passed on, which
    // unregisters the old one.
    Export(
        handle, [&] { ENTER("Mvr_RegisterMessageCB", "enter%s", cb ? "" : ": NULL CB"); },
        [&](Movira &p) { p.RegisterMessageCB(cb); });
}

MVR_EXPORT void Mvr_RegisterGetAudioFrameCB(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb)
{
    Export(
        handle, [&] { ENTER("Mvr_RegisterGetAudioFrameCB", "enter%s", cb ? "" : ": NULL CB"); },
        [&](Movira &p) { p.RegisterGetAudioFrameCB(cb); });
}

MVR_EXPORT void Mvr_RegisterGetVideoFrameCB(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb)
{
    Export(
        handle, [&] { ENTER("Mvr_RegisterGetVideoFrameCB", "enter: format %d, %s", format, cb ? "" : ", NULL CB"); },
        [&](Movira &p) { p.RegisterGetVideoFrameCB(format, cb); });
}

MVR_EXPORT void Mvr_RegisterResourceReleaseSuccessCB(MVR_HANDLE handle, MVR_RESOURCE_RELEASE_CB cb)
{
    Export(
        handle, [&] { ENTER("Mvr_RegisterResourceReleaseSuccessCB", "enter%s", cb ? "" : ": NULL CB"); },
        [&](Movira &p) { p.RegisterResourceReleaseCB(cb); });
}

MVR_EXPORT int64_t Mvr_GetCurrentPlaybackRealTime(MVR_HANDLE handle)
{
    // Null gives 0 here, not -1 as in the getters above: the same value as a player without video.
    return Export(handle, int64_t{0}, kNoEnterLine, [](Movira &p) { return p.GetCurrentPlaybackRealTime(); });
}

// The alias below names this function by its symbol text. That works only while it has C linkage
// and is defined in this source file, and a rename must change the string too.
MVR_EXPORT void Mvr_RegisterRealTimeListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                           MVR_SYNC_TIMESTAMP_LISTENER listener)
{
    Export(handle, kNoEnterLine, [&](Movira &p) { p.RegisterSyncTimestampListener(intervalMs, listener); });
}

// The same function under its second name.
MVR_EXPORT void Mvr_RegisterSyncTimestampListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                                MVR_SYNC_TIMESTAMP_LISTENER listener)
    __attribute__((alias("Mvr_RegisterRealTimeListenerWithIntervalMS"), nothrow));

MVR_EXPORT uint64_t Mvr_GetCurrentSyncTimestamp(MVR_HANDLE handle)
{
    // The result is unsigned, so 0 serves as the failure value; a -1 would read as a huge
    // timestamp.
    return Export(handle, uint64_t{0}, kNoEnterLine, [](Movira &p) { return p.GetCurrentSyncTimestamp(); });
}

MVR_EXPORT void Mvr_RegisterSyncContentCB(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb)
{
    Export(handle, kNoEnterLine, [&](Movira &p) { p.SetSyncContentCB(cb); });
}

} // extern "C"
