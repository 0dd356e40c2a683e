// The video display's refresh: which frame is due and when, and its drawing
// into the window.
#include "presenter/ZoVideoDisplay.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <SDL2/SDL.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "presenter/SdlVideoLock.h"
#include "presenter/ZoFrameColour.h"
#include "presenter/ZoSdlYuvMode.h"
#include "presenter/ZoVideoDisplayInternal.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

namespace movira {

using video_display::kTag;

namespace {

// Decides when the next queued frame is due, draws it and gathers what the application must be
// told. VideoRefresh and VideoImageDisplay take the display lock, carry out pending requests where
// allowed, and pass a CallOuts record down; Refresh paces the queue and calls Draw, while
// VideoImageDisplay draws a given frame at once. Draw fills the record as it paints, and CallOut
// gets it together with the lock once the display's state is up to date. Drawing goes through
// realloc_texture before upload_texture, and needs the display's own thread; timestamps and
// callbacks are handled on other threads too.
int64_t WholeSeconds(double pts)
{
    // A NaN (or unrepresentable) stamp gives the smallest value.
    if (std::isnan(pts) || pts < -9.2e18) return std::numeric_limits<int64_t>::min();
    if (pts > 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(pts);
}

int64_t EvenRound(double v)
{
    // Beyond int's range on either side is as good as the bound itself.
    constexpr double kBound = 4.0 * std::numeric_limits<int32_t>::max();
    if (std::isnan(v)) return 0;
    // Clearing the lowest bit rounds down to an even number: 1066.7 becomes 1067, then 1066.
    return static_cast<int64_t>(std::lrint(std::clamp(v, -kBound, kBound))) & ~int64_t{1};
}

int32_t ClampToInt(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

} // namespace

// Gives 0 when there is no earlier frame or the serials differ, so the first frame of a new serial
// has no wait of its own. Stamps that are missing, go backwards or jump beyond maxDuration fall
// back to the first frame's stored duration.
double ZoVideoDisplay::FrameDuration(const ZoFrame *a, const ZoFrame *b, double maxDuration)
{
    if (!a || !b || a->serial != b->serial) return 0.0;
    const double d = b->pts - a->pts;
    if (std::isnan(d) || d <= 0 || d > maxDuration) return a->duration;
    return d;
}

// Fits the picture by height first, then by width if that is too wide, and centres it. For 16:9 in
// 800x600 the width would be 1066, so it becomes 800x450 with 75 rows above and below. Sides are
// at least 1, even for an empty area.
ST_MVR_RECT ZoVideoDisplay::PictureRect(const ST_MVR_RECT &area, double aspect)
{
    int64_t h = area.height;
    int64_t w = EvenRound(static_cast<double>(h) * aspect);
    if (w > area.width) {
        w = area.width;
        h = EvenRound(static_cast<double>(w) / aspect);
    }
    ST_MVR_RECT rect;
    rect.left = ClampToInt(area.left + (static_cast<int64_t>(area.width) - w) / 2);
    rect.top = ClampToInt(area.top + (static_cast<int64_t>(area.height) - h) / 2);
    rect.width = ClampToInt(std::max<int64_t>(w, 1));
    rect.height = ClampToInt(std::max<int64_t>(h, 1));
    return rect;
}

// A positive diff means the video is ahead of the master clock. Behind by the threshold or more,
// the wait shrinks, at lowest to 0; ahead, a long delay grows by the whole diff, while a short one
// is doubled, 0.04 to 0.08, so the lead is worked off over several frames. A NaN diff, or one of
// maxDuration or more, is not corrected.
double ZoVideoDisplay::SyncDelay(double delay, double diff, double maxDuration)
{
    const double threshold = std::max(kSyncThresholdMin, std::min(kSyncThresholdMax, delay));
    if (std::isnan(diff) || std::fabs(diff) >= maxDuration) return delay;
    if (diff <= -threshold) return std::max(0.0, delay + diff);
    if (diff >= threshold && delay > kFrameDuplicationThreshold) return delay + diff;
    if (diff >= threshold) return 2 * delay;
    return delay;
}

void ZoVideoDisplay::VideoRefresh(double &remaining)
{
    std::unique_lock<std::recursive_mutex> lock(displayMutex);
    // Never started: the thread that refreshes it is the display's.
    if (displayThread == std::thread::id{}) displayThread = std::this_thread::get_id();
    // Only the pending requests are held over on another thread or while callsOut is non-zero; the
    // refresh itself still runs.
    if (OnDisplayThread() && callsOut == 0) CarryOutRequests();
    CallOuts out;
    Refresh(remaining, out);
    CallOut(lock, out);
}

// Only ever lowers remaining, so the caller sets it to its longest wait beforehand. Each pass of
// the loop drops a frame and looks again, or ends with a frame shown, not yet due, or held by the
// pause.
void ZoVideoDisplay::Refresh(double &remaining, CallOuts &out)
{
    const std::shared_ptr<ZoFrameAccesses> queue = frameAccesses;
    if (queue && serial) {
        for (;;) {
            if (queue->size() <= 0) break;
            std::shared_ptr<ZoFrame> last;
            std::shared_ptr<ZoFrame> next;
            queue->peekLast(last);
            queue->peek(next);
            if (!next || next->serial != serial->Get()) {
                queue->next(); // stale
                continue;
            }
            // Restarts the timing before the pause check, so time spent on an earlier serial does
            // not count against the new frame.
            if (!last || last->serial != next->serial) frameTimer = monotonicNow();
            if (paused) break;

            double delay = FrameDuration(last.get(), next.get(), maxFrameDuration);
            double diff = 0;
            if (!noMasterClock && masterClock) {
                diff = clock->Get() - masterClock->Get();
                delay = SyncDelay(delay, diff, maxFrameDuration);
            } else if (speedPercent != 100) {
                // Without a master clock the speed must shorten the wait itself: at 200 percent,
                // 0.04 becomes 0.02.
                delay = delay / static_cast<double>(static_cast<float>(speedPercent) / 100.0f);
            }
            av_log(nullptr, AV_LOG_DEBUG, "video: delay=%0.3f A-V=%f\n", delay, -diff);

            const double t = monotonicNow();
            if (t < frameTimer + delay) {
                // With the timer at 10.00, a delay of 0.04 and the time 10.01, the caller is to
                // come back within 0.03 seconds.
                remaining = std::min(remaining, frameTimer + delay - t);
                break;
            }
            // Advances by the delay rather than to the present time, so small wake-up errors do
            // not add up. Past the lag limit the timer jumps to now; otherwise the following
            // frames would rush by to make up the gap.
            frameTimer += delay;
            if (delay > 0 && t - frameTimer > kFrameTimerLagLimit) frameTimer = t;
            if (!std::isnan(next->pts)) clock->Set(next->pts, next->serial, monotonicNow());

            if (queue->size() > 1) {
                std::shared_ptr<ZoFrame> after;
                queue->peekNext(after);
                // Dropped if its successor's time has passed too: timer at 10.04, duration 0.04,
                // time 10.10. A frame being stepped to is kept, and the clock has already moved on
                // to a dropped one.
                if (!step && !noMasterClock &&
                    t > frameTimer + FrameDuration(next.get(), after.get(), maxFrameDuration)) {
                    queue->next(); // late
                    ++framesDroppedLate;
                    continue;
                }
            }
            // Moves the frame on, so that peekLast below finds it for drawing.
            queue->next();
            forceRefresh = true;
            if (step) {
                out.afterStep = std::move(afterStepFn);
                stepArming = 0;
                step = false;
                paused = true;
                afterStepFn = nullptr;
                Cos_LogPrintf("ZoVideoDisplay::VideoRefresh", __LINE__, kTag, COS_LOG_INFO,
                              "Stepped one frame on paused state");
            }
            break;
        }
        // Also reached while paused or when no frame is due: a moved or resized window gets the
        // last frame again.
        if (forceRefresh) {
            std::shared_ptr<ZoFrame> last;
            queue->peekLast(last);
            if (last) Draw(last, out);
        }
    }
    forceRefresh = false;
}

int ZoVideoDisplay::realloc_texture(uint32_t format, int width, int height)
{
    SDL_Texture *&texture = objects.texture;
    SDL_Renderer *renderer = objects.renderer;
    uint32_t currentFormat = 0;
    int access = 0;
    int w = 0;
    int h = 0;
    // A YUV texture converts in the mode it was made in (OpenGL's shader).
    const int yuvMode = SDL_ISPIXELFORMAT_FOURCC(format) ? SDL_GetYUVConversionModeForResolution(width, height) : -1;
    // The conversion mode counts as part of the texture's identity; for formats that are not YUV
    // it is -1, so a change of mode leaves those textures alone.
    if (!texture || SDL_QueryTexture(texture, &currentFormat, &access, &w, &h) < 0 || w != width || h != height ||
        currentFormat != format || yuvMode != textureYuvMode) {
        if (texture) SDL_DestroyTexture(texture);
        texture = SDL_CreateTexture(renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
        textureYuvMode = yuvMode;
        if (!texture) {
            Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_CreateTexture error: %s",
                          SDL_GetError());
            return -1;
        }
        if (SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE) < 0) {
            Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_SetTextureBlendMode error: %s",
                          SDL_GetError());
            return -1;
        }
        Cos_LogPrintf("realloc_texture", __LINE__, kTag, COS_LOG_INFO, "realloc_texture OK");
    }
    return 0;
}

int ZoVideoDisplay::upload_texture(SDL_Texture *tex, const ZoFrame &zoFrame, const ZoFrameColour &colour,
                                   SwsContext *&context)
{
    const AVFrame *frame = zoFrame.frame;
    if (colour.SdlConverts()) {
        if (frame->linesize[0] < 0 || frame->linesize[1] < 0 || frame->linesize[2] < 0) {
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "Negative linesize is not supported for YUV.");
            return -1;
        }
        // The planes are passed by name, Y, U, V, so the YV12 texture's V-before-U order needs no
        // swap here.
        int ret = SDL_UpdateYUVTexture(tex, nullptr, frame->data[0], frame->linesize[0], frame->data[1],
                                       frame->linesize[1], frame->data[2], frame->linesize[2]);
        if (ret < 0)
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_UpdateYUVTexture error: %s",
                          SDL_GetError());
        return ret;
    }
    if (frame->format == AV_PIX_FMT_BGRA) {
        int ret;
        // With a linesize of -1280 and 3 rows, the copy starts 2560 bytes before data[0] and steps
        // forward by 1280.
        if (frame->linesize[0] < 0) {
            // Bottom row first; the vertical flip of the copy puts it upright.
            ret = SDL_UpdateTexture(tex, nullptr,
                                    frame->data[0] + static_cast<ptrdiff_t>(frame->linesize[0]) * (frame->height - 1),
                                    -frame->linesize[0]);
        } else {
            ret = SDL_UpdateTexture(tex, nullptr, frame->data[0], frame->linesize[0]);
        }
        if (ret < 0)
            Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "SDL_UpdateTexture error: %s",
                          SDL_GetError());
        return ret;
    }
    context = sws_getCachedContext(context, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                   frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                   nullptr);
    if (!context) {
        Cos_LogPrintf("upload_texture", __LINE__, kTag, COS_LOG_ERR, "Cannot initialize the conversion context");
        return -1;
    }
    colour.ApplyTo(context, AV_PIX_FMT_BGRA);
    void *pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(tex, nullptr, &pixels, &pitch) == 0) {
        uint8_t *dstPlanes[4] = {static_cast<uint8_t *>(pixels), nullptr, nullptr, nullptr};
        int dstStrides[4] = {pitch, 0, 0, 0};
        // The pitch is SDL's and may exceed width * 4, so rows must be spaced by it.
        sws_scale(context, frame->data, frame->linesize, 0, frame->height, dstPlanes, dstStrides);
        SDL_UnlockTexture(tex);
    }
    return 0;
}

