// Shared by the files of the ZoVideoDisplay class only; not part of any interface.
#pragma once

namespace movira::video_display {

inline constexpr const char *kTag = "ZOPRESENTER";

// SDL's one event queue, read from SDL's one X connection: under the video
// lock, whichever display's thread drains it. Counts the shows and resizes of
// every display's window, whose picture is drawn again after each.
void DrainSdlEvents();

} // namespace movira::video_display
