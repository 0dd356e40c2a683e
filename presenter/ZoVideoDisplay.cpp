#include "presenter/ZoVideoDisplay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libavutil/time.h>
#include <libswscale/swscale.h>
}

#include "platform/NativeWindow.h"
#include "presenter/SdlVideoLock.h"
#include "platform/WindowThread.h"
#include "presenter/ZoFrameColour.h"
#include "presenter/ZoSdlYuvMode.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

// Last: it brings Xlib's macros along.
#include <SDL2/SDL_syswm.h>

namespace movira {

namespace {

constexpr const char *kTag = "ZOPRESENTER";
constexpr const char *kTimerClassName = "TimerWndClass";
constexpr const char *kTimerWindowTitle = "TimeWndClass";
constexpr uint32_t kTimerPeriodMs = 10;

// Timer id to display. The registry mutex is always taken before a display's
// lock, never after.
std::mutex g_display_registry_mutex;
std::map<uint32_t, ZoVideoDisplay *> g_display_registry;

double MonotonicSeconds() { return static_cast<double>(av_gettime_relative()) / 1000000.0; }

int64_t WholeSeconds(double pts)
{
    // A NaN (or unrepresentable) stamp gives the smallest value.
    if (std::isnan(pts) || pts < -9.2e18) return std::numeric_limits<int64_t>::min();
    if (pts > 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(pts);
}

// SDL window id to the number of times its window was shown or resized: its
// picture is drawn again after each. Any window thread's drain
// may see the events of any display.
std::mutex g_window_redraws_mutex;
std::map<uint32_t, uint32_t> g_window_redraws;

uint32_t WindowRedraws(uint32_t windowId)
{
    std::lock_guard<std::mutex> lock(g_window_redraws_mutex);
    auto it = g_window_redraws.find(windowId);
    return it == g_window_redraws.end() ? 0 : it->second;
}

// SDL's one event queue, read from SDL's one X connection: under the video
// lock, whichever display's thread drains it.
void DrainSdlEvents()
{
    SdlVideoLock sdl;
    SDL_Event event;
    do {
        SDL_PumpEvents();
        if (SDL_PeepEvents(&event, 1, SDL_GETEVENT, 0, 0xFFFF) <= 0) break;
        if (event.type == SDL_WINDOWEVENT &&
            (event.window.event == SDL_WINDOWEVENT_SHOWN || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
            std::lock_guard<std::mutex> redrawLock(g_window_redraws_mutex);
            ++g_window_redraws[event.window.windowID];
        }
    } while (true);
}

// GL_RENDERER of a GL-based renderer (its context is current on this thread
// right after its creation), or empty for any other renderer.
std::string GlRendererName(SDL_Renderer *renderer, SDL_Window *window)
{
    SDL_RendererInfo info;
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name || std::strncmp(info.name, "opengl", 6) != 0) return {};
    if (SDL_GL_GetCurrentWindow() != window) return {};
    using GetString = const unsigned char *(*)(unsigned int);
    const auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    const unsigned char *name = getString ? getString(kGlRenderer) : nullptr;
    return name ? reinterpret_cast<const char *>(name) : "";
}

// SDL's software renderer, drawing its window surface straight to the X
// server: left to itself, SDL would draw that surface through a GL texture.
SDL_Renderer *CreateSoftwareRenderer(SDL_Window *window)
{
    SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0)
            return SDL_CreateRenderer(window, i, 0);
    }
    return SDL_CreateRenderer(window, -1, 0);
}

int64_t EvenRound(double v)
{
    // Beyond int's range on either side is as good as the bound itself.
    constexpr double kBound = 4.0 * std::numeric_limits<int32_t>::max();
    if (std::isnan(v)) return 0;
    return static_cast<int64_t>(std::lrint(std::clamp(v, -kBound, kBound))) & ~int64_t{1};
}

int32_t ClampToInt(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

void CopyPlane(uint8_t *dst, const uint8_t *src, int srcStride, int rowBytes, int rows)
{
    if (srcStride == rowBytes) {
        std::memcpy(dst, src, static_cast<size_t>(rowBytes) * rows);
        return;
    }
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * rowBytes, src + static_cast<ptrdiff_t>(srcStride) * r, rowBytes);
}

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

ZoVideoDisplay::ThreadObjects::~ThreadObjects()
{
    CloseVideo();
    DestroyTimerWindow(timerIdOfWindow);
}

void ZoVideoDisplay::ThreadObjects::CloseVideo()
{
    SdlVideoLock sdl;
    // SDL's end of its video subsystem has destroyed them already.
    const bool alive = videoGeneration == SdlVideoLock::VideoGeneration();
    if (alive && texture) SDL_DestroyTexture(texture);
    texture = nullptr;
    if (alive && renderer) SDL_DestroyRenderer(renderer);
    renderer = nullptr;
    // Leaves the application's window itself alive.
    if (alive && sdlWindow) SDL_DestroyWindow(sdlWindow);
    sdlWindow = nullptr;
    if (watchedWindow) platform::UnwatchWindow(alive ? watchedDisplay : nullptr, watchedWindow);
    watchedDisplay = nullptr;
    watchedWindow = nullptr;
    if (sdlWindowId) {
        std::lock_guard<std::mutex> redrawLock(g_window_redraws_mutex);
        g_window_redraws.erase(sdlWindowId);
    }
    sdlWindowId = 0;
}

void ZoVideoDisplay::ThreadObjects::DestroyTimerWindow(uint32_t id)
{
    if (!timerWindow) return;
    platform::KillTimer(timerWindow, id);
    platform::DestroyWindow(timerWindow);
    timerWindow = nullptr;
}

bool ZoVideoDisplay::OnDisplayThread() const { return displayThread == std::this_thread::get_id(); }

void ZoVideoDisplay::HandBackObjects()
{
    if (objects.Empty()) return;
    auto held = std::make_shared<ThreadObjects>();
    std::swap(held->sdlWindow, objects.sdlWindow);
    std::swap(held->renderer, objects.renderer);
    std::swap(held->texture, objects.texture);
    std::swap(held->videoGeneration, objects.videoGeneration);
    std::swap(held->watchedDisplay, objects.watchedDisplay);
    std::swap(held->watchedWindow, objects.watchedWindow);
    std::swap(held->sdlWindowId, objects.sdlWindowId);
    std::swap(held->timerWindow, objects.timerWindow);
    held->timerIdOfWindow = timerId;
    window = nullptr;
    textureCurrent = false;
    if (OnDisplayThread() || displayThread == std::thread::id{}) return; // released here
    // The task holds the only reference: run or dropped, the objects go on
    // the display's thread; refused (that thread has ended, and nothing else
    // uses them), they go here.
    platform::PostTask(displayThread, [held = std::move(held)]() mutable { held.reset(); });
}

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
    if (OnDisplayThread()) {
        if (stopRequested) {
            stopRequested = false;
            StopSteps();
        }
        windowRequested = false;
        ApplyWindow(newWindow, rect);
        return;
    }
    requestedWindow = newWindow;
    requestedRect = rect;
    windowRequested = true;
}

