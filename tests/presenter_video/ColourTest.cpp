// Colours by each frame's matrix and range: flat colour bars encoded by ffmpeg
// with a known matrix and range, tagged (or not) as a real clip is, read back
// from the window with both SDL renderers, from a snapshot and from the frame
// callback's BGRA, against the RGB they were made from.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VideoTestKit.h"
#include "platform/NativeWindow.h"
#include "presenter/ZoVideoDisplay.h"
#include "support/VideoDisplayAccess.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;
using namespace movira::test;

namespace {

using DisplayAccess = movira::ZoVideoDisplayTestAccess;

struct Rgb {
    int r, g, b;
};
// Primaries tell the matrices apart (BT.601 against BT.709 moves red by 23);
// the light grey and the orange tell the ranges apart.
const Rgb kBars[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {208, 208, 208}, {240, 160, 32}};
constexpr int kBarCount = sizeof(kBars) / sizeof(kBars[0]);
constexpr int kTolerance = 10;

// ffmpeg's lavfi graph of the bars side by side, in RGB, width x height.
std::string BarsGraph(int width, int height)
{
    std::string graph;
    std::string inputs;
    char colour[16];
    for (int i = 0; i < kBarCount; ++i) {
        snprintf(colour, sizeof colour, "0x%02X%02X%02X", kBars[i].r, kBars[i].g, kBars[i].b);
        graph += "color=c=" + std::string(colour) + ":s=" + std::to_string(width / kBarCount) + "x" +
                 std::to_string(height) + ":r=25,format=rgb24[b" + std::to_string(i) + "];";
        inputs += "[b" + std::to_string(i) + "]";
    }
    return graph + inputs + "hstack=inputs=" + std::to_string(kBarCount);
}

struct Clip {
    const char *name;
    const char *file;
    int width, height;
    const char *matrix; // what the RGB is converted with (ffmpeg's scale names)
    bool fullRange;
    const char *tags;   // the colour tags the encoder writes, besides the range
    const char *codec;
    // What the decoded frame must say, so that the case tests what it means.
    AVPixelFormat format;
    AVColorSpace colorspace;
    AVColorRange colorRange;
};

const char *const kH264 = "-c:v libx264 -preset ultrafast -qp 0";
const char *const kFfv1 = "-c:v ffv1";
const char *const kTags709 = "-colorspace bt709 -color_primaries bt709 -color_trc bt709";
const char *const kTags601 = "-colorspace bt470bg -color_primaries bt470bg -color_trc gamma28";
const char *const kTags170M = "-colorspace smpte170m -color_primaries smpte170m -color_trc smpte170m";
const char *const kTags2020 = "-colorspace bt2020nc -color_primaries bt2020 -color_trc bt709";

const Clip kClips[] = {
    {"BT.709 HD", "bars-709-hd.mkv", 1280, 720, "bt709", false, kTags709, kH264, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_BT709, AVCOL_RANGE_MPEG},
    {"BT.601 HD", "bars-601-hd.mkv", 1280, 720, "bt601", false, kTags601, kH264, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_BT470BG, AVCOL_RANGE_MPEG},
    {"BT.601 SD", "bars-601-sd.mkv", 720, 576, "smpte170m", false, kTags170M, kH264, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG},
    // No matrix: taken as SDL's automatic mode takes it, BT.709 above 576 lines.
    {"untagged HD", "bars-untagged-hd.mkv", 1280, 720, "bt709", false, "", kH264, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_MPEG},
    // H.264's decoder gives full range as yuvj420p, FFV1's as yuv420p marked full.
    {"full-range BT.601 SD, yuvj420p", "bars-601-sd-full.mkv", 720, 576, "bt601", true, kTags601, kH264,
     AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG},
    {"full-range BT.601 SD, yuv420p", "bars-601-sd-full.ffv1.mkv", 720, 576, "bt601", true, "-colorspace bt470bg",
     kFfv1, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG},
    // SDL has no mode for these: converted to RGB before the upload.
    {"full-range BT.709 HD, yuvj420p", "bars-709-hd-full.mkv", 1280, 720, "bt709", true, kTags709, kH264,
     AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
    {"full-range BT.709 HD, yuv420p", "bars-709-hd-full.ffv1.mkv", 1280, 720, "bt709", true, "-colorspace bt709",
     kFfv1, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG},
    {"BT.2020 HD", "bars-2020-hd.mkv", 1280, 720, "bt2020", false, kTags2020, kH264, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG},
};

std::string MakeClip(const Clip &c)
{
    const std::string range = c.fullRange ? "full" : "tv";
    return MakeMedia(c.file, "-f lavfi -i '" + BarsGraph(c.width, c.height) +
                                 "' -frames:v 1 -vf 'scale=out_color_matrix=" + c.matrix + ":out_range=" + range +
                                 ",format=yuv420p' " + c.tags + " -color_range " + (c.fullRange ? "pc " : "tv ") +
                                 c.codec);
}

// The colour at the centre of each bar of a packed picture of width x height,
// bytesPerPixel 3 (BGR24) or 4 (BGRA).
std::vector<Rgb> BarCentres(const uint8_t *data, int width, int height, int bytesPerPixel)
{
    std::vector<Rgb> got;
    const int barWidth = width / kBarCount;
    for (int i = 0; i < kBarCount; ++i) {
        const size_t pixel = static_cast<size_t>(height / 2) * width + barWidth * i + barWidth / 2;
        const uint8_t *p = data + pixel * bytesPerPixel;
        got.push_back({p[2], p[1], p[0]});
    }
    return got;
}

void ExpectBars(const std::vector<Rgb> &got, const std::string &where)
{
    ASSERT_EQ(got.size(), static_cast<size_t>(kBarCount)) << where;
    for (int i = 0; i < kBarCount; ++i) {
        const Rgb &e = kBars[i];
        const Rgb &g = got[i];
        EXPECT_TRUE(std::abs(g.r - e.r) <= kTolerance && std::abs(g.g - e.g) <= kTolerance &&
                    std::abs(g.b - e.b) <= kTolerance)
            << where << ", bar " << i << ": " << g.r << "," << g.g << "," << g.b << " instead of " << e.r << ","
            << e.g << "," << e.b;
    }
}

std::vector<uint8_t> g_callbackBgra;
void CopyFrame(MVR_HANDLE, ST_MVR_VIDEO_FRAME *frame)
{
    g_callbackBgra.clear();
    if (frame) g_callbackBgra.assign(frame->data, frame->data + static_cast<size_t>(frame->width) * frame->height * 4);
}

class ColourTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
        logDir = StartLogAndSdlVideo("colour");
        ASSERT_FALSE(logDir.empty()) << SDL_GetError();
        serial = std::make_shared<ZoSerial>();
        serial->Set(1);
    }
    void TearDown() override
    {
        display.reset();
        unsetenv("SDL_RENDER_DRIVER");
        Cos_LogClose();
    }

