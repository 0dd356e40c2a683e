#pragma once
// Helpers of the vexa tests: FFmpeg's log lines caught in memory, AAC access
// units split out of ADTS and LOAS files, and a bare input context whose
// private data is a VexaContext.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/VexaContext.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira::vexatest {

// Catches every FFmpeg log line (formatted, with its level) while it lives.
class FfmpegLog {
public:
    FfmpegLog();
    ~FfmpegLog();
    struct Line {
        int level;
        std::string text;
    };
    std::vector<Line> Lines() const;
    // Lines that contain the text.
    int Count(const std::string &text) const;

private:
    static void Callback(void *, int level, const char *fmt, va_list args);
};

// The access units of an ADTS (.aac) or LOAS (.latm) file, headers kept.
std::vector<std::vector<uint8_t>> AdtsUnits(const std::string &path);
std::vector<std::vector<uint8_t>> LoasUnits(const std::string &path);

// A 1 kHz tone of `seconds` encoded as AAC at `rate` with `channels`, in ADTS
// or, with latm, LOAS framing; made once per build tree.
std::string AacTone(int rate, int channels, double seconds, bool latm);

// An input context with a zeroed VexaContext in its state before the first init.
class BareInput {
public:
    BareInput();
    ~BareInput();
    BareInput(const BareInput &) = delete;
    BareInput &operator=(const BareInput &) = delete;
    AVFormatContext *Input() const { return input_; }
    VexaContext *Context() const { return static_cast<VexaContext *>(input_->priv_data); }

private:
    AVFormatContext *input_;
};

// Zero crossings per second of one channel of interleaved S16 stereo.
double ToneFrequency(const std::vector<int16_t> &stereo, int channel, int rate);

} // namespace movira::vexatest
