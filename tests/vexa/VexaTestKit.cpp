/*
 * Captures FFmpeg's log through a process-wide callback, cuts AAC files into units and measures
 * tones for the tests. The captured lines sit in one list shared by every FfmpegLog object and
 * guarded by logMutex, because FFmpeg may log from several threads. Both splitters read the whole
 * file and walk it header by header, stopping at the first bytes that do not fit.
 */
#include "VexaTestKit.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/TestSupport.h"
#include "vexa/VexdAudioDecoder.h"

namespace movira::vexatest {

namespace {
std::mutex logMutex;
std::vector<FfmpegLog::Line> logLines;

std::vector<uint8_t> ReadBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
} // namespace

FfmpegLog::FfmpegLog()
{
    {
        // Emptied before the callback is installed, so counts start from zero for each new object.
        std::lock_guard<std::mutex> lock(logMutex);
        logLines.clear();
    }
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(&FfmpegLog::Callback);
}

FfmpegLog::~FfmpegLog() { av_log_set_callback(av_log_default_callback); }

void FfmpegLog::Callback(void *, int level, const char *fmt, va_list args)
{
    char text[2048];
    // Formatted before the lock is taken; text beyond 2047 characters is cut.
    std::vsnprintf(text, sizeof text, fmt, args);
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.push_back(Line{level, text});
}

std::vector<FfmpegLog::Line> FfmpegLog::Lines() const
{
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
}

int FfmpegLog::Count(const std::string &text) const
{
    int n = 0;
    for (const Line &line : Lines())
        if (line.text.find(text) != std::string::npos) ++n;
    return n;
}

std::vector<std::vector<uint8_t>> AdtsUnits(const std::string &path)
{
    std::vector<std::vector<uint8_t>> units;
    const std::vector<uint8_t> bytes = ReadBytes(path);
    size_t at = 0;
    while (at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF0) == 0xF0) {
        // The 13-bit length spans three bytes and includes the header: 0x00, 0x2E, 0x60 give 0 +
        // 368 + 3 = 371.
        const size_t length = ((bytes[at + 3] & 0x03u) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
        // A length below the 7-byte header is refused, since zero would keep the loop in place; a
        // truncated last unit is left out.
        if (length < 7 || at + length > bytes.size()) break;
        units.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return units;
}

std::vector<std::vector<uint8_t>> LoasUnits(const std::string &path)
{
    std::vector<std::vector<uint8_t>> units;
    const std::vector<uint8_t> bytes = ReadBytes(path);
    size_t at = 0;
    while (at + 3 <= bytes.size() && bytes[at] == 0x56 && (bytes[at + 1] & 0xE0) == 0xE0) {
        // The length field excludes its own 3 header bytes: 0x56 0xE1 0x2C gives 300 + 3 = 303.
        const size_t length = 3 + (((bytes[at + 1] & 0x1Fu) << 8) | bytes[at + 2]);
        if (at + length > bytes.size()) break;
        units.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return units;
}

std::string AacTone(int rate, int channels, double seconds, bool latm)
{
    const std::string name = "vexa-tone-" + std::to_string(rate) + "-" + std::to_string(channels) + "ch-" +
                             std::to_string(static_cast<int>(seconds * 1000)) + (latm ? "ms.latm" : "ms.aac");
    return test::MakeMedia(name, "-f lavfi -i sine=f=1000:sample_rate=" + std::to_string(rate) + " -t " +
                                     std::to_string(seconds) + " -ac " + std::to_string(channels) +
                                     " -c:a aac -b:a 96k -f " + (latm ? "latm" : "adts"));
}

BareInput::BareInput() : input_(avformat_alloc_context())
{
    // avformat_free_context frees the private data.
    input_->priv_data = av_mallocz(sizeof(VexaContext));
    vexd_audio_decoder_reset(Context());
}

BareInput::~BareInput()
{
    // Only the resampler outlives uninit; the decoder itself is the test's to free.
    swr_free(&Context()->swr);
    av_channel_layout_uninit(&Context()->in_layout);
    avformat_free_context(input_);
}

double ToneFrequency(const std::vector<int16_t> &stereo, int channel, int rate)
{
    const size_t frames = stereo.size() / 2;
    if (frames < 2) return 0;
    int crossings = 0;
    for (size_t i = 1; i < frames; ++i) {
        const int a = stereo[(i - 1) * 2 + channel], b = stereo[i * 2 + channel];
        // Zero counts as positive, so -5, 0, 5 is one crossing.
        if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) ++crossings;
    }
    // Two crossings make one period: 2000 crossings in 48000 frames at 48000 Hz give 1000.
    return crossings / 2.0 / (static_cast<double>(frames) / rate);
}

} // namespace movira::vexatest
