// The video display drawing into a real X11 window (Xvfb, software renderer):
// geometry and pixels read back from the window, messages, the video-frame
// callback and snapshots compared byte for byte with ffmpeg's conversion.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <tuple>

#include "VideoTestKit.h"
#include "platform/NativeWindow.h"
#include "platform/WindowThread.h"
#include "platform/movira_platform.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/VideoDisplayAccess.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;
using namespace movira::test;

namespace {

using DisplayAccess = movira::ZoVideoDisplayTestAccess;

// Edges in window pixels, so x1 - x0 is the width: a 480x360 picture centred in 640x360 is
// (80,0)-(560,360). EXPECT_EQ needs the equality here and the stream operator below to compare two
// boxes and print them on failure.
struct Box {
    int x0, y0, x1, y1; // x1, y1 exclusive
    bool operator==(const Box &o) const { return std::tie(x0, y0, x1, y1) == std::tie(o.x0, o.y0, o.x1, o.y1); }
};
std::ostream &operator<<(std::ostream &os, const Box &b)
{
    return os << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}

// The bounding box of the pixels that are not black.
Box LitBox(const std::vector<uint32_t> &pixels, int width, int height)
{
    // The box starts inside out, left and top at the far edges and right and bottom at zero, so
    // the min and max steps below close it around the first lit pixel. With no lit pixel it comes
    // back unchanged, as {64, 48, 0, 0} for a 64x48 window, which
    // PictureRectStaysInsideIntWhateverTheRectangle expects.
    Box box{width, height, 0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            // A channel must pass 40 to count as lit, so slightly uneven black is still black. The
            // test window's own background, read back as 0x123456 in
            // StopAndStartDrawsAgainInTheSameWindow, has a channel of 0x56 = 86 and does count:
            // bars that were not cleared to black would widen the box.
            if (Red(p) > 40 || Green(p) > 40 || Blue(p) > 40) {
                box.x0 = std::min(box.x0, x);
                box.y0 = std::min(box.y0, y);
                box.x1 = std::max(box.x1, x + 1);
                box.y1 = std::max(box.y1, y + 1);
            }
        }
    return box;
}

// The video-frame callback's record, copied.
struct Delivered {
    int width, height, format;
    std::vector<uint8_t> data;
    // Set when the callback was given no record at all; width, height and format are then 0 and
    // data is empty, so test this before comparing the rest.
    bool null;
};
std::vector<Delivered> g_delivered;
std::function<void()> g_inCallback;

size_t PackedSize(int format, int w, int h)
{
    // I420 is sized as the display packs it, not as ffmpeg does: V starts a full w*h/4 after U,
    // and its own (w/2)*(h/2) bytes end the buffer. For 641x481 that is 308321 + 77080 + 76800 =
    // 462201 bytes. Another format counts as four bytes per pixel, which fits BGRA.
    return format == MVR_VIDEO_FORMAT_I420 ? static_cast<size_t>(w) * h + (static_cast<size_t>(w) * h) / 4 +
                                                 static_cast<size_t>(w / 2) * (h / 2)
                                           : static_cast<size_t>(w) * h * 4;
}

void RecordFrame(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame)
{
    // The tests register with this same made-up handle, so a display that passes on a wrong one
    // fails here. A new test using RecordFrame has to register with 0x5EED too.
    EXPECT_EQ(handle, reinterpret_cast<MVR_HANDLE>(0x5EED));
    if (!frame) {
        g_delivered.push_back({0, 0, 0, {}, true});
    } else {
        // The record carries no byte count, so the length to copy is worked out from its format
        // and size. Copying here lets the tests compare the bytes after later frames have been
        // drawn, without relying on how long the record's data lives.
        const size_t n = PackedSize(frame->format, frame->width, frame->height);
        g_delivered.push_back({frame->width, frame->height, frame->format,
                               std::vector<uint8_t>(frame->data, frame->data + n), false});
    }
    if (g_inCallback) g_inCallback();
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping returns from SetUp at once and the test body does not run, but googletest still
        // calls TearDown. The display pointer is then null, and resetting it does nothing.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
        logDir = StartLogAndSdlVideo("display");
        ASSERT_FALSE(logDir.empty()) << SDL_GetError();
        serial = std::make_shared<ZoSerial>();
        serial->Set(1);
        q = MakeQueue(4);
        // The record list is a global, since the callback is a plain function without access to
        // the fixture. It would carry the frames of one test into the next, so it is emptied here,
        // and again by tests that loop over cases.
        g_delivered.clear();
        g_inCallback = nullptr;
    }
    void TearDown() override
    {
        // The display goes before the log is closed, so whatever it logs while it ends still has a
        // log to go to.
        display.reset();
        // SDL stays initialised: its quit unloads the X11 libraries it opened,
        // and LeakSanitizer cannot name the leaks of unloaded libraries.
        Cos_LogClose();
    }

    void MakeDisplay(std::shared_ptr<ZoClock> master = nullptr)
    {
        // The display is built on the accesses of the current queue. A test that wants a fresh
        // queue has to assign q first and call this afterwards, or the new display would go on
        // reading the old queue.
        display = std::make_unique<ZoVideoDisplay>(serial, master, q.accesses, 3600.0);
        // This thread draws, as the thread that starts a display does.
        DisplayAccess::RunOnThisThread(*display);
        // Messages are gathered in the order they arrive, and making another display does not
        // empty the list. A test that compares the whole list therefore uses one display, or
        // installs a handler of its own afterwards.
        display->messageFn.Set([this](const struct_MVR_MESSAGE &m) { messages.push_back(m); });
    }

    // Queues one frame and lets the refresh show it at once.
    void Show(const std::shared_ptr<ZoFrame> &frame)
    {
        // A null frame, as from a failed MakeFrame, fails the test here, but a fatal assertion
        // leaves this helper alone: the calling test runs on without a shown frame. Tests that
        // index into decoded frames check the count themselves first.
        ASSERT_TRUE(frame);
        q.queue->Push(frame);
        double remaining = 0.01;
        // Both settings are made before the call, because a single direct refresh has to show the
        // frame. There is no waiting and no message pumping, which keeps tests that use Show
        // independent of real time.
        DisplayAccess::forceRefresh(*display) = true;
        DisplayAccess::frameTimer(*display) = -1e9; // due now whatever its stamp
        display->VideoRefresh(remaining);
    }