void ZoVideoDisplay::ApplyWindow(HWND newWindow, ST_MVR_RECT rect)
{
    if (newWindow == window) {
        displayRect = rect;
        forceRefresh = true; // also a paused picture moves
        MVR_LOG_THROTTLED("ZoVideoDisplay::SetDisplay", kTag, COS_LOG_INFFILTER, "Display rect updated");
        return;
    }
    VideoClose();
    window = nullptr;
    if (!newWindow || !platform::IsWindow(newWindow)) return;
    window = newWindow;
    displayRect = rect;
    VideoOpen();
    forceRefresh = true; // also a paused picture comes into the new window
    Cos_LogPrintf("ZoVideoDisplay::SetDisplay", __LINE__, kTag, COS_LOG_WARN, "Display window changed");
}

void ZoVideoDisplay::VideoOpen()
{
    SdlVideoLock sdl;
    objects.videoGeneration = SdlVideoLock::VideoGeneration();
    // Until SDL's connection is known, the window's errors on any connection
    // are swallowed: it may be destroyed while SDL wraps it.
    platform::WatchWindow(nullptr, window);
    SDL_Window *sdlWindow = objects.sdlWindow = SDL_CreateWindowFrom(window);
    SDL_SysWMinfo wm;
    SDL_VERSION(&wm.version);
    if (sdlWindow && SDL_GetWindowWMInfo(sdlWindow, &wm) && wm.subsystem == SDL_SYSWM_X11) {
        objects.watchedDisplay = wm.info.x11.display;
        objects.watchedWindow = window;
        platform::WatchWindow(objects.watchedDisplay, objects.watchedWindow);
        objects.sdlWindowId = SDL_GetWindowID(sdlWindow);
        seenRedraws = WindowRedraws(objects.sdlWindowId);
        // Errors during the wrap have the window checked at the next tick.
        seenWindowErrors = platform::WindowErrorCount(nullptr, window) ? ~0UL : 0;
    }
    platform::UnwatchWindow(nullptr, window);
    // Set at the process's set-up already, unless the host changed it: a hint
    // set again with its own value is not written (SDL's threads read hints).
    const char *quality = SDL_GetHint(SDL_HINT_RENDER_SCALE_QUALITY);
    if (!quality || std::strcmp(quality, "linear") != 0) SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    SDL_Renderer *&renderer = objects.renderer;
    if (sdlWindow) {
        renderer = SDL_CreateRenderer(sdlWindow, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
        // A GL driver that rasterises on the CPU is no hardware acceleration,
        // and costs more than SDL's software renderer drawing straight to the
        // X server; unless a renderer was named, it counts as failed.
        const char *named = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
        const std::string rasteriser = renderer && !(named && *named) ? GlRendererName(renderer, sdlWindow) : "";
        const bool softwareRasteriser = !rasteriser.empty() && isSoftwareRasteriser(rasteriser.c_str());
        if (!renderer || softwareRasteriser) {
            const std::string reason = softwareRasteriser ? rasteriser + " rasterises in software" : SDL_GetError();
            Cos_LogPrintf("ZoVideoDisplay::VideoOpen", __LINE__, kTag, COS_LOG_WARN,
                          "Failed to initialize a hardware accelerated renderer: %s", reason.c_str());
            if (softwareRasteriser) {
                SDL_DestroyRenderer(renderer);
                renderer = CreateSoftwareRenderer(sdlWindow);
            } else {
                renderer = SDL_CreateRenderer(sdlWindow, -1, 0);
            }
        }
        SDL_RendererInfo info;
        if (renderer && SDL_GetRendererInfo(renderer, &info) == 0)
            Cos_LogPrintf("ZoVideoDisplay::VideoOpen", __LINE__, kTag, COS_LOG_INFO, "Initialized %s renderer.",
                          info.name);
    }
    if (!sdlWindow || !renderer) {
        // Nothing exits: the display draws nothing until another window comes.
        Cos_LogPrintf("ZoVideoDisplay::VideoOpen", __LINE__, kTag, COS_LOG_ERR,
                      "SDL: could not set video mode - exiting");
    } else {
        Cos_LogPrintf("ZoVideoDisplay::VideoOpen", __LINE__, kTag, COS_LOG_INFO, "Video open OK");
    }
}

void ZoVideoDisplay::VideoClose()
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    if (OnDisplayThread() || displayThread == std::thread::id{}) {
        objects.CloseVideo();
    } else {
        // Not the display's thread: its SDL objects go back to it, the timer
        // window with them (it ends the display's refresh on that thread).
        HandBackObjects();
    }
    textureCurrent = false;
    sws_freeContext(imgConvertCtx);
    imgConvertCtx = nullptr;
    Cos_LogPrintf("ZoVideoDisplay::VideoClose", __LINE__, kTag, COS_LOG_INFO, "Video close OK");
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
    if (stopRequested) {
        stopRequested = false;
        StopSteps();
    }
    stopped = false;
    framesDrawn = 0;
    framesDroppedLate = 0;
    objects.DestroyTimerWindow(timerId);
    if (windowRequested) {
        windowRequested = false;
        ApplyWindow(requestedWindow, requestedRect);
    }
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
    if (OnDisplayThread() || displayThread == std::thread::id{}) {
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
    if (OnDisplayThread() || displayThread == std::thread::id{}) objects.DestroyTimerWindow(timerId);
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

double ZoVideoDisplay::FrameDuration(const ZoFrame *a, const ZoFrame *b, double maxDuration)
{
    if (!a || !b || a->serial != b->serial) return 0.0;
    const double d = b->pts - a->pts;
    if (std::isnan(d) || d <= 0 || d > maxDuration) return a->duration;
    return d;
}

ST_MVR_RECT ZoVideoDisplay::PictureRect(const ST_MVR_RECT &area, double aspect)
{
    int64_t h = area.height;
    int64_t w = EvenRound(static_cast<double>(h) * aspect);
    if (w > area.width) {
        w = area.width;
        h = EvenRound(static_cast<double>(w) / aspect);
    }
    ST_MVR_RECT rect;
    rect.left = ClampToInt(area.left + (static_cast<int64_t>(area.width) - w) / 2);
    rect.top = ClampToInt(area.top + (static_cast<int64_t>(area.height) - h) / 2);
    rect.width = ClampToInt(std::max<int64_t>(w, 1));
    rect.height = ClampToInt(std::max<int64_t>(h, 1));
    return rect;
}

bool ZoVideoDisplay::IsSoftwareRasteriser(const char *glRenderer)
{
    if (!glRenderer) return false;
    std::string name(glRenderer);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char *rasteriser : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
        if (name.find(rasteriser) != std::string::npos) return true;
    return false;
}

void ZoVideoDisplay::FollowWindow()
{
    if (!objects.watchedWindow) return;
    const unsigned long errors = platform::WindowErrorCount(objects.watchedDisplay, objects.watchedWindow);
    if (errors != seenWindowErrors) {
        seenWindowErrors = errors;
        if (!platform::IsWindow(objects.watchedWindow)) {
            // As with a window refused at the start: nothing is drawn until
            // another window comes; frames, callbacks and messages go on.
            Cos_LogPrintf("ZoVideoDisplay::FollowWindow", __LINE__, kTag, COS_LOG_WARN, "Display window is gone");
            VideoClose();
            window = nullptr;
            return;
        }
    }
    // A resized window, or one mapped again, has lost its picture.
    const uint32_t redraws = WindowRedraws(objects.sdlWindowId);
    if (redraws != seenRedraws) {
        seenRedraws = redraws;
        forceRefresh = true;
    }
}

double ZoVideoDisplay::SyncDelay(double delay, double diff, double maxDuration)
{
    const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
    if (std::isnan(diff) || std::fabs(diff) >= maxDuration) return delay;
    if (diff <= -threshold) return std::max(0.0, delay + diff);
    if (diff >= threshold && delay > kFrameDuplicationThreshold) return delay + diff;
    if (diff >= threshold) return 2 * delay;
    return delay;
}

void ZoVideoDisplay::VideoRefresh(double &remaining)
{
    std::unique_lock<std::recursive_mutex> lock(displayMutex);
    // Never started: the thread that refreshes it is the display's.
    if (displayThread == std::thread::id{}) displayThread = std::this_thread::get_id();
    if (OnDisplayThread() && callsOut == 0) CarryOutRequests();
    CallOuts out;
    Refresh(remaining, out);
    CallOut(lock, out);
}

void ZoVideoDisplay::Refresh(double &remaining, CallOuts &out)
{
    const std::shared_ptr<ZoFrameAccesses> queue = frameAccesses;
    if (queue && serial) {
        for (;;) {
            if (queue->size() <= 0) break;
            std::shared_ptr<ZoFrame> last;
            std::shared_ptr<ZoFrame> next;
            queue->peekLast(last);
            queue->peek(next);
            if (!next || next->serial != serial->Get()) {
                queue->next(); // stale
                continue;
            }
            if (!last || last->serial != next->serial) frameTimer = monotonicNow();
            if (paused) break;

            double delay = FrameDuration(last.get(), next.get(), maxFrameDuration);
            double diff = 0;
            if (!noMasterClock && masterClock) {
                diff = clock->Get() - masterClock->Get();
                delay = SyncDelay(delay, diff, maxFrameDuration);
            } else if (speedPercent != 100) {
                delay = delay / static_cast<double>(static_cast<float>(speedPercent) / 100.0f);
            }
            av_log(nullptr, AV_LOG_DEBUG, "video: delay=%0.3f A-V=%f\n", delay, -diff);

            const double t = monotonicNow();
            if (t < frameTimer + delay) {
                remaining = std::min(remaining, frameTimer + delay - t);
                break;
            }
            frameTimer += delay;
            if (delay > 0 && t - frameTimer > kFrameTimerLagLimit) frameTimer = t;
            if (!std::isnan(next->pts)) clock->Set(next->pts, next->serial, monotonicNow());

            if (queue->size() > 1) {
                std::shared_ptr<ZoFrame> after;
                queue->peekNext(after);
                if (!step && !noMasterClock &&
                    t > frameTimer + FrameDuration(next.get(), after.get(), maxFrameDuration)) {
                    queue->next(); // late
                    ++framesDroppedLate;
                    continue;
                }
            }
            queue->next();
            forceRefresh = true;
            if (step) {
                out.afterStep = std::move(afterStepFn);
                stepArming = 0;
                step = false;
                paused = true;
                afterStepFn = nullptr;
                Cos_LogPrintf("ZoVideoDisplay::VideoRefresh", __LINE__, kTag, COS_LOG_INFO,
                              "Stepped one frame on paused state");
            }
            break;
        }
        if (forceRefresh) {
            std::shared_ptr<ZoFrame> last;
            queue->peekLast(last);
            if (last) Draw(last, out);
        }
    }
    forceRefresh = false;
}

int ZoVideoDisplay::realloc_texture(uint32_t format, int width, int height)
{
    SDL_Texture *&texture = objects.texture;
    SDL_Renderer *renderer = objects.renderer;
    uint32_t currentFormat = 0;
    int access = 0;
    int w = 0;
    int h = 0;
    // A YUV texture converts in the mode it was made in (OpenGL's shader).
    const int yuvMode = SDL_ISPIXELFORMAT_FOURCC(format) ? SDL_GetYUVConversionModeForResolution(width, height) : -1;
    if (!texture || SDL_QueryTexture(texture, &currentFormat, &access, &w, &h) < 0 || w != width || h != height ||
        currentFormat != format || yuvMode != textureYuvMode) {
        if (texture) SDL_DestroyTexture(texture);
        texture = SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
        textureYuvMode = yuvMode;
        if (!texture) {
            Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateTexture error: %s",
                          SDL_GetError());
            return -1;
        }
        if (SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE) < 0) {
            Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_SetTextureBlendMode error: %s",
                          SDL_GetError());
            return -1;
        }
        Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_INFO, "realloc_texture OK");
    }
    return 0;
}

