#pragma once
// The benchmarks' X window: created on the root window and mapped before the
// player is handed it, so that the first frames have somewhere to go.
#include <X11/Xlib.h>

namespace movira::bench {

inline Window CreateMappedWindow(Display *display, int width, int height)
{
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, 0, 0);
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event;;) {
        XNextEvent(display, &event);
        if (event.type == MapNotify) break;
    }
    XSync(display, False);
    return window;
}

} // namespace movira::bench
