#pragma once
// The sample played when no URL is given: five seconds of a 440 Hz tone and a
// moving test picture, made once with the ffmpeg program into the user's cache.
#include <string>

namespace movira::player {

class SampleMedia {
public:
    // The sample's path, made first if needed; empty with `error` set on failure.
    static std::string Path(std::string &error);
};

} // namespace movira::player
