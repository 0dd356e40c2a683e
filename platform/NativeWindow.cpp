#include "platform/NativeWindow.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace movira::platform {

bool IsWindow(void *window)
{
    const auto id = reinterpret_cast<uintptr_t>(window);
    // X resource ids have 29 significant bits.
    if (id == 0 || id > 0x1FFFFFFFu) return false;
    // libXau, which finds the server's authority, keeps its file name in a
    // static buffer: one connection at a time, whichever thread asks.
    static std::mutex connectMutex;
    std::unique_lock<std::mutex> connecting(connectMutex);
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    connecting.unlock();
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        return false;
    }
    xcb_get_window_attributes_cookie_t cookie = xcb_get_window_attributes(connection, static_cast<xcb_window_t>(id));
    xcb_generic_error_t *error = nullptr;
    xcb_get_window_attributes_reply_t *reply = xcb_get_window_attributes_reply(connection, cookie, &error);
    const bool exists = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
    xcb_disconnect(connection);
    return exists;
}

namespace {

struct Watch {
    int count = 0;
    unsigned long errors = 0;
    long previousMask = 0; // the connection's own event mask on the window
};

// Keyed by (connection, window); a null connection stands for every one.
std::mutex g_watch_mutex;
std::map<std::pair<Display *, XID>, Watch> g_watches;

std::once_flag g_guard_once;
std::atomic<XErrorHandler> g_handler_before_guard{nullptr};
std::atomic<XErrorHandler> g_video_handler{nullptr};

int WindowErrorGuard(Display *display, XErrorEvent *error)
{
    {
        // Nothing under this lock calls Xlib, so taking it here cannot wait on
        // a thread that waits for this connection.
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        for (Display *connection : {display, static_cast<Display *>(nullptr)}) {
            auto it = g_watches.find({connection, error->resourceid});
            if (it != g_watches.end()) {
                ++it->second.errors;
                return 0;
            }
        }
    }
    const XErrorHandler before = g_handler_before_guard.load();
    return before ? before(display, error) : 0;
}

// The handler in place now (Xlib can only tell it by a replacement).
XErrorHandler CurrentErrorHandler()
{
    const XErrorHandler current = XSetErrorHandler(WindowErrorGuard);
    XSetErrorHandler(current);
    return current;
}

std::pair<Display *, XID> Key(void *xDisplay, void *window)
{
    return {static_cast<Display *>(xDisplay), static_cast<XID>(reinterpret_cast<uintptr_t>(window))};
}

} // namespace

bool StartWithWindowErrorGuard(const std::function<bool()> &start)
{
    std::call_once(g_guard_once, [] { g_handler_before_guard = XSetErrorHandler(WindowErrorGuard); });
    const bool started = start();
    g_video_handler = started ? CurrentErrorHandler() : nullptr;
    return started;
}

void QuitKeepingErrorHandler(const std::function<void()> &quit)
{
    const XErrorHandler current = CurrentErrorHandler();
    quit();
    const XErrorHandler video = g_video_handler.exchange(nullptr);
    if (video && current != video) XSetErrorHandler(current);
}

void WatchWindow(void *xDisplay, void *window)
{
    const auto key = Key(xDisplay, window);
    {
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        if (g_watches[key].count++ > 0) return;
    }
    if (!key.first) return;
    XWindowAttributes attributes;
    const long mask = XGetWindowAttributes(key.first, key.second, &attributes) ? attributes.your_event_mask : 0;
    {
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        g_watches[key].previousMask = mask;
    }
    XSelectInput(key.first, key.second, mask | StructureNotifyMask);
    XFlush(key.first);
}

void UnwatchWindow(void *xDisplay, void *window)
{
    const auto key = Key(xDisplay, window);
    long mask = 0;
    {
        std::lock_guard<std::mutex> lock(g_watch_mutex);
        auto it = g_watches.find(key);
        if (it == g_watches.end() || --it->second.count > 0) return;
        mask = it->second.previousMask;
    }
    if (key.first) {
        XSelectInput(key.first, key.second, mask);
        // The errors of the requests made so far arrive while still watched.
        XSync(key.first, False);
    }
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    auto it = g_watches.find(key);
    if (it != g_watches.end() && it->second.count == 0) g_watches.erase(it);
}

unsigned long WindowErrorCount(void *xDisplay, void *window)
{
    std::lock_guard<std::mutex> lock(g_watch_mutex);
    auto it = g_watches.find(Key(xDisplay, window));
    return it == g_watches.end() ? 0 : it->second.errors;
}

} // namespace movira::platform