    std::string logDir;
    std::shared_ptr<ZoSerial> serial;
    TestQueue q;
    std::unique_ptr<ZoVideoDisplay> display;
    std::vector<struct_MVR_MESSAGE> messages;
};

std::string Media(const std::string &name, const std::string &args) { return MakeMedia(name, args); }

// Two white frames; sar is the sample aspect ratio (num/den) when not square.
std::string WhiteClip(const std::string &size, const std::string &sar = "")
{
    // The file name holds the size and the part of the ratio before the slash, as a slash cannot
    // be part of a file name: 360x288 with 4/3 becomes white-360x288-sar4.nut. Two ratios at one
    // size need different numerators to get different files.
    const std::string name = "white-" + size + (sar.empty() ? "" : "-sar" + sar.substr(0, sar.find('/'))) + ".nut";
    return Media(name, "-f lavfi -i color=c=white:s=" + size + ":r=25 -frames:v 2 " +
                           (sar.empty() ? "" : "-vf setsar=" + sar) + " -c:v rawvideo -pix_fmt yuv420p");
}

// testsrc2 evens its size: odd sizes are cropped from a larger picture.
std::string TestClip(const std::string &name, int w, int h, const std::string &pixelFormat)
{
    // The source is one pixel larger each way, so an odd target can be cut out of it: 161x91 comes
    // from a 162x92 request. Without exact=1 the crop filter would round odd sizes down for
    // formats with subsampled chroma such as yuv420p. Three frames are written, so frame indexes 0
    // to 2 can be used.
    return Media(name, "-f lavfi -i testsrc2=s=" + std::to_string(w + 1) + "x" + std::to_string(h + 1) +
                           ":r=25 -vf crop=" + std::to_string(w) + ":" + std::to_string(h) +
                           ":0:0:exact=1 -frames:v 3 -c:v rawvideo -pix_fmt " + pixelFormat);
}

TEST_F(DisplayTest, PictureIsLetterboxedByItsAspectRatio)
{
    struct Case {
        const char *name;
        std::string clip;
        int windowW, windowH;
        ST_MVR_RECT rect;
        Box expected;
    };
    // The picture takes the full height or width of the rectangle, and half of what is left lies
    // on either side. 320x240 in 640x360 gives a width of 360 * 4/3 = 480 and bars of 80. With a
    // 4:3 sample ratio, 360x288 has the aspect 480/288 = 5/3, so 600 wide and bars of 20. 320x180
    // in 400x300 gives 225, lowered to 224, and bars of 38.
    const Case cases[] = {
        // 4:3 in 16:9: bars left and right.
        {"4:3 in 16:9", WhiteClip("320x240"), 640, 360, {0, 0, 640, 360}, {80, 0, 560, 360}},
        // Sample aspect ratio 4:3 on 360x288 makes a 5:3 picture.
        {"non-square SAR", WhiteClip("360x288", "4/3"), 640, 360, {0, 0, 640, 360}, {20, 0, 620, 360}},
        // 16:9 in 4:3: the width fits, the height 225 loses its lowest bit.
        {"16:9 in 4:3", WhiteClip("320x180"), 400, 300, {0, 0, 400, 300}, {0, 38, 400, 262}},
        // A rectangle inside the window, at the frame's own size.
        {"offset rect", WhiteClip("320x240"), 640, 360, {100, 50, 320, 240}, {100, 50, 420, 290}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow window(c.windowW, c.windowH);
        ASSERT_TRUE(window.Ok());
        q = MakeQueue(4);
        MakeDisplay();
        display->SetDisplay(window.Handle(), c.rect);
        ASSERT_NE(DisplayAccess::renderer(*display), nullptr);
        auto frames = DecodeVideo(c.clip, 1);
        ASSERT_EQ(frames.size(), 1u);
        Show(frames[0]);
        // This checks both halves of the job: the picture fills the expected box, and everything
        // around it was painted black, since the window's own background would count as lit.
        EXPECT_EQ(LitBox(window.Pixels(), window.width, window.height), c.expected);
        display.reset();
    }
}

TEST_F(DisplayTest, PixelsMatchTheDecodedFrame)
{
    const std::string bgraClip = TestClip("px-bgra.nut", 160, 120, "bgra");
    const std::string yuvClip = TestClip("px-yuv.nut", 160, 120, "yuv420p");
    // The software renderer converts YUV itself, with its own chroma
    // interpolation: edges of colours differ, the rest stays close.
    struct Case {
        const char *name;
        std::string clip;
        // The bound is on the value at the 90 % mark of the sorted errors, so up to a tenth of the
        // channel values, those at colour edges, may be further off. The mean error below still
        // keeps these outliers in check. For bgra both bounds are 0: no channel value may differ.
        int typicalError; // bound for 90 % of the channel values
        double meanError;
    };
    for (const Case &c : {Case{"bgra", bgraClip, 0, 0.0}, Case{"yuv420p", yuvClip, 20, 6.0}}) {
        SCOPED_TRACE(c.name);
        TestWindow window(200, 160);
        q = MakeQueue(4);
        MakeDisplay();
        // The rectangle has the clip's own size, so nothing is scaled and window pixel (x + 20, y
        // + 10) can be compared directly with picture pixel (x, y).
        display->SetDisplay(window.Handle(), {20, 10, 160, 120});
        auto frames = DecodeVideo(c.clip, 1);
        ASSERT_EQ(frames.size(), 1u);
        Show(frames[0]);
        const std::vector<uint8_t> reference = FfmpegFrame(c.clip, 0, "bgra");
        ASSERT_EQ(reference.size(), 160u * 120u * 4u);
        const std::vector<uint32_t> pixels = window.Pixels();
        std::vector<int> errors;
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                const uint32_t p = pixels[static_cast<size_t>(y + 10) * 200 + x + 20];
                const uint8_t *r = &reference[(static_cast<size_t>(y) * 160 + x) * 4];
                // The reference is packed bgra, so its bytes are blue, green, red and then alpha,
                // which is not compared. This gives 160 * 120 * 3 = 57600 errors, and the check
                // after sorting reads index 51840.
                for (int e : {std::abs(Blue(p) - r[0]), std::abs(Green(p) - r[1]), std::abs(Red(p) - r[2])})
                    errors.push_back(e);
            }
        double mean = 0;
        for (int e : errors) mean += e;
        mean /= errors.size();
        std::sort(errors.begin(), errors.end());
        EXPECT_LE(errors[errors.size() * 90 / 100], c.typicalError);
        EXPECT_LE(mean, c.meanError);
        // Outside the rectangle: black.
        EXPECT_EQ(pixels[0], 0u);
        EXPECT_EQ(pixels[static_cast<size_t>(159) * 200 + 199], 0u);
        display.reset();
    }
}

