#pragma once
// A mapped top-level X11 window for the end-to-end tests, read back pixel by pixel.
#include <cstdint>

#include "api/movira_api.h"

struct _XDisplay;

namespace movira::e2e {

// A mapped top-level window on the X server of DISPLAY.
class TestWindow {
public:
    TestWindow(int width, int height);
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    bool Valid() const { return window_ != 0; }
    HWND Handle() const { return reinterpret_cast<HWND>(window_); }
    ST_MVR_RECT Rect() const { return {0, 0, width_, height_}; }
    // The pixel at (x, y) as 0xRRGGBB, read back from the X server.
    uint32_t Pixel(int x, int y) const;
    // Destroys the window on the server, as a host may at any time.
    void Destroy();

private:
    _XDisplay *display_ = nullptr;
    unsigned long window_ = 0;
    int width_ = 0;
    int height_ = 0;
};

} // namespace movira::e2e
