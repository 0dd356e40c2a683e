#pragma once
// Fixtures of the video display tests: decoded frames of generated media, a
// frame queue with its accesses, a real X11 window whose pixels can be read
// back, and ffmpeg's own conversion of a frame for byte comparisons.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "api/movira_api.h"
#include "decoder/ZoFrame.h"
#include "decoder/ZoFrameAccesses.h"
#include "decoder/ZoFrameQueue.h"

namespace movira::test {

// Every frame of the first video stream (at most maxFrames), with pts and
// duration in seconds, as the video decoder would queue them.
std::vector<std::shared_ptr<ZoFrame>> DecodeVideo(const std::string &path, int maxFrames, int32_t serial = 1);
// The same for the first audio stream (duration: samples / rate).
std::vector<std::shared_ptr<ZoFrame>> DecodeAudio(const std::string &path, int maxFrames, int32_t serial = 1);

// A frame of the given size and format, filled by FFmpeg's allocator (black
// unless filled by the caller).
std::shared_ptr<ZoFrame> MakeFrame(int width, int height, int pixelFormat, double pts, double duration,
                                   int32_t serial = 1);

struct TestQueue {
    std::shared_ptr<ZoFrameQueue> queue;
    std::shared_ptr<ZoFrameAccesses> accesses;
};
TestQueue MakeQueue(int32_t capacity = 3);

// ffmpeg's rawvideo conversion of frame index of path into pixelFormat
// ("yuv420p", "bgra", "bgr24").
std::vector<uint8_t> FfmpegFrame(const std::string &path, int index, const std::string &pixelFormat);

// What the player's process-wide set-up gives a display: the log in a new
// scratch directory named name (returned), and SDL's video started beneath
// the window error guard. Empty when either fails.
std::string StartLogAndSdlVideo(const std::string &name);

// A mapped top-level window on the X server of DISPLAY.
class TestWindow {
public:
    TestWindow(int width, int height, int x = 0, int y = 0);
    ~TestWindow();
    TestWindow(const TestWindow &) = delete;
    TestWindow &operator=(const TestWindow &) = delete;

    bool Ok() const { return window_ != 0; }
    HWND Handle() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(window_)); }
    // The window's pixels as 0xRRGGBB, rows top first.
    std::vector<uint32_t> Pixels();
    // Resizes the window on the server, as the host's user would.
    void Resize(int newWidth, int newHeight);
    // Unmaps the window and maps it again, as when the host minimises and
    // restores it; its contents are lost.
    void Remap();
    void Destroy();
    int width;
    int height;

private:
    Display *display_ = nullptr;
    Window window_ = 0;
};

inline int Red(uint32_t p) { return (p >> 16) & 0xFF; }
inline int Green(uint32_t p) { return (p >> 8) & 0xFF; }
inline int Blue(uint32_t p) { return p & 0xFF; }

} // namespace movira::test