TEST_F(DisplayTest, SizeMessagesComeBeforeTheRenderingStartAndOnEveryChange)
{
    TestWindow window(320, 240);
    MakeDisplay();
    display->SetDisplay(window.Handle(), {0, 0, 320, 240});
    auto small = DecodeVideo(WhiteClip("320x240"), 2);
    auto large = DecodeVideo(WhiteClip("360x288", "4/3"), 1);
    ASSERT_EQ(small.size(), 2u);
    ASSERT_EQ(large.size(), 1u);
    Show(small[0]);
    Show(small[1]);
    // Neither the second frame of the same size nor this redraw may send a message, so the
    // expected list has no entry for them. Only the frame of another size brings a new size
    // message, and the rendering start is not repeated.
    DisplayAccess::forceRefresh(*display) = true; // a redraw changes nothing
    double remaining = 0.01;
    display->VideoRefresh(remaining);
    Show(large[0]);
    std::vector<std::tuple<int, int, int>> got;
    for (const auto &m : messages) got.emplace_back(m.what, m.arg1, m.arg2);
    const std::vector<std::tuple<int, int, int>> expected = {
        {MVR_MSG_VIDEO_SIZE_CHANGED, 320, 240},
        {MVR_MSG_VIDEO_RENDERING_START, 0, 0},
        {MVR_MSG_VIDEO_SIZE_CHANGED, 360, 288},
    };
    EXPECT_EQ(got, expected);
    EXPECT_EQ(DisplayAccess::lastWidth(*display), 360);
    EXPECT_EQ(DisplayAccess::lastHeight(*display), 288);
}

TEST_F(DisplayTest, FrameCallbackGetsEachNewFrameOnceInTheFormatAsked)
{
    const std::string even = TestClip("cb-even.nut", 96, 64, "yuv420p");
    const std::string odd = TestClip("cb-odd.nut", 641, 481, "yuv420p");
    const std::string bgra = TestClip("cb-bgra.nut", 97, 33, "bgra");
    struct Case {
        const char *name;
        std::string clip;
        int format;
        int w, h;
    };
    // The odd sizes matter most: 641x481 and 97x33 have chroma planes that do not divide evenly,
    // where a wrong plane offset or row length shows at once. Pairing both source formats with
    // both target formats covers a plain copy as well as a conversion.
    const Case cases[] = {
        {"yuv420p as I420", even, MVR_VIDEO_FORMAT_I420, 96, 64},
        {"yuv420p as BGRA", even, MVR_VIDEO_FORMAT_BGRA, 96, 64},
        {"odd yuv420p as I420", odd, MVR_VIDEO_FORMAT_I420, 641, 481},
        {"odd yuv420p as BGRA", odd, MVR_VIDEO_FORMAT_BGRA, 641, 481},
        {"bgra as BGRA", bgra, MVR_VIDEO_FORMAT_BGRA, 97, 33},
        {"bgra as I420", bgra, MVR_VIDEO_FORMAT_I420, 97, 33},
    };
    TestWindow window(320, 240);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_delivered.clear();
        q = MakeQueue(4);
        MakeDisplay();
        display->SetDisplay(window.Handle(), {0, 0, 320, 240});
        display->SetVideoFrameCallback(reinterpret_cast<MVR_HANDLE>(0x5EED), c.format, RecordFrame);
        auto frames = DecodeVideo(c.clip, 2);
        ASSERT_EQ(frames.size(), 2u);
        Show(frames[0]);
        // The first frame is refreshed three times and the second once, yet two records are
        // expected: the callback follows new frames, not drawings.
        DisplayAccess::forceRefresh(*display) = true; // redraws of the same frame
        double remaining = 0.01;
        display->VideoRefresh(remaining);
        DisplayAccess::forceRefresh(*display) = true;
        display->VideoRefresh(remaining);
        Show(frames[1]);
        ASSERT_EQ(g_delivered.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const Delivered &d = g_delivered[i];
            ASSERT_FALSE(d.null);
            EXPECT_EQ(d.width, c.w);
            EXPECT_EQ(d.height, c.h);
            EXPECT_EQ(d.format, c.format);
            std::vector<uint8_t> reference =
                FfmpegFrame(c.clip, i, c.format == MVR_VIDEO_FORMAT_I420 ? "yuv420p" : "bgra");
            if (c.format == MVR_VIDEO_FORMAT_I420) {
                // ffmpeg rounds the chroma size up; the packed layout keeps
                // w/2 x h/2 of each, U at w*h and V at w*h + w*h/4.
                const size_t cw = (c.w + 1) / 2, ch = (c.h + 1) / 2, luma = static_cast<size_t>(c.w) * c.h;
                // Luma has the same layout on both sides and is compared in one piece. For 641x481
                // ffmpeg's chroma rows are 321 bytes and its planes 321 * 241, while the delivered
                // rows are 320 bytes and there are 240 of them, so the chroma has to be compared
                // row by row.
                EXPECT_TRUE(std::equal(reference.begin(), reference.begin() + luma, d.data.begin())) << "Y, frame " << i;
                for (int plane = 0; plane < 2; ++plane) {
                    const uint8_t *src = reference.data() + luma + plane * cw * ch;
                    // U starts right after the luma and V a whole luma / 4 later, although U fills
                    // less than that at odd sizes. For 641x481 V starts at 308321 + 77080 =
                    // 385401, 280 bytes after the last U byte.
                    const uint8_t *got = d.data.data() + luma + plane * (luma / 4);
                    int badRows = 0;
                    for (int y = 0; y < c.h / 2; ++y)
                        badRows += !std::equal(src + y * cw, src + y * cw + c.w / 2, got + y * (c.w / 2));
                    EXPECT_EQ(badRows, 0) << (plane ? "V" : "U") << ", frame " << i;
                }
            } else {
                EXPECT_TRUE(d.data == reference) << "frame " << i << " differs from ffmpeg's conversion";
            }
        }
    }
    // A format the callback does not know gets a null record.
    g_delivered.clear();
    // The display, queue and window of the last case are still in use here. The callback is still
    // called once for the frame, with a null pointer in place of a record, so a host has to be
    // ready for null.
    display->SetVideoFrameCallback(reinterpret_cast<MVR_HANDLE>(0x5EED), 7, RecordFrame);
    Show(DecodeVideo(even, 3)[2]);
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_TRUE(g_delivered[0].null);
}

