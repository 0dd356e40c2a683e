// The native window check against a real X server (Xvfb).
#include <gtest/gtest.h>

#include <cstdint>

#include <X11/Xlib.h>

#include "platform/NativeWindow.h"

namespace {

void *AsHandle(unsigned long xid) { return reinterpret_cast<void *>(static_cast<uintptr_t>(xid)); }

TEST(NativeWindowTest, ChecksTheWindowOnTheServer)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "no X server";
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 48, 0, 0, 0);
    XSync(display, False);
    EXPECT_TRUE(movira::platform::IsWindow(AsHandle(window)));
    EXPECT_TRUE(movira::platform::IsWindow(AsHandle(DefaultRootWindow(display))));

    XDestroyWindow(display, window);
    XSync(display, False);
    // A destroyed id, ids nobody made and ids that cannot be X ids are all
    // refused, and the process goes on.
    const uintptr_t refused[] = {window, 0, 0x1FFFFFF0, 0x1234567, uintptr_t{1} << 40};
    for (uintptr_t id : refused) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(movira::platform::IsWindow(reinterpret_cast<void *>(id)));
    }
    XCloseDisplay(display);
}

} // namespace