int ZoVideoDisplay::upload_texture(SDL_Texture *tex, const ZoFrame &zoFrame, SwsContext *&context)
{
    const AVFrame *frame = zoFrame.frame;
    const ZoFrameColour colour(*frame);
    if (colour.SdlConverts()) {
        if (frame->linesize[0] < 0 || frame->linesize[1] < 0 || frame->linesize[2] < 0) {
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "Negative linesize is not supported for YUV.");
            return -1;
        }
        int ret = SDL_UpdateYUVTexture(tex, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                       frame->linesize[1], frame->data[2], frame->linesize[2]);
        if (ret < 0)
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_UpdateYUVTexture error: %s",
                          SDL_GetError());
        return ret;
    }
    if (frame->format == AV_PIX_FMT_BGRA) {
        int ret;
        if (frame->linesize[0] < 0) {
            // Bottom row first; the vertical flip of the copy puts it upright.
            ret = SDL_UpdateTexture(tex, nullptr,
                                    frame->data[0] + static_cast<ptrdiff_t>(frame->linesize[0]) * (frame->height - 1),
                                    -frame->linesize[0]);
        } else {
            ret = SDL_UpdateTexture(tex, nullptr, frame->data[0], frame->linesize[0]);
        }
        if (ret < 0)
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_UpdateTexture error: %s",
                          SDL_GetError());
        return ret;
    }
    context = sws_getCachedContext(context, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    if (!context) {
        Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "Cannot initialize the conversion context");
        return -1;
    }
    colour.ApplyTo(context, AV_PIX_FMT_BGRA);
    void *pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(tex, nullptr, &pixels, &pitch) == 0) {
        uint8_t *dstPlanes[4] = {static_cast<uint8_t *>(pixels), nullptr, nullptr, nullptr};
        int dstStrides[4] = {pitch, 0, 0, 0};
        sws_scale(context, frame->data, frame->linesize, 0, frame->height, dstPlanes, dstStrides);
        SDL_UnlockTexture(tex);
    }
    return 0;
}

