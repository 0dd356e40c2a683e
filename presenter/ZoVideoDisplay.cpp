// The video display: its lifetime, the requests from any thread, and the
// hidden window's timer that drives the refresh on the display's thread.
#include "presenter/ZoVideoDisplay.h"

#include <map>

extern "C" {
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "platform/WindowThread.h"
#include "presenter/ZoVideoDisplayInternal.h"
#include "util/CosLog.h"

namespace movira {

using video_display::DrainSdlEvents;
using video_display::kTag;

namespace {

constexpr const char *kTimerClassName = "TimerWndClass";
constexpr const char *kTimerWindowTitle = "TimeWndClass";
constexpr uint32_t kTimerPeriodMs = 10;

// Timer id to display. The registry mutex is always taken before a display's
// lock, never after.
std::mutex g_display_registry_mutex;
std::map<uint32_t, ZoVideoDisplay *> g_display_registry;

double MonotonicSeconds() { return static_cast<double>(av_gettime_relative()) / 1000000.0; }

} // namespace

ZoVideoDisplay::ZoVideoDisplay(std::shared_ptr<ZoSerial> serialIn, std::shared_ptr<ZoClock> masterClockIn,
                               std::shared_ptr<ZoFrameAccesses> frameAccessesIn, double maxFrameDurationIn)
    : ZoPresenter(std::move(serialIn), std::move(frameAccessesIn)), maxFrameDuration(maxFrameDurationIn),
      monotonicNow(MonotonicSeconds)
{
    if (!IsValid()) return;
    masterClock = std::move(masterClockIn);
    noMasterClock = !masterClock;
    std::lock_guard<std::mutex> lock(g_display_registry_mutex);
    timerId = g_display_registry.empty() ? kFirstTimerId : g_display_registry.rbegin()->first + 1;
    g_display_registry[timerId] = this;
}

ZoVideoDisplay::~ZoVideoDisplay()
{
    {
        std::lock_guard<std::mutex> lock(g_display_registry_mutex);
        for (auto it = g_display_registry.begin(); it != g_display_registry.end();) {
            if (it->first == timerId && it->second == this) it = g_display_registry.erase(it);
            else ++it;
        }
    }
    // A timer procedure already inside this display ends first, also one
    // calling the application.
    std::unique_lock<std::recursive_mutex> lock(displayMutex);
    callsOutDone.wait(lock, [this] { return callsOut == 0; });

    if (!stopped) {
        stopped = true;
        stopRequested = true;
    }
    // Runs on the player thread: what the display's thread made goes back
    // to it (a window opened again after a stop included).
    if (stopRequested) {
        stopRequested = false;
        StopSteps();
    }
    HandBackObjects();
    sws_freeContext(frameCbSws);
    frameCbSws = nullptr;
    sws_freeContext(snapshotSws);
    snapshotSws = nullptr;
    std::free(frameCbBuffer);
    frameCbBuffer = nullptr;
    std::free(snapshot.data);
    snapshot.data = nullptr;
    sws_freeContext(imgConvertCtx);
    imgConvertCtx = nullptr;
    afterStepFn = nullptr;
}

bool ZoVideoDisplay::OnDisplayThread() const { return displayThread == std::this_thread::get_id(); }

bool ZoVideoDisplay::ObjectsAreThisThreads() const { return OnDisplayThread() || displayThread == std::thread::id{}; }

void ZoVideoDisplay::CarryOutRequests()
{
    if (stopRequested) {
        stopRequested = false;
        StopSteps();
    }
    if (windowRequested) {
        windowRequested = false;
        ApplyWindow(requestedWindow, requestedRect);
    }
}

void ZoVideoDisplay::SetDisplay(HWND newWindow, ST_MVR_RECT rect)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    requestedWindow = newWindow;
    requestedRect = rect;
    windowRequested = true;
    if (OnDisplayThread()) CarryOutRequests();
}

bool ZoVideoDisplay::StartPresent()
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    if (!OnDisplayThread()) {
        // Another thread ran it: what that thread made goes back to it, and
        // the window it drew into is opened again on this one.
        if (!windowRequested && window) {
            requestedWindow = window;
            requestedRect = displayRect;
            windowRequested = true;
        }
        stopRequested = false;
        HandBackObjects();
        displayThread = std::this_thread::get_id();
    }
    CarryOutRequests();
    stopped = false;
    framesDrawn = 0;
    framesDroppedLate = 0;
    objects.DestroyTimerWindow(timerId);
    // Fails on later starts, when the class exists already.
    platform::RegisterWindowClass(kTimerClassName, TimerWndProc);
    HWND timerWindow = platform::CreateTimerWindow(kTimerClassName, kTimerWindowTitle);
    if (!timerWindow) {
        Cos_LogPrintf("ZoVideoDisplay::StartPresent", __LINE__, kTag, COS_LOG_ERR,
                      "Create timer window error: 0x%08x", platform::GetLastError());
        return false;
    }
    const uintptr_t result = platform::SetTimer(timerWindow, timerId, kTimerPeriodMs, TimerProc);
    if (static_cast<uint32_t>(result) != timerId) {
        Cos_LogPrintf("ZoVideoDisplay::StartPresent", __LINE__, kTag, COS_LOG_ERR,
                      "SetTimer: timer_id_ 0x%08x, ret 0x%08x", timerId, static_cast<uint32_t>(result));
        platform::KillTimer(timerWindow, result);
        platform::DestroyWindow(timerWindow);
        return false;
    }
    objects.timerWindow = timerWindow;
    Cos_LogPrintf("ZoVideoDisplay::StartPresent", __LINE__, kTag, COS_LOG_INFO, "SetTimer OK");
    return true;
}