void ZoVideoDisplay::VideoImageDisplay(const std::shared_ptr<ZoFrame> &zoFrame)
{
    std::unique_lock<std::recursive_mutex> lock(displayMutex);
    if (displayThread == std::thread::id{}) displayThread = std::this_thread::get_id();
    if (OnDisplayThread() && callsOut == 0) CarryOutRequests();
    CallOuts out;
    Draw(zoFrame, out);
    CallOut(lock, out);
}

void ZoVideoDisplay::Draw(const std::shared_ptr<ZoFrame> &zoFrame, CallOuts &out)
{
    if (!zoFrame || !zoFrame->frame) return;
    const AVFrame *frame = zoFrame->frame;
    if (frame->width != lastWidth || frame->height != lastHeight) {
        lastWidth = frame->width;
        lastHeight = frame->height;
        out.sizeChanged = true;
        out.width = frame->width;
        out.height = frame->height;
    }
    // Marks the frame's first draw, even with no renderer. Redraws of the same frame then skip the
    // frame callback and the drawn count.
    const bool uploaded = zoFrame->uploaded;
    zoFrame->uploaded = true;

    // The SDL objects are the display's thread's alone.
    SDL_Renderer *renderer = OnDisplayThread() ? objects.renderer : nullptr;
    if (renderer) {
        SdlVideoLock sdl;
        SDL_Texture *&texture = objects.texture;
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
        SDL_RenderClear(renderer);

        // A zero numerator means the ratio is unknown, and pixels count as square. 720x576 with
        // 16:15 pixels gives 1.25 * 16 / 15, a 4:3 picture.
        double aspect = frame->sample_aspect_ratio.num != 0
                            ? static_cast<double>(frame->sample_aspect_ratio.num) / frame->sample_aspect_ratio.den
                            : 0.0;
        if (aspect <= 0) aspect = 1.0;
        aspect *= static_cast<double>(frame->width) / frame->height;
        const ST_MVR_RECT picture = PictureRect(displayRect, aspect);
        const SDL_Rect rect{picture.left, picture.top, picture.width, picture.height};

        // textureCurrent is false after the video was closed or an upload failed, so a frame
        // already marked as uploaded is sent again.
        if (!uploaded || !textureCurrent) {
            const ZoFrameColour colour(*frame);
            const ZoSdlYuvMode yuvMode(colour);
            const uint32_t format = colour.SdlConverts() ? SDL_PIXELFORMAT_YV12 : SDL_PIXELFORMAT_ARGB8888;
            // texture refers to objects.texture, so the upload sees the one realloc_texture has
            // just put there.
            textureCurrent = realloc_texture(format, frame->width, frame->height) >= 0 &&
                             upload_texture(texture, *zoFrame, colour, imgConvertCtx) >= 0;
        }
        if (texture) {
            const SDL_RendererFlip flip = frame->linesize[0] < 0 ? SDL_FLIP_VERTICAL : SDL_FLIP_NONE;
            if (SDL_RenderCopyEx(renderer, texture, nullptr, &rect, 0, nullptr, flip) < 0)
                MVR_LOG_THROTTLED("ZoVideoDisplay::VideoImageDisplay", kTag, COS_LOG_ERRFILTER,
                                  "SDL_RenderCopyEx error: %s", SDL_GetError());
        }
        SDL_RenderPresent(renderer);
        if (!uploaded && textureCurrent) ++framesDrawn;
    }

    realTime = WholeSeconds(zoFrame->pts);
    // A frame without items leaves the previous timestamp for the periodic listener to report.
    if (!zoFrame->syncItems.empty()) syncTimestamp = zoFrame->syncItems.front().syncTimestamp;

    if (!uploaded && videoFrameCb.load()) {
        const int64_t needed = static_cast<int64_t>(frame->width) * frame->height * 4;
        const int format = videoFrameFormat;
        const int target = format == MVR_VIDEO_FORMAT_I420   ? AV_PIX_FMT_YUV420P
                           : format == MVR_VIDEO_FORMAT_BGRA ? AV_PIX_FMT_BGRA
                                                             : AV_PIX_FMT_NONE;
        out.frameDue = true;
        // The range check comes first, as it makes the narrowing to int32_t valid. A failure still
        // leaves frameDue set, with frameConverted false.
        out.frameConverted = needed <= std::numeric_limits<int32_t>::max() &&
                             EnsureBuffer(frameCbBuffer, frameCbBufferSize, static_cast<int32_t>(needed)) &&
                             convert_frame_format(frameCbSws, frame, target, frameCbBuffer);
        // Built after EnsureBuffer, which may have replaced the buffer the record points to.
        out.record = ST_MVR_VIDEO_FRAME{frame->width, frame->height, frameCbBuffer, format};
    }
    // Runs for redraws too; user-data contents whose keys were already seen are filtered out
    // there.
    if (syncContentCb.load()) CollectSyncContent(zoFrame, out.syncContents);
    if (!uploaded && !renderingStartPosted) {
        out.renderingStart = true;
        renderingStartPosted = true;
    }
    if (lastStatSampleMs != 0) ++shownFrames;
}

} // namespace movira
