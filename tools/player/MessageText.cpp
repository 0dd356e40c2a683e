/*
 * Turns a message of the library into one line of text: the code's name and number, then its
 * arguments in a form that suits the code. Describe does the formatting and takes its names from
 * the two lookups, which return string literals that stay valid for the whole run and need no
 * freeing.
 */
#include "MessageText.h"

#include <cstdio>

namespace movira::player {

const char *MessageText::CodeName(int what)
{
    switch (what) {
    case MVR_MSG_ERROR: return "MVR_MSG_ERROR";
    case MVR_MSG_PREPARED: return "MVR_MSG_PREPARED";
    case MVR_MSG_COMPLETED: return "MVR_MSG_COMPLETED";
    case MVR_MSG_VIDEO_SIZE_CHANGED: return "MVR_MSG_VIDEO_SIZE_CHANGED";
    case MVR_MSG_VIDEO_RENDERING_START: return "MVR_MSG_VIDEO_RENDERING_START";
    case MVR_MSG_AUDIO_RENDERING_START: return "MVR_MSG_AUDIO_RENDERING_START";
    case MVR_MSG_VIDEO_FIRST_PKT: return "MVR_MSG_VIDEO_FIRST_PKT";
    case MVR_MSG_AUDIO_FIRST_PKT: return "MVR_MSG_AUDIO_FIRST_PKT";
    case MVR_MSG_BUFFERING_START: return "MVR_MSG_BUFFERING_START";
    case MVR_MSG_BUFFERING_END: return "MVR_MSG_BUFFERING_END";
    case MVR_MSG_SEEK_COMPLETED: return "MVR_MSG_SEEK_COMPLETED";
    case MVR_MSG_PLAYBACK_STATE_CHANGED: return "MVR_MSG_PLAYBACK_STATE_CHANGED";
    case MVR_MSG_VIDEO_PARSE_ERROR: return "MVR_MSG_VIDEO_PARSE_ERROR";
    case MVR_MSG_AUDIO_DEVICE_OPEN_FAILED: return "MVR_MSG_AUDIO_DEVICE_OPEN_FAILED";
    default: return "MVR_MSG_UNKNOWN";
    }
}

const char *MessageText::StateName(int state)
{
    switch (state) {
    case MVR_PLAYBACK_STATE_STOPPED: return "STOPPED";
    case MVR_PLAYBACK_STATE_PLAYING: return "PLAYING";
    case MVR_PLAYBACK_STATE_PAUSED: return "PAUSED";
    case MVR_PLAYBACK_STATE_SEEKING: return "SEEKING";
    default: return "UNKNOWN";
    }
}

std::string MessageText::Describe(const struct_MVR_MESSAGE &message)
{
    // The longest line fits: a 32-character name with its number takes up to 46 characters, two
    // labelled arguments up to 34 more.
    char text[160];
    // n is where the argument text is appended, over the terminating zero of the first part.
    int n = std::snprintf(text, sizeof text, "%s (%d)", CodeName(message.what), message.what);
    if (message.what == MVR_MSG_VIDEO_SIZE_CHANGED)
        std::snprintf(text + n, sizeof text - n, " %dx%d", message.arg1, message.arg2);
    else if (message.what == MVR_MSG_PLAYBACK_STATE_CHANGED)
        std::snprintf(text + n, sizeof text - n, " %s%s", StateName(message.arg1), message.arg2 ? " (arg2 set)" : "");
    else if (message.arg1 != 0 || message.arg2 != 0)
        std::snprintf(text + n, sizeof text - n, " arg1=%d arg2=%d", message.arg1, message.arg2);
    return text;
}

} // namespace movira::player
