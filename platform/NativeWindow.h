#pragma once
// The application's windows: X11 window ids carried in pointer-sized handles.
namespace movira::platform {

// Whether the handle names a window that exists on the X server of DISPLAY.
// Asked on a private XCB connection with a checked reply, so a bad id comes
// back as an error reply: Xlib's process-wide default error handler, which
// ends the process on BadWindow, is never involved. A window destroyed after
// this check and before SDL wraps it still reaches Xlib; nothing on this side
// can close that gap.
bool IsWindow(void *window);

} // namespace movira::platform
