// The host's own X11 window destroyed while a player draws into it: the host
// process and its other player go on, and the X error handlers that the host
// installed keep getting the host's own errors, before and after the last
// player ends.
#include "E2eKit.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>

using namespace movira;
using namespace movira::e2e;

namespace {

Display *g_hostDisplay = nullptr;
std::atomic<int> g_hostErrors{0};
std::atomic<int> g_otherErrors{0}; // errors of connections not the host's
std::atomic<int> g_laterErrors{0};
XErrorHandler g_beforeLater = nullptr;

// Installed by the host before any player exists; ends nothing.
int HostHandler(Display *display, XErrorEvent *)
{
    ++(display == g_hostDisplay ? g_hostErrors : g_otherErrors);
    return 0;
}

// Installed by the host while players exist: its own errors, the rest passed on.
int LaterHandler(Display *display, XErrorEvent *error)
{
    if (display != g_hostDisplay) return g_beforeLater(display, error);
    ++g_laterErrors;
    return 0;
}

// A request of the host that fails: the geometry of a window that is gone.
void FailingRequest(unsigned long goneWindow)
{
    Window root;
    int x, y;
    unsigned int width, height, border, depth;
    XGetGeometry(g_hostDisplay, goneWindow, &root, &x, &y, &width, &height, &border, &depth);
    XSync(g_hostDisplay, False);
}

TEST(HostWindow, DestroyedWhilePlayingTheHostAndItsOtherPlayerGoOn)
{
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server: run through scripts/test.sh";
    PrepareEnvironment();
    g_hostDisplay = XOpenDisplay(nullptr);
    ASSERT_NE(g_hostDisplay, nullptr);
    XSetErrorHandler(HostHandler);
    const std::string media = test::MakeMedia("host-window.mp4", IndexedClipArgs(8, false));
    ASSERT_FALSE(media.empty());

    TestWindow doomed(160, 120);
    TestWindow kept(160, 120);
    PlayerSession first("host-window-destroyed");
    PlayerSession second("host-window-kept");
    ASSERT_TRUE(first.Open(media, MVR_BUFFER_VOD, &doomed));
    ASSERT_TRUE(second.Open(media, MVR_BUFFER_VOD, &kept));
    ASSERT_EQ(Mvr_Start(first.Handle()), 0);
    ASSERT_EQ(Mvr_Start(second.Handle()), 0);
    ASSERT_TRUE(PlayerSession::PumpUntil(
        [&] { return first.VideoFrameCallbacks() >= 5 && second.VideoFrameCallbacks() >= 5; }, 20s));

    const unsigned long gone = reinterpret_cast<uintptr_t>(doomed.Handle());
    doomed.Destroy();
    // The first player lets the window go and plays on without it.
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return first.LogCount("Display window is gone") >= 1; }, 20s));
    const int firstFrames = first.VideoFrameCallbacks();
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return first.VideoFrameCallbacks() >= firstFrames + 10; }, 20s));
    // The second one draws on: its picture changes with every frame.
    const uint32_t shown = kept.Pixel(80, 30);
    EXPECT_TRUE(PlayerSession::PumpUntil([&] { return kept.Pixel(80, 30) != shown; }, 20s));
    EXPECT_EQ(first.Count(MVR_MSG_ERROR), 0);
    EXPECT_EQ(second.Count(MVR_MSG_ERROR), 0);

    FailingRequest(gone);
    EXPECT_EQ(g_hostErrors, 1);
    EXPECT_EQ(g_otherErrors, 0) << "the players' errors reached the host's handler";

    g_beforeLater = XSetErrorHandler(LaterHandler);
    first.Shutdown();
    second.Shutdown(); // the last player: SDL quits
    FailingRequest(gone);
    EXPECT_EQ(g_laterErrors, 1) << "the host's later handler was replaced";
    EXPECT_EQ(g_hostErrors, 1);
    XCloseDisplay(g_hostDisplay);
}

} // namespace
