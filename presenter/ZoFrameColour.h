#pragma once
// How a frame's YUV values become RGB: the colour matrix and range the frame
// is tagged with, followed as FFmpeg's own player follows them. An untagged
// matrix is taken as SDL's automatic mode takes it (BT.709 above 576 lines,
// BT.601 up to there); an untagged range is limited, except in the formats
// that are full range by name (yuvj420p ...). The window, the snapshot and the
// frame callback's RGB all convert by this one answer, so that they agree.
#include <optional>

#include <SDL2/SDL_surface.h>

struct AVFrame;
struct SwsContext;

namespace movira {

class ZoFrameColour {
public:
    explicit ZoFrameColour(const AVFrame &frame);

    // The matrix as an AVColorSpace value: BT709, BT470BG (BT.601), FCC,
    // SMPTE240M or BT2020_NCL.
    int Matrix() const { return matrix_; }
    bool FullRange() const { return fullRange_; }
    // SDL's conversion mode for this matrix and range; none for those SDL
    // lacks (SDL knows limited BT.601 and BT.709 and full-range BT.601 only).
    std::optional<SDL_YUV_CONVERSION_MODE> SdlMode() const;
    // Whether SDL converts the frame itself from a YV12 texture: 4:2:0 planes
    // of 8 bits in a mode SDL has. Every other frame goes through swscale to
    // an RGB texture.
    bool SdlConverts() const;
    // Gives a conversion from the frame's format to an RGB format the frame's
    // matrix and range (other conversions are left as they are). False when
    // swscale refuses them.
    bool ApplyTo(SwsContext *context, int dstFormat) const;

    // Frame heights up to this are standard definition for SDL's automatic mode.
    static constexpr int kSdMaxHeight = 576;

private:
    int format_;
    int matrix_;
    bool fullRange_;
};

} // namespace movira
