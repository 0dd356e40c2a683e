#include "platform/NativeWindow.h"

#include <cstdint>
#include <cstdlib>

#include <xcb/xcb.h>

namespace movira::platform {

bool IsWindow(void *window)
{
    const auto id = reinterpret_cast<uintptr_t>(window);
    // X resource ids have 29 significant bits.
    if (id == 0 || id > 0x1FFFFFFFu) return false;
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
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

} // namespace movira::platform
