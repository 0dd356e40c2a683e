#pragma once
// Window threads: hidden timer windows and their timers, with the semantics of
// Windows' SetTimer/KillTimer/DestroyWindow, and the pump that runs them.
//
// A window belongs to the thread that created it. SetTimer, KillTimer and
// DestroyWindow from any other thread fail (access denied) and change nothing.
// A timer is periodic until killed; its period is clamped to 10 ms ..
// 0x7FFFFFFF ms; SetTimer on an existing (window, id) replaces the procedure
// and the period and restarts the countdown. Timers fire only while the owning
// thread pumps, and a due timer fires at most once per pass: periods missed
// during a busy spell are not made up. The pump holds no lock while it calls a
// procedure, which may kill, re-arm or create timers and windows, or pump
// again. A thread's windows are destroyed when the thread ends.
//
// Not built on SDL's events or timers: the video refresh drains SDL's event
// queue, and SDL runs its timers on a thread of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace movira::platform {

using WindowHandle = void *;
// (window, message, timer id, tick count in ms), as Windows' TIMERPROC.
using TimerProc = void (*)(WindowHandle window, unsigned int message, uintptr_t id, uint32_t time);
// (window, message, wParam, lParam), as Windows' WNDPROC.
using WindowProc = intptr_t (*)(WindowHandle window, unsigned int message, uintptr_t wParam, intptr_t lParam);

inline constexpr unsigned int kTimerMessage = 0x0113; // WM_TIMER
inline constexpr uint32_t kMinimumTimerPeriodMs = 10;
inline constexpr uint32_t kMaximumTimerPeriodMs = 0x7FFFFFFF;

// Last-error codes, with Windows' values.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr uint32_t kErrorCannotFindWindowClass = 1407;
inline constexpr uint32_t kErrorClassAlreadyExists = 1410;
inline constexpr uint32_t kErrorInvalidTimer = 1402;

// Registers a process-wide window class; false (kErrorClassAlreadyExists) when
// the name is taken.
bool RegisterWindowClass(const char *className, WindowProc procedure);

// A hidden window of a registered class, owned by the calling thread; null on
// failure (see GetLastError).
WindowHandle CreateTimerWindow(const char *className, const char *title);

// Destroys a window of the calling thread with its timers.
bool DestroyWindow(WindowHandle window);

// Whether the handle names a live timer window (of any thread).
bool IsTimerWindow(WindowHandle window);

// Arms or re-arms timer id of a window of the calling thread; returns id, or 0
// on failure. id 0 is refused (kErrorInvalidParameter).
uintptr_t SetTimer(WindowHandle window, uintptr_t id, uint32_t elapseMs, TimerProc procedure);

// Kills a timer of a window of the calling thread.
bool KillTimer(WindowHandle window, uintptr_t id);

// The default window procedure: handles nothing, returns 0.
intptr_t DefWindowProc(WindowHandle window, unsigned int message, uintptr_t wParam, intptr_t lParam);

// The calling thread's last error, set by the failing calls above.
uint32_t GetLastError();

// Milliseconds of the layer's monotonic clock, wrapping at 2^32.
uint32_t GetTickCount();

// MvrPlatform_PumpMessages.
int PumpMessages(int maxWaitMs);

// MvrPlatform_GetPumpFd: the calling thread's pump descriptor, -1 when it
// cannot be made.
int PumpFd();

// Queues a task for the pump of a thread. Posting to the calling thread always
// works; another thread must have used the layer already (pumped, created a
// window or posted). A task counts as one item run by that thread's pump.
bool PostTask(std::thread::id thread, std::function<void()> task);

// --- Test seams -------------------------------------------------------------

// The next createWindowFailures window creations and setTimerFailures
// SetTimer calls fail (kErrorNotEnoughMemory).
void InjectWindowFailures(int createWindowFailures, int setTimerFailures);

// Live timer windows in the process.
std::size_t LiveTimerWindowCount();

// Replaces the layer's monotonic clock (an empty function restores it). A pump
// still waits in real time, so tests on a fake clock pump with 0 ms.
void SetClockForTesting(std::function<std::chrono::steady_clock::time_point()> now);

} // namespace movira::platform