TEST_F(DisplayTest, BgraWithNegativeStrideIsDeliveredTopRowFirst)
{
    TestWindow window(64, 32);
    MakeDisplay();
    display->SetDisplay(window.Handle(), {0, 0, 64, 32});
    display->SetVideoFrameCallback(reinterpret_cast<MVR_HANDLE>(0x5EED), MVR_VIDEO_FORMAT_BGRA, RecordFrame);
    auto frame = MakeFrame(64, 32, AV_PIX_FMT_BGRA, 0, 0.04);
    ASSERT_TRUE(frame);
    AVFrame *f = frame->frame;
    // Row r (as stored) holds the value r; then present it bottom-up.
    for (int r = 0; r < 32; ++r) memset(f->data[0] + r * f->linesize[0], r, f->linesize[0]);
    // The data pointer moves to the last stored row and the stride turns negative, which is how
    // FFmpeg describes a bottom-up picture. Picture row 0 is then stored row 31, so delivered row
    // r must hold the value 31 - r. A copy that took the stride as positive would read past the
    // end of the buffer.
    f->data[0] += static_cast<ptrdiff_t>(f->linesize[0]) * 31;
    f->linesize[0] = -f->linesize[0];
    Show(frame);
    ASSERT_EQ(g_delivered.size(), 1u);
    ASSERT_FALSE(g_delivered[0].null);
    for (int row = 0; row < 32; ++row) EXPECT_EQ(g_delivered[0].data[static_cast<size_t>(row) * 64 * 4], 31 - row);
    // On screen upright too: the top row is the last stored one.
    const auto pixels = window.Pixels();
    EXPECT_EQ(Blue(pixels[0]), 31);
    EXPECT_EQ(Blue(pixels[static_cast<size_t>(31) * 64]), 0);
}

TEST_F(DisplayTest, SnapshotOfTheFrameOnScreen)
{
    const std::string clip = TestClip("snap.nut", 161, 91, "yuv420p");
    MakeDisplay(); // no window: snapshots need none
    // Before a frame has been shown there is no picture to take, and the call answers null rather
    // than an empty record.
    EXPECT_EQ(display->GetSnapshot(MVR_SNAPSHOT_FORMAT_BGRA), nullptr); // nothing shown yet
    auto frames = DecodeVideo(clip, 2);
    ASSERT_EQ(frames.size(), 2u);
    Show(frames[0]);
    // Two different frames are shown so that the comparison with frame 1 of the clip proves that
    // the snapshot is of the latest picture, not of the first.
    Show(frames[1]);
    struct Case {
        int format;
        const char *ffmpegFormat;
        int bytesPerPixel;
    };
    for (const Case &c : {Case{MVR_SNAPSHOT_FORMAT_BGR24, "bgr24", 3}, Case{MVR_SNAPSHOT_FORMAT_BGRA, "bgra", 4}}) {
        SCOPED_TRACE(c.ffmpegFormat);
        ST_MVR_VIDEO_FRAME *shot = display->GetSnapshot(c.format);
        ASSERT_NE(shot, nullptr);
        EXPECT_EQ(shot->width, 161);
        EXPECT_EQ(shot->height, 91);
        EXPECT_EQ(shot->format, c.format);
        const auto reference = FfmpegFrame(clip, 1, c.ffmpegFormat);
        ASSERT_EQ(reference.size(), 161u * 91u * c.bytesPerPixel);
        // One comparison over the whole picture also proves that the rows are packed without
        // padding. At this odd width a BGR24 row is 161 * 3 = 483 bytes, and rows padded to a
        // multiple of four would shift everything after the first.
        EXPECT_EQ(std::memcmp(shot->data, reference.data(), reference.size()), 0);
    }
    EXPECT_EQ(display->GetSnapshot(2), nullptr);
}

TEST_F(DisplayTest, UnknownWindowIsRefusedAndPlaybackGoesOnWithoutDrawing)
{
    TestWindow window(64, 48);
    const HWND destroyed = window.Handle();
    window.Destroy();
    MakeDisplay();
    display->SetVideoFrameCallback(reinterpret_cast<MVR_HANDLE>(0x5EED), MVR_VIDEO_FORMAT_I420, RecordFrame);
    // One handle belonged to a real window that has been destroyed, the other is made up. Both
    // must leave the display without a window, an SDL window or a renderer, so that nothing is
    // drawn into a window that does not exist.
    for (HWND refused : {destroyed, reinterpret_cast<HWND>(uintptr_t{0x1FFFFFF0})}) {
        display->SetDisplay(refused, {0, 0, 64, 48});
        EXPECT_EQ(DisplayAccess::window(*display), nullptr);
        EXPECT_EQ(DisplayAccess::sdlWindow(*display), nullptr);
        EXPECT_EQ(DisplayAccess::renderer(*display), nullptr);
    }
    // Frames still pass: callbacks and messages without a window.
    Show(MakeFrame(64, 48, AV_PIX_FMT_YUV420P, 0, 0.04));
    EXPECT_EQ(g_delivered.size(), 1u);
    // The size message comes first and the rendering start second, as with a window. A host that
    // waits for the rendering start is therefore not held up when its window was refused.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].what, MVR_MSG_VIDEO_RENDERING_START);
}