void ZoVideoDisplay::StopPresent()
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    stopped = true;
    // A step still pending would pause a later playback after its first frame.
    stepArming = 0;
    step = false;
    afterStepFn = nullptr;
    // A window asked for before the stop is forgotten with the window.
    windowRequested = false;
    if (ObjectsAreThisThreads()) {
        stopRequested = false;
        StopSteps();
        return;
    }
    // The display's thread kills its timer and closes the video at its next
    // tick, start or end; nothing here waits for it.
    stopRequested = true;
}

void ZoVideoDisplay::StopSteps()
{
    if (ObjectsAreThisThreads()) objects.DestroyTimerWindow(timerId);
    VideoClose();
    window = nullptr;
    Cos_LogPrintf("ZoVideoDisplay::StopPresent", __LINE__, kTag, COS_LOG_INFO, "KillTimer OK");
    Cos_LogPrintf("ZoVideoDisplay::StopPresent", __LINE__, kTag, COS_LOG_INFO,
                  "Presentation ended: new frames drawn %d, dropped as late %d", framesDrawn, framesDroppedLate);
}

void ZoVideoDisplay::ArmStep(uint64_t arming, std::function<void()> afterStep)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    stepArming = arming;
    step = false;
    afterStepFn = std::move(afterStep);
}

void ZoVideoDisplay::RaiseStep(uint64_t arming)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    if (arming != 0 && arming == stepArming) step = true;
}

void ZoVideoDisplay::CancelStep()
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    stepArming = 0;
    step = false;
    afterStepFn = nullptr;
}

void ZoVideoDisplay::RedrawAtNextRefresh() { forceRefresh = true; }

ZoVideoDisplay::ShownFrames ZoVideoDisplay::TakeShownFrames(int64_t nowMs)
{
    ShownFrames taken;
    taken.count = shownFrames.exchange(0);
    taken.sinceMs = lastStatSampleMs.exchange(nowMs);
    return taken;
}

