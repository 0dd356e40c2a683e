// The AAC decoding callbacks alone, called as the SDK calls them, on a bare
// input context with real AAC access units made by ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "VexaTestKit.h"
#include "vexa/VexaInputFormat.h"
#include "vexa/VexdAudioDecoder.h"

using namespace movira;
using namespace movira::vexatest;

namespace {

// At two S16 channels a sample takes 4 bytes, so the buffers below hold 8192 * 4 = 32768 bytes.
constexpr int kOutSamples = 8192; // per channel, as the SDK sizes its buffer
// Fill for the output buffers: a byte that no longer holds it has been written to.
constexpr uint8_t kCanary = 0xA5;

// The braces zero the whole struct first, so a field not set here reads as 0.
VexdAudioDecoderParam Param(int channels, int rate, bool latm = false, bool sbr = false, bool ps = false)
{
    VexdAudioDecoderParam p{};
    p.channels = channels;
    p.sample_rate = rate;
    p.is_latm = latm;
    p.sbr = sbr;
    p.ps = ps;
    return p;
}

// Decodes every unit into a canary-filled buffer, checks that nothing lands
// past the returned count, and appends what came out.
struct Decoded {
    // Interleaved, so size() / 2 is the number of samples per channel.
    std::vector<int16_t> pcm; // S16 stereo
    // Decodes that returned 0 samples, which includes a frame whose samples are merely held back.
    int failures = 0;
    int overruns = 0;
    int rebuilds = 0; // decodes after which the decoder held a new resampler
    // Only compared, never dereferenced, as the resampler it points to may have been freed since.
    const SwrContext *lastSwr = nullptr;
    int lastRate = 0;
};

// Returns void because the ASSERT macros need it; a failed one ends this function but not the
// caller. Results add up in out, so a second call continues the same stream, including the
// resampler comparison.
void DecodeAll(BareInput &input, const std::vector<std::vector<uint8_t>> &units, Decoded &out)
{
    std::vector<uint8_t> buffer(kOutSamples * 4);
    for (const auto &unit : units) {
        std::memset(buffer.data(), kCanary, buffer.size());
        const VexdAudioInput in{unit.data(), static_cast<int32_t>(unit.size())};
        const int n = vexd_audio_decoder_decode(input.Input(), &in, buffer.data());
        // Both bounds must hold before n is used: a negative n would turn into a huge size_t in
        // the scan below, and one that is too large would read past the buffer.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, kOutSamples);
        if (n == 0) ++out.failures;
        // n counts samples per channel: 1024 samples fill 4096 bytes, so the scan starts at byte
        // 4096. The break keeps it to one overrun per decode.
        for (size_t i = static_cast<size_t>(n) * 4; i < buffer.size(); ++i)
            if (buffer[i] != kCanary) {
                ++out.overruns;
                break;
            }
        const auto *samples = reinterpret_cast<const int16_t *>(buffer.data());
        out.pcm.insert(out.pcm.end(), samples, samples + n * 2);
        // A freed resampler's memory may come back for the next one: the
        // input rate it was built for tells them apart too.
        const VexaContext *ctx = input.Context();
        // The first resampler counts too, since lastSwr starts as null and lastRate as 0. A stream
        // with one input rate therefore ends at 1.
        if (ctx->swr != out.lastSwr || ctx->in_rate != out.lastRate) ++out.rebuilds;
        out.lastSwr = ctx->swr;
        out.lastRate = ctx->in_rate;
    }
}

} // namespace