TEST_F(DisplayTest, SameWindowMovesThePictureAnotherWindowReopens)
{
    TestWindow first(200, 100);
    TestWindow second(200, 100); // on top of the first one
    MakeDisplay();
    display->SetDisplay(first.Handle(), {0, 0, 100, 100});
    SDL_Renderer *firstRenderer = DisplayAccess::renderer(*display);
    ASSERT_NE(firstRenderer, nullptr);
    auto frames = DecodeVideo(WhiteClip("320x240"), 2);
    Show(frames[0]);
    // In a 100x100 area a 4:3 picture is 75 high, lowered to the even 74, with bars of 13: rows 13
    // to 86 are lit.
    EXPECT_EQ(LitBox(first.Pixels(), 200, 100), (Box{0, 13, 100, 87}));
    display->SetDisplay(first.Handle(), {100, 0, 100, 100});
    // The same renderer pointer shows that a new rectangle for the current window only moves the
    // picture, without closing and opening the drawing again. The second picture's box also proves
    // that the old place was cleared to black.
    EXPECT_EQ(DisplayAccess::renderer(*display), firstRenderer);
    Show(frames[1]);
    EXPECT_EQ(LitBox(first.Pixels(), 200, 100), (Box{100, 13, 200, 87}));

    display->SetDisplay(second.Handle(), {0, 0, 200, 100});
    EXPECT_EQ(DisplayAccess::window(*display), second.Handle());
    ASSERT_NE(DisplayAccess::renderer(*display), nullptr);
    Show(DecodeVideo(WhiteClip("320x240"), 1)[0]);
    // 100 high makes 133 wide, lowered to the even 132. The 68 columns left over are split into
    // two bars of 34, so the picture ends at column 166.
    EXPECT_EQ(LitBox(second.Pixels(), 200, 100), (Box{34, 0, 166, 100}));
    PlayerLog log(logDir);
    EXPECT_EQ(log.Count("ZoVideoDisplay::SetDisplay", "ZOPRESENTER", "Display window changed"), 2);
    EXPECT_EQ(log.Count("ZoVideoDisplay::SetDisplay", "ZOPRESENTER", "Display rect updated"), 1);
    EXPECT_GE(log.Count("ZoVideoDisplay::VideoOpen", "ZOPRESENTER", "Video open OK"), 2);
}

TEST_F(DisplayTest, StopAndStartAgainDrawsAgainInTheSameWindow)
{
    TestWindow window(160, 120);
    MakeDisplay();
    DisplayAccess::monotonicNow(*display) = [] { return ZoClock::Now(); };
    auto frames = DecodeVideo(WhiteClip("320x240"), 2);
    ASSERT_EQ(frames.size(), 2u);
    auto pumpFor = [](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
    };
    // Pumps until the frame was taken (the queue is empty), or a generous time is up.
    auto pumpUntilTaken = [this] {
        // An empty queue tells that the frame was taken, not that its drawing has reached the
        // window, so messages are pumped for a little longer. The time limit keeps a display that
        // takes nothing from hanging the test; the pixel check that follows then fails instead.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (q.queue->Size() > 0 && std::chrono::steady_clock::now() < end) MvrPlatform_PumpMessages(5);
        MvrPlatform_PumpMessages(20);
    };
    const ST_MVR_RECT rect{0, 0, 160, 120};
    // As Mvr_Start: the window, then the timer on this thread.
    display->SetDisplay(window.Handle(), rect);
    ASSERT_TRUE(display->StartPresent());
    q.queue->Push(frames[0]);
    pumpUntilTaken();
    EXPECT_EQ(LitBox(window.Pixels(), 160, 120), (Box{0, 0, 160, 120}));

    display->StopPresent();
    // Stopping lets go of the window and the renderer and leaves no timer window behind. This is
    // why SetDisplay has to be called again before the next StartPresent if the picture is to be
    // drawn.
    EXPECT_EQ(DisplayAccess::window(*display), nullptr);
    EXPECT_EQ(DisplayAccess::renderer(*display), nullptr);
    EXPECT_EQ(movira::platform::LiveTimerWindowCount(), 0u);
    {
        Display *x = XOpenDisplay(nullptr); // wipe the window to tell a new drawing
        // XClearWindow fills the window with its background colour, which no picture here
        // contains. If that colour is still there later, nothing was drawn in between. The block
        // uses a connection of its own and closes it before the pixels are read.
        XClearWindow(x, reinterpret_cast<uintptr_t>(window.Handle()));
        XFlush(x);
        XCloseDisplay(x);
    }
    EXPECT_EQ(window.Pixels()[0], 0x123456u);
    // Pushed while stopped, this frame has to wait in the queue. It is the one drawn after the
    // second start below, where no further frame is pushed.
    q.queue->Push(frames[1]);
    pumpFor(100);
    EXPECT_EQ(window.Pixels()[0], 0x123456u); // stopped: nothing drawn

    display->SetDisplay(window.Handle(), rect);
    ASSERT_TRUE(display->StartPresent());
    pumpUntilTaken();
    EXPECT_EQ(LitBox(window.Pixels(), 160, 120), (Box{0, 0, 160, 120}));
    EXPECT_EQ(Red(window.Pixels()[0]), 255);
}

