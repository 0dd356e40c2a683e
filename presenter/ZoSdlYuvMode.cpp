/*
 * Switches SDL's mode only when the frame's mode exists and differs from the current one.
 */
#include "presenter/ZoSdlYuvMode.h"

#include <SDL2/SDL.h>

#include "presenter/ZoFrameColour.h"

namespace movira {

// lock_ is declared first, so the earlier mode is read under the lock and restored before its
// release.
ZoSdlYuvMode::ZoSdlYuvMode(const ZoFrameColour &colour) : earlier_(SDL_GetYUVConversionMode())
{
    if (const auto mode = colour.SdlMode(); mode && *mode != earlier_) {
        SDL_SetYUVConversionMode(*mode);
        set_ = true;
    }
}

ZoSdlYuvMode::~ZoSdlYuvMode()
{
    if (set_) SDL_SetYUVConversionMode(earlier_);
}

} // namespace movira
