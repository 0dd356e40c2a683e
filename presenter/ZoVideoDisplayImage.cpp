// The video display's images for the application: the snapshot and the frame
// callback's record, converted from the decoded frame.
#include "presenter/ZoVideoDisplay.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "presenter/ZoFrameColour.h"
#include "presenter/ZoVideoDisplayInternal.h"
#include "util/CosLog.h"
#include "util/LogThrottle.h"

namespace movira {

using video_display::kTag;

namespace {

// Turns decoded frames into tightly packed pictures in memory that the display owns. GetSnapshot
// takes the queue's last frame under the display lock and has convert_frame_format write it into
// the snapshot's buffer; the display's drawing uses EnsureBuffer and the same converter for the
// callback's record. The converter copies plane by plane when the formats agree and goes through
// swscale otherwise. It checks no sizes, so a caller must supply a destination large enough for
// the frame, which 4 bytes per pixel covers for each accepted format.
void CopyPlane(uint8_t *dst, const uint8_t *src, int srcStride, int rowBytes, int rows)
{
    if (srcStride == rowBytes) {
        std::memcpy(dst, src, static_cast<size_t>(rowBytes) * rows);
        return;
    }
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<size_t>(r) * rowBytes, src + static_cast<ptrdiff_t>(srcStride) * r, rowBytes);
}

} // namespace

// Grows but never shrinks: a buffer that is large enough is kept with its old contents, a smaller
// one is freed and replaced by a zeroed one, so nothing carries over. After a failed allocation
// the buffer is null and the capacity 0, and the next call tries again.
bool EnsureBuffer(uint8_t *&buffer, int32_t &capacity, int32_t needed)
{
    if (buffer && capacity < needed) {
        std::free(buffer);
        buffer = nullptr;
        capacity = 0;
    }
    if (!buffer && needed > 0) {
        buffer = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(needed), 1));
        if (buffer) capacity = needed;
    }
    return buffer != nullptr;
}

