#pragma once
// The application's windows: X11 window ids carried in pointer-sized handles.
#include <functional>

namespace movira::platform {

// Whether the handle names a window that exists on the X server of DISPLAY.
// Asked on a private XCB connection with a checked reply, so a bad id comes
// back as an error reply: Xlib's process-wide default error handler, which
// ends the process on BadWindow, is never involved. A window destroyed after
// this check and before SDL wraps it still reaches Xlib; nothing on this side
// can close that gap.
bool IsWindow(void *window);

// Xlib hands every X error of the process to one handler, and its default
// handler ends the process. The application may destroy the window that the
// library draws into at any time (on Windows, drawing into it then just
// fails), so the library installs, once per process, a guard: it swallows
// the errors about the windows being watched (below) on the connections that
// draw into them, and passes every other error to the handler that was there
// before it (the application's, or Xlib's default). The guard is never
// installed again, so a handler that the application installs later is never
// replaced.
//
// Runs start (SDL's video start) with the guard installed beneath it: SDL
// installs a handler of its own that passes errors on to the guard, and puts
// the guard back when it quits.
bool StartWithWindowErrorGuard(const std::function<bool()> &start);
// Runs quit (SDL's quit, which puts back the handler it found when it started);
// a handler that the application installed since then stays installed.
void QuitKeepingErrorHandler(const std::function<void()> &quit);

// The library draws into window through the Xlib connection xDisplay (SDL's):
// from now on the errors about window on that connection are swallowed and
// counted, and the window's size changes and mappings are sent to that
// connection, so that the SDL window made from it follows the window's size
// and learns when its contents are lost. Calls nest.
void WatchWindow(void *xDisplay, void *window);
// Ends the watch once the library no longer draws into the window; the errors
// that requests already made still cause are swallowed first.
void UnwatchWindow(void *xDisplay, void *window);
// How many errors about the watched window have come so far (0 unwatched).
unsigned long WindowErrorCount(void *xDisplay, void *window);

} // namespace movira::platform