// A white frame of the given size (YUV420P).
std::shared_ptr<ZoFrame> WhiteFrame(int width, int height, double pts)
{
    auto frame = MakeFrame(width, height, AV_PIX_FMT_YUV420P, pts, 0.04);
    // 235 is white luma in limited-range video. The whole stride is filled, padding included, so
    // the fill works for a stride wider than the picture. The chroma planes stay as MakeFrame left
    // them. A failed frame is passed on as null, which Show reports.
    if (frame) memset(frame->frame->data[0], 235, static_cast<size_t>(frame->frame->linesize[0]) * height);
    return frame;
}

TEST_F(DisplayTest, StopLogsTheNewFramesDrawnSinceTheStart)
{
    TestWindow window(160, 120);
    MakeDisplay();
    const ST_MVR_RECT rect{0, 0, 160, 120};
    double pts = 0;
    auto showNew = [&] {
        Show(WhiteFrame(320, 240, pts));
        pts += 0.04;
    };
    display->SetDisplay(window.Handle(), rect);
    ASSERT_TRUE(display->StartPresent());
    showNew();
    // These two redraws must not be counted: the first line expected below says 2 new frames,
    // although four refreshes were made.
    for (int redraw = 0; redraw < 2; ++redraw) { // the same frame again
        DisplayAccess::forceRefresh(*display) = true;
        double remaining = 0.01;
        display->VideoRefresh(remaining);
    }
    showNew();
    display->StopPresent();
    // Started again without a window: shown, not drawn.
    ASSERT_TRUE(display->StartPresent());
    showNew();
    display->StopPresent();
    display->SetDisplay(window.Handle(), rect);
    ASSERT_TRUE(display->StartPresent());
    showNew();
    display->StopPresent();

    std::vector<std::string> ended;
    for (const LogLine &line : PlayerLog(logDir).Find("ZoVideoDisplay::StopPresent", "ZOPRESENTER", "Presentation ended"))
        ended.push_back(line.text);
    // The counter starts again from zero with each start: two new frames in the first run, none in
    // the second, where there was no window to draw into, and one in the third. Counting on across
    // starts would give 2, 2, 3.
    const std::vector<std::string> expected = {
        "Presentation ended: new frames drawn 2, dropped as late 0",
        "Presentation ended: new frames drawn 0, dropped as late 0",
        "Presentation ended: new frames drawn 1, dropped as late 0",
    };
    EXPECT_EQ(ended, expected);
}

// The frame callback is called after the size message of the same draw: a
// registration that the message handler changes holds for that draw's frame.
// Unregistered, it is not called; registered for another format, it gets no
// record converted for the old one.
TEST_F(DisplayTest, FrameCallbackChangedByTheSizeMessageHoldsForThatFrame)
{
    const MVR_HANDLE handle = reinterpret_cast<MVR_HANDLE>(0x5EED);
    struct Case {
        const char *name;
        MVR_VIDEO_FRAME_CB cb; // registered by the size message's handler
        int format;
        std::vector<int> delivered; // the formats of the records, both frames
    };
    // The frame that brings the size message was to be delivered as I420, which the handler
    // changes before the callback is due. That frame brings no record in either case, not even a
    // null one, which would be listed as -1. In the second case the next frame comes as BGRA,
    // hence a single entry.
    const Case cases[] = {
        {"unregistered", nullptr, MVR_VIDEO_FORMAT_I420, {}},
        {"registered for another format", RecordFrame, MVR_VIDEO_FORMAT_BGRA, {MVR_VIDEO_FORMAT_BGRA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_delivered.clear();
        q = MakeQueue(4);
        MakeDisplay();
        display->SetVideoFrameCallback(handle, MVR_VIDEO_FORMAT_I420, RecordFrame);
        // This replaces the handler that MakeDisplay installed, so the messages list stays empty
        // here. The handler calls back into the display while the display is delivering the
        // message, so SetVideoFrameCallback must be callable from there.
        display->messageFn.Set([&](const struct_MVR_MESSAGE &m) {
            if (m.what == MVR_MSG_VIDEO_SIZE_CHANGED) display->SetVideoFrameCallback(handle, c.format, c.cb);
        });
        Show(WhiteFrame(32, 24, 0));
        Show(WhiteFrame(32, 24, 0.04)); // the same size: no message
        std::vector<int> delivered;
        for (const Delivered &d : g_delivered) delivered.push_back(d.null ? -1 : d.format);
        EXPECT_EQ(delivered, c.delivered);
    }
}

// Whether the window shows a white picture exactly in box and black around
// it (its own background is neither).
bool ShowsPictureAt(TestWindow &window, const Box &box)
{
    const std::vector<uint32_t> pixels = window.Pixels();
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y) * window.width + x];
            const bool inside = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
            // Inside the box the darkest channel must reach 200, outside it the brightest may not
            // pass 40. A window not yet drawn fails on both counts, so waiting for this cannot end
            // before the picture is really there. Unlike LitBox, it also finds holes within the
            // picture.
            if (inside ? std::min({Red(p), Green(p), Blue(p)}) < 200 : std::max({Red(p), Green(p), Blue(p)}) > 40)
                return false;
        }
    return true;
}

bool PumpUntil(const std::function<bool()> &done, int seconds = 10)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The condition is tested before the time, so one that already holds succeeds without pumping.
    // The display's timer and window following need messages to be handled on this thread, which
    // is why the wait pumps instead of sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MvrPlatform_PumpMessages(5);
    }
    return true;
}

// The renderers that draw the pictures of the window tests: SDL's software
// renderer and its OpenGL one (Mesa's, here), each named so that it is kept.
const char *const kRenderers[] = {"software", "opengl"};