bool convert_frame_format(SwsContext *&context, const AVFrame *frame, int target, uint8_t *dst)
{
    if (target != AV_PIX_FMT_YUV420P && target != AV_PIX_FMT_BGR24 && target != AV_PIX_FMT_BGRA) {
        MVR_LOG_THROTTLED("convert_frame_format", kTag, COS_LOG_ERRFILTER, "Unsupported format");
        return false;
    }
    const int w = frame->width;
    const int h = frame->height;
    if (frame->format == target) {
        if (target == AV_PIX_FMT_YUV420P) {
            // The packed layout for 640x480: Y takes 307200 bytes, U starts at 307200 and V a
            // quarter of the luma size later, at 384000.
            const size_t lumaBytes = static_cast<size_t>(w) * h;
            CopyPlane(dst, frame->data[0], frame->linesize[0], w, h);
            CopyPlane(dst + lumaBytes, frame->data[1], frame->linesize[1], w / 2, h / 2);
            CopyPlane(dst + lumaBytes + lumaBytes / 4, frame->data[2], frame->linesize[2], w / 2, h / 2);
        } else {
            const int b = target == AV_PIX_FMT_BGRA ? 4 : 3;
            const int rowBytes = b * w;
            if (frame->linesize[0] == rowBytes) {
                std::memcpy(dst, frame->data[0], static_cast<size_t>(rowBytes) * h);
            } else {
                // A source stride shorter than a packed row limits the copy, so no read runs into
                // the neighbouring row. A negative stride walks backwards through memory from
                // data[0].
                const int copyBytes = std::min(std::abs(frame->linesize[0]), rowBytes);
                for (int r = 0; r < h; ++r)
                    std::memcpy(dst + static_cast<size_t>(r) * rowBytes,
                                frame->data[0] + static_cast<ptrdiff_t>(frame->linesize[0]) * r, copyBytes);
            }
        }
        return true;
    }
    // Reuses the context while sizes, formats and flags stay the same; otherwise the old one is
    // freed and replaced. The caller's pointer must therefore take the result, also when it is
    // null.
    context = sws_getCachedContext(context, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                   static_cast<AVPixelFormat>(target), SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!context) {
        Cos_LogPrintf("convert_frame_format", __LINE__, kTag, COS_LOG_ERR, "Cannot initialize the conversion context");
        return false;
    }
    // Applied for each frame, since a reused context was matched by size and format, not by the
    // frame's colour description.
    ZoFrameColour(*frame).ApplyTo(context, target);
    uint8_t *dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStrides[4] = {0, 0, 0, 0};
    if (target == AV_PIX_FMT_YUV420P && (w % 2 || h % 2)) {
        // swscale writes (w+1)/2 chroma columns and (h+1)/2 rows: with strides of
        // w/2 the last U row would land on the first V row. Convert at full
        // chroma size, then keep w/2 x h/2 of each plane as the layout says.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        const size_t lumaBytes = static_cast<size_t>(w) * h;
        // For 5x3 the chroma planes are 3x2: 15 + 2 * 6 = 27 bytes. Of each, 2x1 is kept, with U
        // at 15 and V at 18 in dst.
        std::vector<uint8_t> full(lumaBytes + 2 * static_cast<size_t>(cw) * ch);
        uint8_t *fullPlanes[4] = {full.data(), full.data() + lumaBytes, full.data() + lumaBytes + static_cast<size_t>(cw) * ch,
                                  nullptr};
        int fullStrides[4] = {w, cw, cw, 0};
        sws_scale(context, frame->data, frame->linesize, 0, h, fullPlanes, fullStrides);
        CopyPlane(dst, fullPlanes[0], w, w, h);
        CopyPlane(dst + lumaBytes, fullPlanes[1], cw, w / 2, h / 2);
        CopyPlane(dst + lumaBytes + lumaBytes / 4, fullPlanes[2], cw, w / 2, h / 2);
        return true;
    }
    if (target == AV_PIX_FMT_YUV420P) {
        dstPlanes[1] = dst + static_cast<size_t>(w) * h;
        dstPlanes[2] = dst + (static_cast<size_t>(5) * w * h) / 4;
        dstStrides[0] = w;
        dstStrides[1] = w / 2;
        dstStrides[2] = w / 2;
    } else {
        dstStrides[0] = (target == AV_PIX_FMT_BGRA ? 4 : 3) * w;
    }
    sws_scale(context, frame->data, frame->linesize, 0, h, dstPlanes, dstStrides);
    return true;
}

ST_MVR_VIDEO_FRAME *ZoVideoDisplay::GetSnapshot(int format)
{
    std::lock_guard<std::recursive_mutex> lock(displayMutex);
    std::shared_ptr<ZoFrame> last;
    if (!frameAccesses || frameAccesses->peekLast(last) != 1 || !last || !last->frame) return nullptr;
    const AVFrame *frame = last->frame;
    const int64_t needed = static_cast<int64_t>(frame->width) * frame->height * 4;
    if (needed <= 0 || needed > std::numeric_limits<int32_t>::max()) return nullptr;
    // The recorded width and height stand for the buffer's capacity, so they change only once a
    // large enough buffer is there. Counting 4 bytes per pixel for BGR24 too lets the format
    // change without a new buffer.
    if (snapshot.data && static_cast<int64_t>(snapshot.width) * snapshot.height * 4 < needed) {
        std::free(snapshot.data);
        snapshot.data = nullptr;
    }
    if (!snapshot.data) snapshot.data = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(needed), 1));
    if (!snapshot.data) return nullptr;
    snapshot.width = frame->width;
    snapshot.height = frame->height;
    snapshot.format = format;
    const int target = format == MVR_SNAPSHOT_FORMAT_BGR24  ? AV_PIX_FMT_BGR24
                       : format == MVR_SNAPSHOT_FORMAT_BGRA ? AV_PIX_FMT_BGRA
                                                            : AV_PIX_FMT_NONE;
    // An unknown format arrives as AV_PIX_FMT_NONE, which the converter refuses. The result points
    // to the display's own snapshot, which a later call overwrites.
    return convert_frame_format(snapshotSws, frame, target, snapshot.data) ? &snapshot : nullptr;
}

} // namespace movira