    std::string logDir;
    std::shared_ptr<ZoSerial> serial;
    std::unique_ptr<ZoVideoDisplay> display;
};

TEST_F(ColourTest, BarsKeepTheirColoursInTheWindowTheSnapshotAndTheFrameCallback)
{
    std::vector<std::shared_ptr<ZoFrame>> frames;
    for (const Clip &clip : kClips) {
        SCOPED_TRACE(clip.name);
        const std::string path = MakeClip(clip);
        ASSERT_FALSE(path.empty());
        auto decoded = DecodeVideo(path, 1);
        ASSERT_EQ(decoded.size(), 1u);
        const AVFrame *f = decoded[0]->frame;
        ASSERT_EQ(f->width, clip.width);
        ASSERT_EQ(f->format, clip.format);
        ASSERT_EQ(f->colorspace, clip.colorspace);
        ASSERT_EQ(f->color_range, clip.colorRange);
        frames.push_back(decoded[0]);
    }
    // SDL's conversion mode is the process's: a host of its own may have set
    // it, and drawing leaves it as it was.
    SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_AUTOMATIC);

    for (const char *renderer : {"software", "opengl"}) {
        SCOPED_TRACE(renderer);
        // Named, the renderer is kept (OpenGL is Mesa's llvmpipe here).
        setenv("SDL_RENDER_DRIVER", renderer, 1);
        TestWindow window(320, 180);
        ASSERT_TRUE(window.Ok());
        TestQueue q = MakeQueue(4);
        display = std::make_unique<ZoVideoDisplay>(serial, nullptr, q.accesses, 3600.0);
        DisplayAccess::RunOnThisThread(*display);
        display->SetDisplay(window.Handle(), {0, 0, window.width, window.height});
        ASSERT_NE(DisplayAccess::renderer(*display), nullptr);
        SDL_RendererInfo info;
        ASSERT_EQ(SDL_GetRendererInfo(DisplayAccess::renderer(*display), &info), 0);
        ASSERT_STREQ(info.name, renderer);
        display->SetVideoFrameCallback(nullptr, MVR_VIDEO_FORMAT_BGRA, CopyFrame);

        // One display for all: frames of one size in another matrix follow theirs.
        for (size_t i = 0; i < frames.size(); ++i) {
            const Clip &clip = kClips[i];
            SCOPED_TRACE(clip.name);
            g_callbackBgra.clear();
            auto frame = std::make_shared<ZoFrame>();
            ASSERT_EQ(av_frame_ref(frame->frame, frames[i]->frame), 0);
            frame->serial = 1;
            frame->pts = static_cast<double>(i);
            frame->duration = 0.04;
            q.queue->Push(frame);
            double remaining = 0.01;
            DisplayAccess::frameTimer(*display) = -1e9; // due now
            display->VideoRefresh(remaining);
            EXPECT_EQ(SDL_GetYUVConversionMode(), SDL_YUV_CONVERSION_AUTOMATIC);

            const ST_MVR_RECT picture =
                ZoVideoDisplay::PictureRect({0, 0, window.width, window.height},
                                            static_cast<double>(clip.width) / clip.height);
            const std::vector<uint32_t> pixels = window.Pixels();
            ASSERT_EQ(pixels.size(), static_cast<size_t>(window.width) * window.height);
            std::vector<uint8_t> bgra(static_cast<size_t>(picture.width) * picture.height * 4);
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x) {
                    const uint32_t p = pixels[static_cast<size_t>(y + picture.top) * window.width + x + picture.left];
                    uint8_t *d = &bgra[(static_cast<size_t>(y) * picture.width + x) * 4];
                    d[0] = Blue(p);
                    d[1] = Green(p);
                    d[2] = Red(p);
                }
            ExpectBars(BarCentres(bgra.data(), picture.width, picture.height, 4), "window");

            ST_MVR_VIDEO_FRAME *shot = display->GetSnapshot(MVR_SNAPSHOT_FORMAT_BGR24);
            ASSERT_NE(shot, nullptr);
            ExpectBars(BarCentres(shot->data, shot->width, shot->height, 3), "snapshot");

            ASSERT_EQ(g_callbackBgra.size(), static_cast<size_t>(clip.width) * clip.height * 4);
            ExpectBars(BarCentres(g_callbackBgra.data(), clip.width, clip.height, 4), "frame callback");
        }
        display.reset();
    }
}

} // namespace