void ZoVideoDisplay::VideoImageDisplay(const std::shared_ptr<ZoFrame> &zoFrame)
{
    std::unique_lock<std::recursive_mutex> lock(displayMutex);
    if (displayThread == std::thread::id{}) displayThread = std::this_thread::get_id();
    if (OnDisplayThread() && callsOut == 0) CarryOutRequests();
    CallOuts out;
    Draw(zoFrame, out);
    CallOut(lock, out);
}

void ZoVideoDisplay::Draw(const std::shared_ptr<ZoFrame> &zoFrame, CallOuts &out)
{
    if (!zoFrame || !zoFrame->frame) return;
    const AVFrame *frame = zoFrame->frame;
    if (frame->width != lastWidth || frame->height != lastHeight) {
        lastWidth = frame->width;
        lastHeight = frame->height;
        out.sizeChanged = true;
        out.width = frame->width;
        out.height = frame->height;
    }
    const bool uploaded = zoFrame->uploaded;
    zoFrame->uploaded = true;

    // The SDL objects are the display's thread's alone.
    SDL_Renderer *renderer = OnDisplayThread() ? objects.renderer : nullptr;
    if (renderer) {
        SdlVideoLock sdl;
        SDL_Texture *&texture = objects.texture;
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);

        double aspect = frame->sample_aspect_ratio.num != 0
                            ? static_cast<double>(frame->sample_aspect_ratio.num) / frame->sample_aspect_ratio.den
                            : 0.0;
        if (aspect <= 0) aspect = 1.0;
        aspect *= static_cast<double>(frame->width) / frame->height;
        const ST_MVR_RECT picture = PictureRect(displayRect, aspect);
        const SDL_Rect rect{picture.left, picture.top, picture.width, picture.height};

        if (!uploaded || !textureCurrent) {
            const ZoFrameColour colour(*frame);
            const ZoSdlYuvMode yuvMode(colour);
            const uint32_t format = colour.SdlConverts() ? SDL_PIXELFORMAT_YV12 : SDL_PIXELFORMAT_ARGB8888;
            textureCurrent = realloc_texture(format, frame->width, frame->height) >= 0 &&
                             upload_texture(texture, *zoFrame, imgConvertCtx) >= 0;
        }
        if (texture) {
            const SDL_RendererFlip flip = frame->linesize[0] < 0 ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE;
            if (SDL_RenderCopyEx(renderer, texture, nullptr, &rect, 0, nullptr, flip) < 0)
                MVR_LOG_THROTTLED("ZoVideoDisplay::VideoImageDisplay", kTag, COS_LOG_ERRFILTER,
                                  "SDL_RenderCopyEx error: %s", SDL_GetError());
        }
        SDL_RenderPresent(renderer);
        if (!uploaded && textureCurrent) ++framesDrawn;
    }

    realTime = WholeSeconds(zoFrame->pts);
    if (!zoFrame->syncItems.empty()) syncTimestamp = zoFrame->syncItems.front().syncTimestamp;

    if (!uploaded && videoFrameCb.load()) {
        const int64_t needed = static_cast<int64_t>(frame->width) * frame->height * 4;
        const int format = videoFrameFormat;
        const int target = format == MVR_VIDEO_FORMAT_I420   ? AV_PIX_FMT_YUV420P
                           : format == MVR_VIDEO_FORMAT_BGRA ? AV_PIX_FMT_BGRA
                                                             : AV_PIX_FMT_NONE;
        out.frameDue = true;
        out.frameConverted = needed <= std::numeric_limits<int32_t>::max() &&
                             EnsureBuffer(frameCbBuffer, frameCbBufferSize, static_cast<int32_t>(needed)) &&
                             convert_frame_format(frameCbSws, frame, target, frameCbBuffer);
        out.record = ST_MVR_VIDEO_FRAME{frame->width, frame->height, frameCbBuffer, format};
    }
    if (syncContentCb.load()) CollectSyncContent(zoFrame, out.syncContents);
    if (!uploaded && !renderingStartPosted) {
        out.renderingStart = true;
        renderingStartPosted = true;
    }
    if (lastStatSampleMs != 0) ++shownFrames;
}

