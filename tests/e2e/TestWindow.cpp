/*
 * Opens an X connection of its own for each window, maps the window and reads its pixels back from
 * the server. If the display cannot be opened, window_ stays 0, and Destroy and Pixel then do
 * nothing and return 0 respectively.
 */
#include "TestWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace movira::e2e {

TestWindow::TestWindow(int width, int height) : width_(width), height_(height)
{
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    int screen = DefaultScreen(display_);
    Window window = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                        BlackPixel(display_, screen));
    // Drawn into a pixmap of its own: other tests' windows on the same server may
    // cover it, and a covered window reads back what covers it.
    XCompositeRedirectWindow(display_, window, CompositeRedirectAutomatic);
    // Selected before the mapping: otherwise MapNotify could be missed and the loop below would
    // wait forever.
    XSelectInput(display_, window, StructureNotifyMask);
    XMapWindow(display_, window);
    for (XEvent event;;) {
        XWindowEvent(display_, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    XSync(display_, False);
    window_ = window;
}

TestWindow::~TestWindow()
{
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

void TestWindow::Destroy()
{
    if (!window_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    // Zero marks the window as gone, so a second Destroy returns at once and the destructor only
    // closes the connection.
    window_ = 0;
}

uint32_t TestWindow::Pixel(int x, int y) const
{
    if (!window_) return 0;
    XImage *image = XGetImage(display_, window_, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xffffff;
    XDestroyImage(image);
    return pixel;
}

} // namespace movira::e2e
