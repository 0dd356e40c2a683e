#include "VideoTestKit.h"

#include <cstdio>
#include <unistd.h>

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include "support/TestSupport.h"
#include "platform/NativeWindow.h"
#include "util/CosLog.h"

#include <SDL2/SDL.h>

#include <filesystem>

namespace movira::test {

static std::vector<std::shared_ptr<ZoFrame>> DecodeStream(const std::string &path, AVMediaType type, int maxFrames,
                                                           int32_t serial)
{
    std::vector<std::shared_ptr<ZoFrame>> frames;
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return frames;
    const AVCodec *codec = nullptr;
    int index = -1;
    AVCodecContext *context = nullptr;
    AVPacket *packet = av_packet_alloc();
    if (avformat_find_stream_info(input, nullptr) >= 0 &&
        (index = av_find_best_stream(input, type, -1, -1, &codec, 0)) >= 0 &&
        (context = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(context, input->streams[index]->codecpar) >= 0 &&
        avcodec_open2(context, codec, nullptr) >= 0) {
        AVStream *stream = input->streams[index];
        const AVRational rate = av_guess_frame_rate(input, stream, nullptr);
        const double duration = rate.num && rate.den ? av_q2d(AVRational{rate.den, rate.num}) : 0;
        auto drain = [&] {
            for (;;) {
                auto frame = std::make_shared<ZoFrame>();
                if (avcodec_receive_frame(context, frame->frame) < 0) return;
                if (static_cast<int>(frames.size()) >= maxFrames) continue;
                frame->serial = serial;
                frame->pts = frame->frame->best_effort_timestamp == AV_NOPTS_VALUE
                                 ? NAN
                                 : frame->frame->best_effort_timestamp * av_q2d(stream->time_base);
                if (type == AVMEDIA_TYPE_VIDEO) {
                    frame->duration = duration;
                    frame->frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(input, stream, frame->frame);
                } else {
                    frame->duration = static_cast<double>(frame->frame->nb_samples) / frame->frame->sample_rate;
                }
                frames.push_back(frame);
            }
        };
        while (static_cast<int>(frames.size()) < maxFrames && av_read_frame(input, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(context, packet) >= 0) drain();
            av_packet_unref(packet);
        }
        avcodec_send_packet(context, nullptr);
        drain();
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&input);
    return frames;
}

std::vector<std::shared_ptr<ZoFrame>> DecodeVideo(const std::string &path, int maxFrames, int32_t serial)
{
    return DecodeStream(path, AVMEDIA_TYPE_VIDEO, maxFrames, serial);
}

std::vector<std::shared_ptr<ZoFrame>> DecodeAudio(const std::string &path, int maxFrames, int32_t serial)
{
    return DecodeStream(path, AVMEDIA_TYPE_AUDIO, maxFrames, serial);
}

std::shared_ptr<ZoFrame> MakeFrame(int width, int height, int pixelFormat, double pts, double duration, int32_t serial)
{
    auto frame = std::make_shared<ZoFrame>();
    frame->frame->width = width;
    frame->frame->height = height;
    frame->frame->format = pixelFormat;
    if (av_frame_get_buffer(frame->frame, 0) < 0) return nullptr;
    for (int p = 0; p < 4 && frame->frame->data[p]; ++p) {
        const int rows = p == 0 ? height : (height + 1) / 2;
        const int fill = pixelFormat == AV_PIX_FMT_YUV420P && p > 0 ? 128 : (pixelFormat == AV_PIX_FMT_YUV420P ? 16 : 0);
        memset(frame->frame->data[p], fill, static_cast<size_t>(frame->frame->linesize[p]) * rows);
    }
    frame->pts = pts;
    frame->duration = duration;
    frame->serial = serial;
    return frame;
}

TestQueue MakeQueue(int32_t capacity)
{
    TestQueue q;
    q.queue = std::make_shared<ZoFrameQueue>(capacity, true);
    q.accesses = ZoFrameAccesses::Of(q.queue);
    return q;
}

std::vector<uint8_t> FfmpegFrame(const std::string &path, int index, const std::string &pixelFormat)
{
    const std::string out = ScratchDir("ffmpeg-frame") + "/frame.raw";
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + path +
                            "' -vf 'select=eq(n\\," + std::to_string(index) + ")' -frames:v 1 -f rawvideo -pix_fmt " +
                            pixelFormat + " '" + out + "'";
    if (RunCommand(cmd) != 0) return {};
    const std::string bytes = ReadFile(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

namespace {

// Maps a window that selected StructureNotifyMask, and returns once the
// server has mapped it.
void MapAndWait(Display *display, Window window)
{
    XMapWindow(display, window);
    for (XEvent event;;) {
        XWindowEvent(display, window, StructureNotifyMask, &event);
        if (event.type == MapNotify) break;
    }
    XSync(display, False);
}

} // namespace

TestWindow::TestWindow(int w, int h, int x, int y) : width(w), height(h)
{
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, w, h, 0, 0, 0x123456);
    // Drawn into a pixmap of its own: other tests' windows on the same server
    // may cover it, and a covered window reads back what covers it.
    XCompositeRedirectWindow(display_, window_, CompositeRedirectAutomatic);
    XSelectInput(display_, window_, StructureNotifyMask);
    MapAndWait(display_, window_);
}

TestWindow::~TestWindow()
{
    Destroy();
    if (display_) XCloseDisplay(display_);
}

void TestWindow::Destroy()
{
    if (!window_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
}

void TestWindow::Resize(int newWidth, int newHeight)
{
    XResizeWindow(display_, window_, newWidth, newHeight);
    XSync(display_, False);
    width = newWidth;
    height = newHeight;
}

void TestWindow::Remap()
{
    XUnmapWindow(display_, window_);
    XSync(display_, False);
    MapAndWait(display_, window_);
}

std::vector<uint32_t> TestWindow::Pixels()
{
    std::vector<uint32_t> pixels;
    if (!window_) return pixels;
    XSync(display_, False);
    XImage *image = XGetImage(display_, window_, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[static_cast<size_t>(y) * width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return pixels;
}

std::string StartLogAndSdlVideo(const std::string &name)
{
    const std::string dir = ScratchDir(name);
    std::filesystem::create_directories(dir + "/log");
    if (Cos_LogInit(dir.c_str()) != 0) return {};
    if (!platform::StartWithWindowErrorGuard([] { return SDL_Init(SDL_INIT_VIDEO) == 0; })) return {};
    return dir;
}

} // namespace movira::test