bool EnsureBuffer(uint8_t *&buffer, int32_t &capacity, int32_t needed)
{
    if (buffer && capacity < needed) {
        std::free(buffer);
        buffer = nullptr;
        capacity = 0;
    }
    if (!buffer && needed > 0) {
        buffer = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(needed), 1));
        if (buffer) capacity = needed;
    }
    return buffer != nullptr;
}

bool convert_frame_format(SwsContext *&context, const AVFrame *frame, int target, uint8_t *dst)
{
    if (target != AV_PIX_FMT_YUV420P && target != AV_PIX_FMT_BGR24 && target != AV_PIX_FMT_BGRA) {
        MVR_LOG_THROTTLED("convert_frame_format", kTag, COS_LOG_ERRFILTER, "Unsupported format");
        return false;
    }
    const int w = frame->width;
    const int h = frame->height;
    if (frame->format == target) {
        if (target == AV_PIX_FMT_YUV420P) {
            const size_t lumaBytes = static_cast<size_t>(w) * h;
            CopyPlane(dst, frame->data[0], frame->linesize[0], w, h);
            CopyPlane(dst + lumaBytes, frame->data[1], frame->linesize[1], w / 2, h / 2);
            CopyPlane(dst + lumaBytes + lumaBytes / 4, frame->data[2], frame->linesize[2], w / 2, h / 2);
        } else {
            const int b = target == AV_PIX_FMT_BGRA ? 4 : 3;
            const int rowBytes = b * w;
            if (frame->linesize[0] == rowBytes) {
                std::memcpy(dst, frame->data[0], static_cast<size_t>(rowBytes) * h);
            } else {
                const int copyBytes = std::min(std::abs(frame->linesize[0]), rowBytes);
                for (int r = 0; r < h; ++r)
                    std::memcpy(dst + static_cast<size_t>(r) * rowBytes,
                                frame->data[0] + static_cast<ptrdiff_t>(frame->linesize[0]) * r, copyBytes);
            }
        }
        return true;
    }
    context = sws_getCachedContext(context, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                   static_cast<AVPixelFormat>(target), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!context) {
        Cos_LogPrintf("convert_frame_format", __LINE__, kTag, COS_LOG_ERR, "Cannot initialize the conversion context");
        return false;
    }
    ZoFrameColour(*frame).ApplyTo(context, target);
    uint8_t *dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStrides[4] = {0, 0, 0, 0};
    if (target == AV_PIX_FMT_YUV420P && (w % 2 || h % 2)) {
        // swscale writes (w+1)/2 chroma columns and (h+1)/2 rows: with strides of
        // w/2 the last U row would land on the first V row. Convert at full
        // chroma size, then keep w/2 x h/2 of each plane as the layout says.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        const size_t lumaBytes = static_cast<size_t>(w) * h;
        std::vector<uint8_t> full(lumaBytes + 2 * static_cast<size_t>(cw) * ch);
        uint8_t *fullPlanes[4] = {full.data(), full.data() + lumaBytes, full.data() + lumaBytes + static_cast<size_t>(cw) * ch,
                                  nullptr};
        int fullStrides[4] = {w, cw, cw, 0};
        sws_scale(context, frame->data, frame->linesize, 0, h, fullPlanes, fullStrides);
        CopyPlane(dst, fullPlanes[0], w, w, h);
        CopyPlane(dst + lumaBytes, fullPlanes[1], cw, w / 2, h / 2);
        CopyPlane(dst + lumaBytes + lumaBytes / 4, fullPlanes[2], cw, w / 2, h / 2);
        return true;
    }
    if (target == AV_PIX_FMT_YUV420P) {
        dstPlanes[1] = dst + static_cast<size_t>(w) * h;
        dstPlanes[2] = dst + (static_cast<size_t>(5) * w * h) / 4;
        dstStrides[0] = w;
        dstStrides[1] = w / 2;
        dstStrides[2] = w / 2;
    } else {
        dstStrides[0] = (target == AV_PIX_FMT_BGRA ? 4 : 3) * w;
    }
    sws_scale(context, frame->data, frame->linesize, 0, h, dstPlanes, dstStrides);
    return true;
}

