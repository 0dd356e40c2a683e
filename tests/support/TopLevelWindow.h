#pragma once
// Finding another program's window on the test's X server (header only: the
// support library itself does not link X11).
#include <X11/Xlib.h>

#include <string>

namespace movira::test {

// The first top-level window whose name is name (or, with prefixOnly, starts
// with it); 0 when there is none.
inline Window FindTopLevelWindow(Display *display, const std::string &name, bool prefixOnly = false)
{
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char *title = nullptr;
        if (XFetchName(display, children[i], &title) && title) {
            const std::string text(title);
            if (prefixOnly ? text.rfind(name, 0) == 0 : text == name) found = children[i];
            XFree(title);
        }
    }
    if (children) XFree(children);
    return found;
}

} // namespace movira::test