void ZoVideoDisplay::TimerProc(HWND, unsigned int, uintptr_t id, uint32_t)
{
    const auto timerIdOfCall = static_cast<uint32_t>(id);
    {
        std::lock_guard<std::mutex> lock(g_display_registry_mutex);
        if (!g_display_registry.count(timerIdOfCall)) return;
    }
    for (int repeat = 1;; ++repeat) {
        const int64_t t0 = av_gettime_relative();
        // No display lock here: what runs inside the pump may stop or destroy it.
        DrainSdlEvents();

        std::unique_lock<std::mutex> registryLock(g_display_registry_mutex);
        auto it = g_display_registry.find(timerIdOfCall);
        if (it == g_display_registry.end()) return;
        ZoVideoDisplay *display = it->second;
        std::unique_lock<std::recursive_mutex> displayLock(display->displayMutex);
        registryLock.unlock();
        // A thread that no longer runs the display (its timer window is on
        // its way back to it), or pumped from inside one of its own call-outs.
        if (!display->OnDisplayThread() || display->callsOut > 0) return;
        display->CarryOutRequests();
        if (display->stopped) return;
        display->FollowWindow();

        double remaining = 0.01 - static_cast<double>(av_gettime_relative() - t0) / 1000000.0;
        CallOuts out;
        if (!display->paused || display->forceRefresh) display->Refresh(remaining, out);
        // The display outlives the call-outs: its end waits for them.
        display->CallOut(displayLock, out);
        // A callback may have stopped it (a start again armed the timer anew).
        if (display->stopped || !display->objects.timerWindow) return;

        const auto ms = static_cast<int64_t>(remaining * 1000.0);
        if (ms > 0) {
            platform::SetTimer(display->objects.timerWindow, display->timerId, static_cast<uint32_t>(ms), TimerProc);
            return;
        }
        if (repeat >= kImmediateRepeats) {
            // Keep the window thread responsive.
            platform::SetTimer(display->objects.timerWindow, display->timerId, 1, TimerProc);
            return;
        }
    }
}

void ZoVideoDisplay::CallOut(std::unique_lock<std::recursive_mutex> &lock, CallOuts &out)
{
    if (!out.afterStep && !out.sizeChanged && !out.frameDue && out.syncContents.empty() && !out.renderingStart) return;
    ++callsOut;
    lock.unlock();
    Deliver(out);
    lock.lock();
    if (--callsOut == 0) callsOutDone.notify_all();
}

void ZoVideoDisplay::Deliver(CallOuts &out)
{
    if (out.afterStep) out.afterStep();
    if (out.sizeChanged) messageFn.Post(MVR_MSG_VIDEO_SIZE_CHANGED, out.width, out.height);
    if (out.frameDue) {
        // The registration as it stands now: an earlier call-out may have
        // changed it. A record made for another format is not handed on.
        MVR_VIDEO_FRAME_CB cb;
        int format;
        {
            std::lock_guard<std::recursive_mutex> lock(displayMutex);
            cb = videoFrameCb.load();
            format = videoFrameFormat.load();
        }
        if (cb && format == out.record.format) cb(callbackHandle.load(), out.frameConverted ? &out.record : nullptr);
    }
    if (!out.syncContents.empty()) {
        if (MVR_SYNC_CONTENT_CB cb = syncContentCb.load()) {
            const MVR_HANDLE handle = callbackHandle.load();
            for (const std::string &content : out.syncContents) cb(handle, content.c_str());
        }
    }
    if (out.renderingStart) messageFn.Post(MVR_MSG_VIDEO_RENDERING_START, 0, 0);
}

intptr_t ZoVideoDisplay::TimerWndProc(HWND timerWnd, unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    return platform::DefWindowProc(timerWnd, message, wParam, lParam);
}

void ZoVideoDisplay::SetVideoFrameCallback(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    callbackHandle = handle;
    videoFrameFormat = format;
    videoFrameCb = cb;
}

void ZoVideoDisplay::SetSyncContentCallback(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    callbackHandle = handle;
    syncContentCb = cb;
}

} // namespace movira