ST_MVR_VIDEO_FRAME *ZoVideoDisplay::GetSnapshot(int format)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    std::shared_ptr<ZoFrame> last;
    if (!frameAccesses || frameAccesses->peekLast(last) != 1 || !last || !last->frame) return nullptr;
    const AVFrame *frame = last->frame;
    const int64_t needed = static_cast<int64_t>(frame->width) * frame->height * 4;
    if (needed <= 0 || needed > std::numeric_limits<int32_t>::max()) return nullptr;
    if (snapshot.data && static_cast<int64_t>(snapshot.width) * snapshot.height * 4 < needed) {
        std::free(snapshot.data);
        snapshot.data = nullptr;
    }
    if (!snapshot.data) snapshot.data = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(needed), 1));
    if (!snapshot.data) return nullptr;
    snapshot.width = frame->width;
    snapshot.height = frame->height;
    snapshot.format = format;
    const int target = format == MVR_SNAPSHOT_FORMAT_BGR24  ? AV_PIX_FMT_BGR24
                       : format == MVR_SNAPSHOT_FORMAT_BGRA ? AV_PIX_FMT_BGRA
                                                            : AV_PIX_FMT_NONE;
    return convert_frame_format(snapshotSws, frame, target, snapshot.data) ? &snapshot : nullptr;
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
