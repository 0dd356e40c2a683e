#pragma once
// The player's own X11 window: made with Xlib, handed to the library as its
// display window, and the source of key presses, resizes and the close button.
#include <string>

struct _XDisplay;

namespace movira::player {

class PlayerWindow {
public:
    enum class Event { Nothing, Key, Resized, CloseRequested };

    PlayerWindow() = default;
    ~PlayerWindow();
    PlayerWindow(const PlayerWindow &) = delete;
    PlayerWindow &operator=(const PlayerWindow &) = delete;

    // Opens the display and maps a window; on failure `error` says why.
    bool Open(int width, int height, const std::string &title, std::string &error);
    // The next pending event, without waiting. For Key, `key` is the key's name
    // ("space", "Left", "q", ...); for Resized, Width()/Height() are the new size.
    Event Poll(std::string &key);

    unsigned long Id() const { return window_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    _XDisplay *display_ = nullptr;
    unsigned long window_ = 0;       // an X11 Window
    unsigned long deleteWindow_ = 0; // the WM_DELETE_WINDOW atom
    int width_ = 0;
    int height_ = 0;
};

} // namespace movira::player
