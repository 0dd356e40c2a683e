/*
 * Owns one X connection and one window and turns the server's event queue into the player's own
 * events. Open must succeed first; it returns only after the window is mapped. Poll is then called
 * repeatedly, and the destructor gives back whatever Open got hold of.
 */
#include "PlayerWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace movira::player {

bool PlayerWindow::Open(int width, int height, const std::string &title, std::string &error)
{
    display_ = XOpenDisplay(nullptr);
    if (!display_) {
        error = "cannot open the X display";
        return false;
    }
    int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, BlackPixel(display_, screen),
                                  BlackPixel(display_, screen));
    // The connection stays in display_ on this path, and the destructor closes it.
    if (!window_) {
        error = "cannot create an X window";
        return false;
    }
    width_ = width;
    height_ = height;
    XStoreName(display_, window_, title.c_str());
    // Selected before mapping: the wait below needs MapNotify, and without this mask it would
    // block forever.
    XSelectInput(display_, window_, KeyPressMask | StructureNotifyMask);
    deleteWindow_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    // With this protocol set, the window manager's close button sends a ClientMessage and leaves
    // the connection alive.
    XSetWMProtocols(display_, window_, reinterpret_cast<Atom *>(&deleteWindow_), 1);
    XMapWindow(display_, window_);
    // Wait until the server has mapped it, so that the library gets a live window.
    for (XEvent event;;) {
        XWindowEvent(display_, window_, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    XSync(display_, False);
    return true;
}

PlayerWindow::Event PlayerWindow::Poll(std::string &key)
{
    // XPending keeps XNextEvent from blocking. Events that match no case are dropped and the loop
    // goes on.
    while (display_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress) {
            // Index 1 is the shifted symbol, so Shift with the q key gives "Q".
            KeySym sym = XLookupKeysym(&event.xkey, (event.xkey.state & ShiftMask) ? 1 : 0);
            const char *name = XKeysymToString(sym);
            key = name ? name : "";
            return Event::Key;
        }
        // ConfigureNotify also comes for moves, so only a changed size counts.
        if (event.type == ConfigureNotify &&
            (event.xconfigure.width != width_ || event.xconfigure.height != height_)) {
            width_ = event.xconfigure.width;
            height_ = event.xconfigure.height;
            return Event::Resized;
        }
        if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow_)
            return Event::CloseRequested;
    }
    return Event::Nothing;
}

PlayerWindow::~PlayerWindow()
{
    if (!display_) return;
    if (window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
}

} // namespace movira::player