// param is what init is given; channels and rate are what the opened codec context must show,
// which differs once sbr or ps is set.
struct InitCase {
    const char *name;
    VexdAudioDecoderParam param;
    bool nullParam;
    int result;
    const char *createLine; // the decoder's creation line, or null
    int channels, rate;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a dump
// of the struct's bytes.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class AudioDecoderInit : public testing::TestWithParam<InitCase> {};

TEST_P(AudioDecoderInit, OpensTheDecoderTheParametersAsk)
{
    const InitCase &c = GetParam();
    FfmpegLog log;
    BareInput input;
    const int r = vexd_audio_decoder_init(input.Input(), c.nullParam ? nullptr : &c.param);
    EXPECT_EQ(r, c.result);
    VexaContext *ctx = input.Context();
    // The null-parameter row is the only one with a non-zero result, so this branch can expect
    // that one message. Nothing was opened, so there is nothing to uninit.
    if (c.result != 0) {
        EXPECT_EQ(log.Count("vexd_audio_decoder_init() err: init_param=null!"), 1);
        EXPECT_FALSE(ctx->audio_decoder_inited);
        return;
    }
    EXPECT_TRUE(ctx->audio_decoder_inited);
    ASSERT_NE(ctx->codec_ctx, nullptr);
    EXPECT_EQ(ctx->codec_ctx->ch_layout.nb_channels, c.channels);
    EXPECT_EQ(ctx->codec_ctx->sample_rate, c.rate);
    EXPECT_EQ(ctx->codec->id, c.param.is_latm ? AV_CODEC_ID_AAC_LATM : AV_CODEC_ID_AAC);
    EXPECT_EQ(log.Count(c.createLine), 1) << c.createLine;
    // Log texts are matched as substrings, letter for letter, so they follow the spelling the
    // decoder logs.
    EXPECT_EQ(log.Count("vexd_audio_decoder_init channles:"), 1);
    EXPECT_EQ(vexd_audio_decoder_uninit(input.Input()), 0);
}

// SBR halves the rate and PS the channel count that the core decoder is opened with, in integer
// arithmetic: 44100 becomes 22050, and 3 channels become 3 / 2 = 1. The row names become test
// names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, AudioDecoderInit,
    testing::Values(
        InitCase{"stereo48k", Param(2, 48000), false, 0, "decoder create ch:2, sr:48000, codec_id:aac", 2, 48000},
        InitCase{"sbrPsHalveRateAndChannels", Param(2, 48000, false, true, true), false, 0,
                 "decoder create ch:1, sr:24000, codec_id:aac", 1, 24000},
        InitCase{"sbrOnlyHalvesTheRate", Param(2, 44100, false, true, false), false, 0,
                 "decoder create ch:2, sr:22050, codec_id:aac", 2, 22050},
        InitCase{"psOfMonoRoundsToward0", Param(3, 32000, false, false, true), false, 0,
                 "decoder create ch:1, sr:32000, codec_id:aac", 1, 32000},
        InitCase{"latm", Param(1, 44100, true), false, 0, "decoder create ch:1, sr:44100, codec_id:aac_latm", 1,
                 44100},
        InitCase{"nullParam", Param(0, 0), true, -1, nullptr, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(AudioDecoder, ASecondInitKeepsTheOpenDecoder)
{
    FfmpegLog log;
    BareInput input;
    const VexdAudioDecoderParam p = Param(2, 48000);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    AVCodecContext *first = input.Context()->codec_ctx;
    EXPECT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    EXPECT_EQ(input.Context()->codec_ctx, first);
    // The parameter line is logged by both calls, the creation line by the first alone: the second
    // init returns success without opening anything.
    EXPECT_EQ(log.Count("channles:2 sample_rate:48000, is_latm:0"), 2);
    EXPECT_EQ(log.Count("decoder create"), 1);
    vexd_audio_decoder_uninit(input.Input());
}

struct OutputCase {
    const char *name;
    int rate, channels;
    bool latm;
};

void PrintTo(const OutputCase &c, std::ostream *os) { *os << c.name; }

class AudioDecoderOutput : public testing::TestWithParam<OutputCase> {};

// Whatever comes in, S16 stereo at 48 kHz comes out: about 48000 samples per
// second of input, the tone's frequency kept, both channels alike.
TEST_P(AudioDecoderOutput, IsStereoAt48kHz)
{
    const OutputCase &c = GetParam();
    const double seconds = 2.0;
    const std::string file = AacTone(c.rate, c.channels, seconds, c.latm);
    ASSERT_FALSE(file.empty());
    // LATM units come in LOAS framing and plain AAC in ADTS, so each file needs its own splitter,
    // matching the is_latm flag given to init.
    const auto units = c.latm ? LoasUnits(file) : AdtsUnits(file);
    // Two seconds in frames of 1024 samples make about 94 units at 48 kHz and 86 at 44.1 kHz, so
    // 50 catches a splitter that stops early.
    ASSERT_GT(units.size(), 50u);

    FfmpegLog log;
    BareInput input;
    const VexdAudioDecoderParam p = Param(c.channels, c.rate, c.latm);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    Decoded out;
    DecodeAll(input, units, out);
    EXPECT_EQ(out.overruns, 0);
    EXPECT_LE(out.failures, 2) << "a resampler may hold back the first frame's samples";
    const double outSeconds = out.pcm.size() / 2 / 48000.0;
    // 0.08 s is 3840 samples at 48 kHz, less than four frames of 1024, so losing more than a few
    // frames fails here.
    EXPECT_NEAR(outSeconds, seconds, 0.08) << "priming and the last frame's padding only";
    // Away from the edges, where the encoder's fade-in and padding lie.
    std::vector<int16_t> middle(out.pcm.begin() + 48000 * 2 / 4, out.pcm.end() - 48000 * 2 / 4);
    // The cut takes 48000 * 2 / 4 = 24000 values, or 0.25 s, off each end. The count is even, so
    // the left channel still comes first. For the mono row, the second channel proves that the
    // tone was copied to both sides.
    EXPECT_NEAR(ToneFrequency(middle, 0, 48000), 1000.0, 5.0);
    EXPECT_NEAR(ToneFrequency(middle, 1, 48000), 1000.0, 5.0);
    EXPECT_EQ(log.Count("[AAC][VEXA_DEC]frame dec info, ch:"), 1) << "the first frame only";
    EXPECT_EQ(input.Context()->out_layout.nb_channels, 2);
    EXPECT_EQ(input.Context()->out_format, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(input.Context()->out_rate, 48000);
    vexd_audio_decoder_uninit(input.Input());
}

// The mono row needs both conversions at once, 44100 to 48000 Hz and one channel to two; the other
// two rows already arrive at the output rate and channel count.
INSTANTIATE_TEST_SUITE_P(Inputs, AudioDecoderOutput,
                         testing::Values(OutputCase{"stereo48k", 48000, 2, false},
                                         OutputCase{"mono44k1", 44100, 1, false},
                                         OutputCase{"latmStereo48k", 48000, 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AudioDecoder, ARateChangeMidStreamRebuildsTheResamplerOnce)
{
    // Both tones are stereo, so the rate is the only thing that changes at the join.
    const std::string a = AacTone(44100, 2, 1.0, false), b = AacTone(48000, 2, 1.0, false);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    auto units = AdtsUnits(a);
    // Index of the first 48 kHz unit. Each ADTS header carries its own rate, so the decoder can
    // follow the change without another init.
    const size_t change = units.size();
    for (auto &u : AdtsUnits(b)) units.push_back(std::move(u));

    BareInput input;
    const VexdAudioDecoderParam p = Param(2, 44100);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    Decoded out;
    std::vector<std::vector<uint8_t>> first(units.begin(), units.begin() + change),
        second(units.begin() + change, units.end());
    // Decoding in two calls lets in_rate be checked on both sides of the change, while out keeps
    // counting across them.
    DecodeAll(input, first, out);
    EXPECT_EQ(input.Context()->in_rate, 44100);
    DecodeAll(input, second, out);
    EXPECT_EQ(input.Context()->in_rate, 48000);
    // The first decode counts one for the 44100 Hz resampler and the change adds the second; a
    // rebuild per frame would give dozens.
    EXPECT_EQ(out.rebuilds, 2) << "one resampler per input rate";
    EXPECT_EQ(out.overruns, 0);
    // Two encodes bring their priming and padding twice, hence a wider margin than for a single
    // tone.
    EXPECT_NEAR(out.pcm.size() / 2 / 48000.0, 2.0, 0.1);
    vexd_audio_decoder_uninit(input.Input());
}

// Every way a decode can fail reports no samples and writes nothing.
TEST(AudioDecoder, FailuresReportNoSamplesAndWriteNothing)
{
    const auto units = AdtsUnits(AacTone(48000, 2, 1.0, false));
    ASSERT_FALSE(units.empty());
    FfmpegLog log;
    BareInput input;
    // Filled once and never refilled, so each check of untouched() also covers all the decodes
    // before it.
    std::vector<uint8_t> buffer(kOutSamples * 4, kCanary);
    // A repeated 0x11 never forms the ADTS sync word, which is twelve set bits in a row.
    const std::vector<uint8_t> garbage(300, 0x11);
    const VexdAudioInput good{units[0].data(), static_cast<int32_t>(units[0].size())};
    // The size is positive, so only the null pointer can cause the refusal.
    const VexdAudioInput noData{nullptr, 10};
    const VexdAudioInput bad{garbage.data(), static_cast<int32_t>(garbage.size())};
    auto untouched = [&] {
        for (uint8_t b : buffer)
            if (b != kCanary) return false;
        return true;
    };

    // The unit is valid; the decode fails only because init has not run yet.
    EXPECT_EQ(vexd_audio_decoder_decode(input.Input(), &good, buffer.data()), 0);
    EXPECT_EQ(log.Count("vexd_audio_decoder_decode falied audio_decoder_inited not init"), 1);
    const VexdAudioDecoderParam p = Param(2, 48000);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);

    // user is a plain pointer so that a row can pass a null context. The decoder is open for all
    // rows, which leaves each row's own defect as the cause of its failure.
    struct Row {
        const char *name;
        void *user;
        const VexdAudioInput *in;
        const char *line;
    } const rows[] = {
        {"no input", input.Input(), nullptr, "falied info and info_data is null"},
        {"no data", input.Input(), &noData, "falied info and info_data is null"},
        {"no context", nullptr, &good, "falied decoder context is null"},
        {"not AAC", input.Input(), &bad, "falied ret is EAGAIN"},
    };
    for (const Row &row : rows) {
        // The first two rows expect the same line, so each row checks for one more than before
        // instead of a fixed total.
        const int before = log.Count(row.line);
        EXPECT_EQ(vexd_audio_decoder_decode(row.user, row.in, buffer.data()), 0) << row.name;
        EXPECT_EQ(log.Count(row.line), before + 1) << row.name;
        EXPECT_TRUE(untouched()) << row.name;
    }

    ASSERT_EQ(vexd_audio_decoder_uninit(input.Input()), 0);
    // uninit clears the inited flag, so the same valid unit is refused as it was before init, and
    // the message count goes from 1 to 2.
    EXPECT_EQ(vexd_audio_decoder_decode(input.Input(), &good, buffer.data()), 0) << "after uninit";
    EXPECT_EQ(log.Count("vexd_audio_decoder_decode falied audio_decoder_inited not init"), 2);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(vexd_audio_decoder_uninit(nullptr), -1);
}

// A converter that cannot be set up (here an output rate of 0) fails the
// decode: no samples reported, nothing written, and the input values stay
// unset, so the next frame sets the converter up again and converts.
TEST(AudioDecoder, AConverterThatCannotBeSetUpReportsNoSamples)
{
    const auto units = AdtsUnits(AacTone(48000, 2, 1.0, false));
    // The retry loop below reads units 1 to 3, so at least four must exist.
    ASSERT_GT(units.size(), 3u);
    FfmpegLog log;
    BareInput input;
    const VexdAudioDecoderParam p = Param(2, 48000);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    VexaContext *ctx = input.Context();
    std::vector<uint8_t> buffer(kOutSamples * 4, kCanary);
    const VexdAudioInput first{units[0].data(), static_cast<int32_t>(units[0].size())};
    // Changed after init, because the converter is built during the first decode, from the output
    // values in the context at that time.
    ctx->out_rate = 0;
    EXPECT_EQ(vexd_audio_decoder_decode(input.Input(), &first, buffer.data()), 0);
    EXPECT_EQ(log.Count("vexd_audio_resample swr_init failed!"), 1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kCanary; }));
    EXPECT_EQ(ctx->swr, nullptr);
    // 0 matches no real frame's rate, which is what makes the next decode build a converter
    // instead of using the missing one.
    EXPECT_EQ(ctx->in_rate, 0);

    ctx->out_rate = 48000;
    int samples = 0;
    // Up to three units are tried, since the first frame after the setup may yield no samples yet.
    // The loop ends at the first that does.
    for (size_t i = 1; i < 4 && samples == 0; ++i) {
        const VexdAudioInput next{units[i].data(), static_cast<int32_t>(units[i].size())};
        samples = vexd_audio_decoder_decode(input.Input(), &next, buffer.data());
    }
    EXPECT_GT(samples, 0) << "the next frames convert";
    EXPECT_EQ(ctx->in_rate, 48000);
    EXPECT_EQ(vexd_audio_decoder_uninit(input.Input()), 0);
}

// A decoder whose every receive fails (here a context that was never opened,
// which answers EINVAL each time) holds the SDK's thread for a few tries only:
// the decode ends, reports no samples and writes nothing.
TEST(AudioDecoder, AReceiveThatKeepsFailingEndsTheDecode)
{
    const auto units = AdtsUnits(AacTone(48000, 2, 1.0, false));
    ASSERT_FALSE(units.empty());
    FfmpegLog log;
    BareInput input;
    const VexdAudioDecoderParam p = Param(2, 48000);
    ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
    VexaContext *ctx = input.Context();
    // Kept so that the opened context can be put back at the end; otherwise nothing would free it.
    AVCodecContext *opened = ctx->codec_ctx;
    // Allocated for the same codec but never passed to avcodec_open2, so FFmpeg refuses to receive
    // from it.
    ctx->codec_ctx = avcodec_alloc_context3(ctx->codec);
    ASSERT_NE(ctx->codec_ctx, nullptr);

    std::vector<uint8_t> buffer(kOutSamples * 4, kCanary);
    const VexdAudioInput in{units[0].data(), static_cast<int32_t>(units[0].size())};
    // Runs on its own thread so that the test can stop waiting. The lambda refers to locals, which
    // stay alive because get() below waits for its result.
    auto decode = std::async(std::launch::async, [&] { return vexd_audio_decoder_decode(input.Input(), &in, buffer.data()); });
    if (decode.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "The decode still retries a failing receive after 60 s\n");
        // Returning would hang as well, as the destructor of a std::async future waits for its
        // task. _Exit ends the process without running destructors.
        std::_Exit(3); // the decode's thread cannot be ended
    }
    EXPECT_EQ(decode.get(), 0);
    // One line for the whole decode, however many tries it made. The next check makes sure that
    // the error is not reported as EAGAIN, which means that more input is needed.
    EXPECT_EQ(log.Count("] audio decode failed"), 1);
    EXPECT_EQ(log.Count("falied ret is EAGAIN"), 0);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kCanary; }));

    // Frees the unopened context before the pointer is overwritten, then restores the opened one
    // for uninit to close.
    avcodec_free_context(&ctx->codec_ctx);
    ctx->codec_ctx = opened;
    EXPECT_EQ(vexd_audio_decoder_uninit(input.Input()), 0);
}

