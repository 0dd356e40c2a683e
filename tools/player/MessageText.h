#pragma once
// Readable names of the library's message codes and playback states.
#include <string>

#include "api/movira_api.h"

namespace movira::player {

class MessageText {
public:
    static const char *CodeName(int what);   // "MVR_MSG_PREPARED", or "MVR_MSG_UNKNOWN"
    static const char *StateName(int state); // "PLAYING", or "UNKNOWN"
    // "MVR_MSG_VIDEO_SIZE_CHANGED (400) 640x360", "MVR_MSG_PLAYBACK_STATE_CHANGED (700) PAUSED" ...
    static std::string Describe(const struct_MVR_MESSAGE &message);
};

} // namespace movira::player
