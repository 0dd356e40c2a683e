#pragma once
// The player program's command line.
#include <optional>
#include <string>

namespace movira::player {

struct PlayerOptions {
    std::string url;              // empty: play the sample
    int bufferStrategy = 3;       // MVR_BUFFER_VOD
    int width = 640;
    int height = 360;
    std::optional<double> quitAfterSeconds;
    std::optional<int> playbackTimeoutSeconds;
    std::string snapshotFile;     // .png or .bmp
    double snapshotAtSeconds = 0; // playback position of the snapshot
    std::optional<double> volume; // 0..1
    bool mute = false;
    std::string logDir;           // empty: the library's default
    bool quiet = false;           // no key help

    // Parses argv; on an error or --help, prints to stderr/stdout and returns nothing
    // with exitCode set (0 for --help, 2 for a usage error).
    static std::optional<PlayerOptions> Parse(int argc, char **argv, int &exitCode);
    static void PrintUsage(const char *program);
};

} // namespace movira::player
