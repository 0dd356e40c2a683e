// The video display's window: the opening and closing of the video on the
// application's window, the hand-over of the SDL objects to the thread that
// made them, and the following of the window's fate and size.
#include "presenter/ZoVideoDisplay.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include <SDL2/SDL.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/NativeWindow.h"
#include "platform/WindowThread.h"
#include "presenter/SdlVideoLock.h"
#include "presenter/ZoVideoDisplayInternal.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

// Last: it brings Xlib's macros along.
#include <SDL2/SDL_syswm.h>

namespace movira {

using video_display::kTag;

namespace {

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

} // namespace

void video_display::DrainSdlEvents()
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
    if (ObjectsAreThisThreads()) return; // released here
    // The task holds the only reference: run or dropped, the objects go on
    // the display's thread; refused (that thread has ended, and nothing else
    // uses them), they go here.
    platform::PostTask(displayThread, [held = std::move(held)]() mutable { held.reset(); });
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
    if (ObjectsAreThisThreads()) {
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

} // namespace movira