TEST_F(DisplayTest, PausedPictureFollowsTheWindowSizeAndTheRectangle)
{
    struct Step {
        const char *name;
        int width, height; // of the window; 0 x 0: unmapped and mapped again
        bool newRect;      // Mvr_SetDisplay with rect, as a host does on a resize
        ST_MVR_RECT rect;
        Box expected;
    };
    // The steps build on each other: each one starts from the window size and rectangle the step
    // before left behind. The third, for example, enlarges the window to 400x300 and still expects
    // the 160x120 rectangle set by the second. Reordering them changes the expected boxes.
    const Step steps[] = {
        {"larger, with its rectangle", 640, 480, true, {0, 0, 640, 480}, {0, 0, 640, 480}},
        {"smaller, with its rectangle", 160, 120, true, {0, 0, 160, 120}, {0, 0, 160, 120}},
        // The picture stays in its rectangle, drawn again on the resized window.
        {"larger, rectangle kept", 400, 300, false, {}, {0, 0, 160, 120}},
        {"rectangle moved", 400, 300, true, {200, 100, 200, 150}, {200, 100, 400, 250}},
        {"unmapped and mapped again", 0, 0, false, {}, {200, 100, 400, 250}},
    };
    for (const char *renderer : kRenderers) {
        SCOPED_TRACE(renderer);
        // The variable has to be set before SetDisplay, as the renderer is opened there.
        setenv("SDL_RENDER_DRIVER", renderer, 1);
        TestWindow window(320, 240);
        q = MakeQueue(4);
        MakeDisplay();
        display->SetDisplay(window.Handle(), {0, 0, 320, 240});
        ASSERT_TRUE(display->StartPresent());
        q.queue->Push(WhiteFrame(320, 240, 0));
        EXPECT_TRUE(PumpUntil([&] { return ShowsPictureAt(window, {0, 0, 320, 240}); }));
        display->SetPause(true);
        q.queue->Push(WhiteFrame(32, 24, 0.04)); // must stay queued while paused
        for (const Step &step : steps) {
            SCOPED_TRACE(step.name);
            if (step.width) window.Resize(step.width, step.height);
            else window.Remap();
            if (step.newRect) display->SetDisplay(window.Handle(), step.rect);
            EXPECT_TRUE(PumpUntil([&] { return ShowsPictureAt(window, step.expected); }))
                << "drawn: " << LitBox(window.Pixels(), window.width, window.height);
        }
        // The waiting frame is white and 4:3 like the shown one, so the pixels could not tell the
        // two apart. The queue size does: a redraw during the pause must use the picture already
        // shown and leave the next frame where it is.
        EXPECT_EQ(q.queue->Size(), 1);
        display->StopPresent();
        display.reset();
    }
}

TEST_F(DisplayTest, PausedPictureComesIntoAnotherWindow)
{
    TestWindow first(160, 120);
    TestWindow second(200, 150);
    MakeDisplay();
    display->SetDisplay(first.Handle(), {0, 0, 160, 120});
    ASSERT_TRUE(display->StartPresent());
    q.queue->Push(WhiteFrame(320, 240, 0));
    EXPECT_TRUE(PumpUntil([&] { return ShowsPictureAt(first, {0, 0, 160, 120}); }));
    display->SetPause(true);
    // No frame is pushed after the pause, so the new window can be filled only from the last
    // picture shown. 200x150 is 4:3 as well, so it must be white to the edges.
    display->SetDisplay(second.Handle(), {0, 0, 200, 150});
    EXPECT_TRUE(PumpUntil([&] { return ShowsPictureAt(second, {0, 0, 200, 150}); }))
        << "drawn: " << LitBox(second.Pixels(), 200, 150);
    display->StopPresent();
}

TEST_F(DisplayTest, DestroyedWindowIsLetGoWhileAnotherDisplayDrawsOn)
{
    for (const char *renderer : kRenderers) {
        SCOPED_TRACE(renderer);
        setenv("SDL_RENDER_DRIVER", renderer, 1);
        TestWindow doomed(160, 120);
        TestWindow other(160, 120);
        q = MakeQueue(4);
        MakeDisplay();
        TestQueue otherQueue = MakeQueue(4);
        // The second display has its own queue and shares only the serial. It is declared after
        // the queue it reads, so it is destroyed before it.
        ZoVideoDisplay otherDisplay(serial, nullptr, otherQueue.accesses, 3600.0);
        display->SetDisplay(doomed.Handle(), {0, 0, 160, 120});
        otherDisplay.SetDisplay(other.Handle(), {0, 0, 160, 120});
        ASSERT_TRUE(display->StartPresent());
        ASSERT_TRUE(otherDisplay.StartPresent());
        double pts = 0;
        int fed = 0; // to the doomed window's display
        auto feed = [&] {
            // Both queues are kept at two frames or more during every wait, so a display that
            // stops drawing cannot be excused by a lack of frames. fed minus the current queue
            // size is the number of frames the first display has taken.
            for (; q.queue->Size() < 2; ++fed) q.queue->Push(WhiteFrame(160, 120, pts += 0.04));
            while (otherQueue.queue->Size() < 2) otherQueue.queue->Push(WhiteFrame(160, 120, pts += 0.04));
        };
        auto taken = [&] { return fed - q.queue->Size(); };
        auto whole = [](TestWindow &w) { return ShowsPictureAt(w, {0, 0, 160, 120}); };
        EXPECT_TRUE(PumpUntil([&] { feed(); return whole(doomed) && whole(other); }));

        doomed.Destroy();
        // SetDisplay is not called here: the display has to notice by itself, while messages are
        // pumped, that its window has gone, and let go of it and of the renderer.
        EXPECT_TRUE(PumpUntil([&] { feed(); return DisplayAccess::window(*display) == nullptr; }));
        EXPECT_EQ(DisplayAccess::renderer(*display), nullptr);
        // The other display goes on drawing: wiped, it shows the picture again.
        {
            Display *x = XOpenDisplay(nullptr);
            XClearWindow(x, reinterpret_cast<uintptr_t>(other.Handle()));
            // XSync waits until the server has handled the clear. The wipe is therefore done
            // before the wait below starts, and a white picture seen there was drawn after it, not
            // left over from before.
            XSync(x, False);
            XCloseDisplay(x);
        }
        EXPECT_TRUE(PumpUntil([&] { feed(); return whole(other); }));
        // And the frames still pass through the display without its window.
        const int before = taken();
        EXPECT_TRUE(PumpUntil([&] { feed(); return taken() > before + 10; }));
        otherDisplay.StopPresent();
        display->StopPresent();
        display.reset();
    }
    PlayerLog log(logDir);
    EXPECT_EQ(log.Count("ZoVideoDisplay::FollowWindow", "ZOPRESENTER", "Display window is gone"), 2);
}

