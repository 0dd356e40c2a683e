/*
 * Turns the command line into a PlayerOptions value, reading the arguments once from left to right
 * and stopping at the first bad one. Parse returns no value when the program should end, and
 * exitCode then tells help (0) from an error (2). The number helpers accept a text only if all of
 * it is a number, so that a mistyped value is refused instead of being cut short.
 */
#include "PlayerOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace movira::player {

namespace {

bool ToDouble(const char *text, double &out)
{
    char *end = nullptr;
    out = std::strtod(text, &end);
    // end stays at text when nothing was converted, which refuses an empty string; the second test
    // refuses a rest, as in "2.5s".
    return end != text && *end == '\0';
}

bool ToInt(const char *text, int &out)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    // The limits are checked on the long, before the cast, so that a value too large for an int is
    // refused and not wrapped. On failure out keeps its old value.
    if (end == text || *end != '\0' || value < -2147483647L || value > 2147483647L) return false;
    out = static_cast<int>(value);
    return true;
}

} // namespace

void PlayerOptions::PrintUsage(const char *program)
{
    // The text is a printf format with the program name as its only argument; a percent sign added
    // to it must be doubled.
    std::printf(
        "usage: %s [options] [URL or file]\n"
        "Plays a URL (file, http, hls, rtmp, rtsp, udp ...) in an X11 window with libMovira.\n"
        "Without a URL it plays a short sample (a tone and a moving test picture).\n"
        "\n"
        "options:\n"
        "  -s, --strategy N      buffer strategy: 0 live drop, 1 live stable drop,\n"
        "                        2 live no catch-up, 3 on demand (default), 4 live speed-up\n"
        "  -d, --duration S      quit S seconds after the first frame is shown or heard\n"
        "                        (also --quit-after)\n"
        "      --size WxH        window size (default 640x360)\n"
        "      --timeout S       playback time-out in seconds for network inputs\n"
        "      --snapshot FILE   write a snapshot (.png or .bmp; exit status 1 when none is written) ...\n"
        "      --snapshot-at S   ... once playback reaches S seconds (default 0: first frame)\n"
        "      --volume V        volume 0..1\n"
        "      --mute            start muted\n"
        "      --log-dir DIR     directory of the library's log (default: beside the program)\n"
        "      --quiet           no key help\n"
        "  -h, --help            this text\n"
        "\n"
        "keys (in the window, or typed on standard input followed by Enter):\n"
        "  space/p pause or resume   left/right (or j/l) seek -10/+10 s   m mute\n"
        "  +/- volume                s snapshot                          q/Escape quit\n",
        program);
}

std::optional<PlayerOptions> PlayerOptions::Parse(int argc, char **argv, int &exitCode)
{
    PlayerOptions options;
    exitCode = 0;
    // Prints the reason, sets the status and returns the empty result, so that each check can end
    // Parse in one statement.
    auto fail = [&](const std::string &message) {
        std::fprintf(stderr, "movira-player: %s (see --help)\n", message.c_str());
        exitCode = 2;
        return std::optional<PlayerOptions>{};
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Moves i on to the value, so the loop does not read it again as an option. The next
        // argument is taken whatever it looks like: "--duration -5" reads -5, which is then
        // refused as negative. Null means that the option came last.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "-h" || arg == "--help") {
            // Help ends the parsing at once with exitCode still 0; arguments after it are not
            // looked at.
            PrintUsage(argv[0]);
            return std::nullopt;
        } else if (arg == "-s" || arg == "--strategy") {
            const char *v = value();
            // Writing straight into options before the range check does no harm, as a failure
            // discards the whole object.
            if (!v || !ToInt(v, options.bufferStrategy) || options.bufferStrategy < 0 || options.bufferStrategy > 4)
                return fail("--strategy needs a number from 0 to 4");
        } else if (arg == "-d" || arg == "--duration" || arg == "--quit-after") {
            const char *v = value();
            double seconds = 0;
            if (!v || !ToDouble(v, seconds) || seconds < 0) return fail(std::string(arg) + " needs a number of seconds");
            options.quitAfterSeconds = seconds;
        } else if (arg == "--size") {
            const char *v = value();
            // Both numbers must be converted: "640" alone yields one and is refused. Each side
            // must lie between 1 and 8192.
            if (!v || std::sscanf(v, "%dx%d", &options.width, &options.height) != 2 || options.width < 1 ||
                options.height < 1 || options.width > 8192 || options.height > 8192)
                return fail("--size needs WIDTHxHEIGHT");
        } else if (arg == "--timeout") {
            const char *v = value();
            int seconds = 0;
            if (!v || !ToInt(v, seconds) || seconds < 0) return fail("--timeout needs a number of seconds");
            // An optional, so that a given 0 differs from no option at all; Run sets the time-out
            // only when a value is present.
            options.playbackTimeoutSeconds = seconds;
        } else if (arg == "--snapshot") {
            const char *v = value();
            // A string_view must not be made from a null pointer; the empty text stands in for a
            // missing value and fails the same test of the ending.
            std::string_view file = v ? v : "";
            if (!(file.ends_with(".png") || file.ends_with(".bmp") || file.ends_with(".PNG") || file.ends_with(".BMP")))
                return fail("--snapshot needs a file name ending in .png or .bmp");
            options.snapshotFile = file;
        } else if (arg == "--snapshot-at") {
            const char *v = value();
            if (!v || !ToDouble(v, options.snapshotAtSeconds) || options.snapshotAtSeconds < 0)
                return fail("--snapshot-at needs a number of seconds");
        } else if (arg == "--volume") {
            const char *v = value();
            double volume = 0;
            if (!v || !ToDouble(v, volume)) return fail("--volume needs a number from 0 to 1");
            options.volume = volume;
        } else if (arg == "--mute") {
            options.mute = true;
        } else if (arg == "--log-dir") {
            const char *v = value();
            if (!v) return fail("--log-dir needs a directory");
            options.logDir = v;
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg.starts_with("-") && arg != "-") {
            return fail("unknown option " + std::string(arg));
        } else if (options.url.empty()) {
            options.url = arg;
        } else {
            return fail("only one URL can be played");
        }
    }
    // url may still be empty here; Run then plays the sample.
    return options;
}

} // namespace movira::player
