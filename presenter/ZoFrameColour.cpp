/*
 * Takes a frame's format, matrix and range as three plain values at construction and keeps no
 * reference to the frame. SdlMode and SdlConverts answer from them whether SDL can convert the
 * picture itself, and ApplyTo gives the same values to a swscale context.
 */
#include "presenter/ZoFrameColour.h"

#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace movira {

namespace {

bool FullRangeByName(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}

// Tags that share a matrix become one value, so SdlMode needs a single comparison for each.
// Untagged, a 576-line frame gets BT470BG and a 720-line one BT709.
int MatrixOf(AVColorSpace colorspace, int height)
{
    switch (colorspace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT470BG:
        return colorspace;
    case AVCOL_SPC_SMPTE170M: // the same matrix as BT470BG
        return AVCOL_SPC_BT470BG;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: // swscale has the one matrix for both
        return AVCOL_SPC_BT2020_NCL;
    default: // unspecified, or one swscale has no matrix for
        return height > ZoFrameColour::kSdMaxHeight ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
    }
}

// Fewer than three components means no chroma for a matrix to act on, as in grey formats. A format
// without a descriptor counts as neither YUV nor RGB.
bool IsYuv(int format)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && desc->nb_components >= 3 && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

bool IsRgb(int format)
{
    const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
}

} // namespace

ZoFrameColour::ZoFrameColour(const AVFrame &frame)
    : format_(frame.format),
      matrix_(MatrixOf(frame.colorspace, frame.height)),
      fullRange_(frame.color_range == AVCOL_RANGE_JPEG || FullRangeByName(frame.format))
{
}

std::optional<SDL_YUV_CONVERSION_MODE> ZoFrameColour::SdlMode() const
{
    if (matrix_ == AVCOL_SPC_BT470BG) return fullRange_ ? SDL_YUV_CONVERSION_JPEG : SDL_YUV_CONVERSION_BT601;
    if (matrix_ == AVCOL_SPC_BT709 && !fullRange_) return SDL_YUV_CONVERSION_BT709;
    return std::nullopt;
}

bool ZoFrameColour::SdlConverts() const
{
    return (format_ == AV_PIX_FMT_YUV420P || format_ == AV_PIX_FMT_YUVJ420P) && SdlMode().has_value();
}

bool ZoFrameColour::ApplyTo(SwsContext *context, int dstFormat) const
{
    // True also for a null context, so the result does not tell whether a context exists.
    if (!context || !IsYuv(format_) || !IsRgb(dstFormat)) return true;
    int *srcTable = nullptr;
    int *dstTable = nullptr;
    int srcRange = 0;
    int dstRange = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    if (sws_getColorspaceDetails(context, &srcTable, &srcRange, &dstTable, &dstRange, &brightness, &contrast,
                                 &saturation) < 0)
        return false;
    // The AVColorSpace values that MatrixOf returns equal swscale's own SWS_CS numbers, so matrix_
    // needs no translation here.
    const int *wanted = sws_getCoefficients(matrix_);
    // A cached context keeps what it was given: set only what changed, since
    // setting rebuilds its tables.
    if (srcRange == static_cast<int>(fullRange_) && std::memcmp(srcTable, wanted, 4 * sizeof(int)) == 0) return true;
    // The destination's table and range and the picture adjustments go back as they were read;
    // only the source side changes.
    return sws_setColorspaceDetails(context, wanted, fullRange_, dstTable, dstRange, brightness, contrast,
                                    saturation) >= 0;
}

} // namespace movira
