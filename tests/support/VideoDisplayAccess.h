#pragma once
// What the tests read and set inside a video display, beyond its operations.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "presenter/ZoVideoDisplay.h"

namespace movira {

struct ZoVideoDisplayTestAccess {
    using D = ZoVideoDisplay;
    static std::atomic<bool> &forceRefresh(D &d) { return d.forceRefresh; }
    static double &frameTimer(D &d) { return d.frameTimer; }
    static std::function<double()> &monotonicNow(D &d) { return d.monotonicNow; }
    static SDL_Renderer *renderer(D &d) { return d.objects.renderer; }
    static SDL_Window *sdlWindow(D &d) { return d.objects.sdlWindow; }
    static HWND window(D &d) { return d.window; }
    static HWND timerWindow(D &d) { return d.objects.timerWindow; }
    static uint32_t timerId(D &d) { return d.timerId; }
    static bool step(D &d) { return d.step; }
    static bool hasAfterStep(D &d) { return static_cast<bool>(d.afterStepFn); }
    static std::atomic<int32_t> &lastWidth(D &d) { return d.lastWidth; }
    static std::atomic<int32_t> &lastHeight(D &d) { return d.lastHeight; }
    static std::atomic<int32_t> &shownFrames(D &d) { return d.shownFrames; }
    static std::atomic<int64_t> &lastStatSampleMs(D &d) { return d.lastStatSampleMs; }
    // The step's hook, taken out as the refresh that shows its frame takes it.
    static std::function<void()> TakeAfterStep(D &d)
    {
        std::lock_guard<std::recursive_mutex> lock(d.displayMutex);
        std::function<void()> hook = std::move(d.afterStepFn);
        d.afterStepFn = nullptr;
        return hook;
    }
    // Makes the calling thread the display's, as its start would.
    static void RunOnThisThread(D &d)
    {
        std::lock_guard<std::recursive_mutex> lock(d.displayMutex);
        d.displayThread = std::this_thread::get_id();
    }
};

} // namespace movira