// init, decode, uninit, init, decode, then the input's close without the SDK's
// uninit: the first-frame line comes once per init, and under ASan/LSan
// nothing leaks or overruns.
TEST(AudioDecoder, CyclesAndACloseWithoutUninitLeaveNothingBehind)
{
    const auto units = AdtsUnits(AacTone(44100, 1, 1.0, false));
    ASSERT_GT(units.size(), 10u);
    FfmpegLog log;
    BareInput input;
    const VexdAudioDecoderParam p = Param(1, 44100);
    Decoded out;
    // The first cycle ends with uninit; the second leaves the decoder open for the close below.
    for (int cycle = 0; cycle < 2; ++cycle) {
        ASSERT_EQ(vexd_audio_decoder_init(input.Input(), &p), 0);
        // The iterator pair makes a temporary vector of units 0 to 9, hence the size check above.
        DecodeAll(input, {units.begin(), units.begin() + 10}, out);
        // The log counts from the start of the test, so one line per init means 1 after the first
        // cycle and 2 after the second.
        EXPECT_EQ(log.Count("[AAC][VEXA_DEC]frame dec info, ch:1, sr:44100, smpl_per_frame:1024"), cycle + 1);
        if (cycle == 0) {
            EXPECT_EQ(vexd_audio_decoder_uninit(input.Input()), 0);
        }
    }
    EXPECT_EQ(out.overruns, 0);
    // Shows that the decoder is still open, so the null pointers checked afterwards are the work
    // of vexa_read_close.
    ASSERT_NE(input.Context()->codec_ctx, nullptr);
    EXPECT_EQ(vexa_read_close(input.Input()), 0);
    EXPECT_EQ(input.Context()->codec_ctx, nullptr);
    EXPECT_EQ(input.Context()->swr, nullptr);
    EXPECT_EQ(input.Context()->audio_decoder_inited, 0);
}
