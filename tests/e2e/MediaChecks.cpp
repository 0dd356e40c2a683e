/*
 * Builds ffmpeg arguments for clips whose frames carry their own index as two grey bands, and
 * reads that index back from decoded pixels. Audio is measured on the first channel: both
 * measurements find the first and last sample that matter, then subtract the silent gaps that one
 * shared helper counts between them. Live streams come from an ffmpeg child process, handed over
 * once its playlist file exists.
 */
#include "MediaChecks.h"

#include "support/TestSupport.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace movira::e2e {

// Averages a 5x5 patch at the centre of each half, away from the edge between the bands. Reads
// only the luma plane, with rows exactly `width` bytes apart. The index wraps nowhere: 8 bits of
// luma carry 0 to 255, so a 25 fps clip stays readable for 10.24 s.
int FrameIndexFromI420(const uint8_t *data, int width, int height)
{
    auto level = [&](int y) {
        int sum = 0, n = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx, ++n) sum += data[(y + dy) * width + width / 2 + dx];
        return sum / n;
    };
    // Each step is drawn at its middle, 16 * k + 8, so coding noise of up to 7 levels does no
    // harm. Frame 37 has bands of 88 and 40; a reading of 93 still gives 5, and 5 + 16 * 2 = 37.
    int low = (level(height / 4) - 8 + 8) / 16;  // nearest step
    int high = (level(3 * height / 4) - 8 + 8) / 16;
    return std::clamp(low, 0, 15) + 16 * std::clamp(high, 0, 15);
}

std::string IndexedClipArgs(double seconds, bool audio, bool video, int toneHz)
{
    std::string args;
    if (video)
        args += "-f lavfi -i \"color=c=black:s=160x120:r=25,format=yuv420p,"
                "geq=lum='if(lt(Y\\,H/2)\\,mod(N\\,16)*16+8\\,floor(N/16)*16+8)':cb=128:cr=128\" ";
    if (audio) args += "-f lavfi -i sine=f=" + std::to_string(toneHz) + ":sample_rate=48000 ";
    // Both sources are endless, so this limit ends the clip. The trailing space lets callers
    // append options.
    args += "-t " + std::to_string(seconds) + " ";
    if (video) args += "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 2 ";
    if (audio) args += "-c:a aac ";
    return args;
}

namespace {

constexpr int kSilence = 300; // codec noise around a played silence stays below this

// Samples of silent stretches of 10 ms or more between two samples: the silence
// a device plays while the player has nothing for it yet, as on a loaded machine.
size_t SilentGapSamples(const std::vector<int16_t> &samples, int channels, int sampleRate, size_t from, size_t to)
{
    const size_t shortest = static_cast<size_t>(sampleRate) / 100;
    size_t gaps = 0, quiet = 0;
    for (size_t i = from; i < to; ++i) {
        if (std::abs(static_cast<int>(samples[i * channels])) <= kSilence) {
            ++quiet;
            continue;
        }
        // A quiet run counts only once a louder sample ends it; shorter ones, such as the tone's
        // own zero crossings, are dropped.
        if (quiet >= shortest) gaps += quiet;
        quiet = 0;
    }
    return gaps;
}

} // namespace

double AudibleSeconds(const std::vector<int16_t> &samples, int channels, int sampleRate, int threshold)
{
    if (channels < 1 || sampleRate < 1) return 0;
    size_t frames = samples.size() / static_cast<size_t>(channels);
    // Stays at `frames` when no sample is loud enough, which gives 0 below.
    size_t first = frames, last = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (std::abs(static_cast<int>(samples[i * channels])) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= frames) return 0;
    return static_cast<double>(last - first - SilentGapSamples(samples, channels, sampleRate, first, last)) / sampleRate;
}

double ToneFrequency(const std::vector<int16_t> &samples, int channels, int sampleRate)
{
    if (channels < 1 || sampleRate < 1) return 0;
    size_t frames = samples.size() / static_cast<size_t>(channels);
    // Rising crossings with hysteresis (codec noise near zero must not count), and
    // only between the first and the last, so that silence around the tone does not count.
    const int threshold = 1000;
    long first = -1, last = -1, crossings = 0;
    bool low = false;
    for (size_t i = 0; i < frames; ++i) {
        int16_t v = samples[i * channels];
        if (v < -threshold) low = true;
        if (low && v > threshold) {
            low = false;
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++crossings;
        }
    }
    if (crossings < 2 || last <= first) return 0;
    const size_t gaps = SilentGapSamples(samples, channels, sampleRate, static_cast<size_t>(first), static_cast<size_t>(last));
    // N crossings enclose N - 1 periods: 441 over 48000 frames at 48 kHz are 440 Hz.
    return (crossings - 1) / (static_cast<double>(static_cast<size_t>(last - first) - gaps) / sampleRate);
}

std::unique_ptr<test::ChildProcess> PublishLive(const std::string &clip, const std::string &stream)
{
    auto publisher = std::make_unique<test::ChildProcess>(
        "exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + clip + "' -c copy -f flv 'rtmp://127.0.0.1:" +
        test::Env("MOVIRA_RTMP_PORT") + "/live/" + stream + "'");
    const std::string hls = test::Env("MOVIRA_RTMP_HLS_DIR");
    if (hls.empty()) return nullptr;
    const std::filesystem::path playlist = hls + "/" + stream + ".m3u8";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A playlist already there ends the wait at once, so `stream` needs an unused name.
    while (!std::filesystem::exists(playlist)) {
        if (!publisher->Running() || std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return publisher;
}

} // namespace movira::e2e