TEST_F(DisplayTest, PictureRectStaysInsideIntWhateverTheRectangle)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    struct Case {
        const char *name;
        ST_MVR_RECT area;
        double aspect;
        ST_MVR_RECT expected;
    };
    // An empty area still gives a 1x1 picture. A position past the int range stops at the maximum:
    // a 1000x750 picture has bars of 125, which would take the top from kMax - 10 beyond kMax. A
    // height that would shrink to nothing, as with the huge aspect, is held at 1.
    const Case cases[] = {
        {"16:9 in 800x600", {0, 0, 800, 600}, 16.0 / 9, {0, 75, 800, 450}},
        {"16:9 in 400x600, height even", {0, 0, 400, 600}, 16.0 / 9, {0, 188, 400, 224}},
        {"4:3 in 16:9, offset", {10, 20, 640, 360}, 4.0 / 3, {90, 20, 480, 360}},
        {"empty area", {5, 5, 0, 0}, 4.0 / 3, {5, 5, 1, 1}},
        {"bars past INT_MAX", {kMax - 10, kMax - 10, 1000, 1000}, 4.0 / 3, {kMax - 10, kMax, 1000, 750}},
        {"all at INT_MAX", {kMax, kMax, kMax, kMax}, 16.0 / 9, {kMax, kMax, kMax, 1207959550}},
        {"huge aspect", {0, 0, kMax, kMax}, 1e300, {0, kMax / 2, kMax, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ST_MVR_RECT got = ZoVideoDisplay::PictureRect(c.area, c.aspect);
        EXPECT_EQ(std::tie(got.left, got.top, got.width, got.height),
                  std::tie(c.expected.left, c.expected.top, c.expected.width, c.expected.height));
    }
    // Drawn so, a picture far outside the window is no fault.
    TestWindow window(64, 48);
    MakeDisplay();
    display->SetDisplay(window.Handle(), {kMax - 10, kMax - 10, 1000, 1000});
    Show(WhiteFrame(64, 48, 0));
    // This is LitBox's answer for a window without a lit pixel. It shows that the window was
    // cleared to black, even though the picture lies outside it.
    EXPECT_EQ(LitBox(window.Pixels(), 64, 48), (Box{64, 48, 0, 0}));
}

TEST_F(DisplayTest, SoftwareRasterisersAreToldFromGpus)
{
    struct Case {
        const char *glRenderer;
        bool software;
    };
    // The sixth string is the trap: a GPU driver that mentions LLVM, its shader compiler. Looking
    // for "LLVM" alone would take it for a software rasteriser, so the match has to be on the
    // rasteriser's own name. An empty string counts as a GPU.
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"Mesa DRI swrast", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon RX 6800 (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"NVIDIA GeForce RTX 3080/PCIe/SSE2", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(ZoVideoDisplay::IsSoftwareRasteriser(c.glRenderer), c.software) << c.glRenderer;
}

TEST_F(DisplayTest, SoftwareRasteriserFallsBackToTheSoftwareRenderer)
{
    struct Case {
        const char *name;
        const char *renderDriver;  // SDL_RENDER_DRIVER, or unset
        bool (*check)(const char *); // what the GL driver's check answers
        const char *expected;
        int warnings;
    };
    // The three cases separate the two conditions for falling back: the check must say yes, and no
    // renderer may have been named. In the last case the check says yes, but the named OpenGL
    // stays and no warning is logged.
    const Case cases[] = {
        // Under Xvfb SDL's first choice is OpenGL drawn by Mesa's llvmpipe.
        {"rasterised in software", nullptr, ZoVideoDisplay::IsSoftwareRasteriser, "software", 1},
        {"a GPU keeps OpenGL", nullptr, [](const char *) { return false; }, "opengl", 0},
        {"a named renderer is kept", "opengl", [](const char *) { return true; }, "opengl", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.renderDriver) setenv("SDL_RENDER_DRIVER", c.renderDriver, 1);
        else unsetenv("SDL_RENDER_DRIVER");
        ZoVideoDisplay::isSoftwareRasteriser = c.check;
        // Each case logs into a directory of its own, so the warnings counted at its end are its
        // own. The open log is closed before the new one is started, and logDir is changed along
        // with it because PlayerLog reads from there.
        Cos_LogClose();
        logDir = ScratchDir(std::string("renderer-") + c.name);
        std::filesystem::create_directories(logDir + "/log");
        ASSERT_EQ(Cos_LogInit(logDir.c_str()), 0);
        TestWindow window(160, 120);
        MakeDisplay();
        display->SetDisplay(window.Handle(), {0, 0, 160, 120});
        ASSERT_NE(DisplayAccess::renderer(*display), nullptr);
        SDL_RendererInfo info;
        ASSERT_EQ(SDL_GetRendererInfo(DisplayAccess::renderer(*display), &info), 0);
        EXPECT_STREQ(info.name, c.expected);
        Show(DecodeVideo(WhiteClip("320x240"), 1)[0]);
        EXPECT_EQ(LitBox(window.Pixels(), 160, 120), (Box{0, 0, 160, 120}));
        display.reset();
        PlayerLog log(logDir);
        EXPECT_EQ(log.Count("ZoVideoDisplay::VideoOpen", "ZOPRESENTER",
                            "Failed to initialize a hardware accelerated renderer: llvmpipe"),
                  c.warnings);
    }
    // The check is a static member shared by all displays, so the last case's answer would
    // otherwise decide for displays made by later tests too.
    ZoVideoDisplay::isSoftwareRasteriser = ZoVideoDisplay::IsSoftwareRasteriser;
    // The software renderer draws its surface straight to the X server.
    EXPECT_STREQ(SDL_GetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION), "0");
}

} // namespace
