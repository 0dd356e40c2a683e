#pragma once
// SDL's YUV conversion mode is one setting for the whole process, read when a
// YUV texture is made (OpenGL picks its shader then) and when it is updated
// (the software renderer converts then). This scope sets the mode a frame
// needs for that creation and update and puts the earlier mode back at its
// end, holding SDL's video lock all the while, so that no other display makes
// or updates a texture in a mode meant for this one.
#include <SDL2/SDL_surface.h>

#include "presenter/SdlVideoLock.h"

namespace movira {

class ZoFrameColour;

class ZoSdlYuvMode {
public:
    explicit ZoSdlYuvMode(const ZoFrameColour &colour);
    ~ZoSdlYuvMode();
    ZoSdlYuvMode(const ZoSdlYuvMode &) = delete;
    ZoSdlYuvMode &operator=(const ZoSdlYuvMode &) = delete;

private:
    SdlVideoLock lock_;
    SDL_YUV_CONVERSION_MODE earlier_;
    bool set_ = false;
};

} // namespace movira
