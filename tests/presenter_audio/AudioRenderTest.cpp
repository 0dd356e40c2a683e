// The audio render playing real decoded frames through SDL's disk driver, which
// writes exactly the bytes the device plays (at real-time pace).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>

#include <SDL2/SDL.h>

#include "AudioTestKit.h"
#include "presenter/ZoAudioRender.h"
#include "support/PlayerLog.h"
#include "support/TestSupport.h"
#include "util/CosLog.h"

using namespace movira;
using namespace movira::test;
using std::chrono::milliseconds;

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

void Sleep(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        Sleep(5);
    }
    return true;
}

// One render fed by a real frame queue, playing into its own disk file.
class Playback {
public:
    Playback(const std::string &diskFile, const DecodedAudio &audio, std::shared_ptr<ZoSerial> playerSerial = nullptr)
        : serial(playerSerial ? std::move(playerSerial) : MakeSerial()),
          queue(std::make_shared<ZoFrameQueue>(ZoFrameQueue::kMaxCapacity, true)), file(diskFile)
    {
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        render = std::make_unique<ZoAudioRender>(serial, AccessesOf(queue), audio.layout, audio.channels,
                                                 audio.sampleRate);
        render->SetAudioFrameCallback(&capture, &FrameCapture::Callback);
    }

    void Feed(const std::vector<std::shared_ptr<ZoFrame>> &frames)
    {
        feeder = std::make_unique<FrameFeeder>(queue, frames);
    }

    // Plays until every frame is taken and the last ones have left the device.
    void PlayToEnd()
    {
        render->StartPresent();
        ASSERT_TRUE(feeder->WaitDrained(20000));
        Sleep(250);
    }

    // Stops and closes the device, so that the file is complete.
    void Finish()
    {
        render->StopPresent();
        render.reset();
        feeder.reset();
    }

    std::vector<int16_t> Device() const { return AsSamples(ReadFile(file)); }

    static std::shared_ptr<ZoSerial> MakeSerial()
    {
        auto s = std::make_shared<ZoSerial>();
        s->Set(1);
        return s;
    }

    std::shared_ptr<ZoSerial> serial;
    std::shared_ptr<ZoFrameQueue> queue;
    std::string file;
    FrameCapture capture;
    std::unique_ptr<ZoAudioRender> render;
    std::unique_ptr<FrameFeeder> feeder;
};

class AudioRender : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
        dir = ScratchDir("audio-render");
    }
    void TearDown() override { SDL_Quit(); }

    static DecodedAudio Tone(double seconds, int frequency, int32_t serial = 1)
    {
        const std::string path = ToneFile(seconds, frequency, kChannels, kRate);
        DecodedAudio a = DecodeAudioFile(path, serial);
        EXPECT_FALSE(a.frames.empty()) << path;
        return a;
    }

    std::string dir;
};

std::vector<int16_t> Scaled(const std::vector<int16_t> &pcm, int volume)
{
    std::vector<int16_t> out(pcm.size());
    // SDL's mixing rule for signed 16-bit: s * volume / 128, truncated.
    std::transform(pcm.begin(), pcm.end(), out.begin(), [volume](int16_t s) {
        return static_cast<int16_t>(s * volume / SDL_MIX_MAXVOLUME);
    });
    return out;
}

struct VolumeCase {
    const char *name;
    int volume;
    bool muted;
    bool silent; // else the tone scaled by volume / 128
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << c.name; }

class Volume : public AudioRender, public testing::WithParamInterface<VolumeCase> {};

TEST_P(Volume, DeviceGetsTheScaledToneAndTheCallbackSeesTheSame)
{
    const VolumeCase &c = GetParam();
    const DecodedAudio tone = Tone(1.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.render->volume = c.volume;
    p.render->SetMute(c.muted);
    p.Feed(tone.frames);
    p.PlayToEnd();
    p.Finish();

    const std::vector<int16_t> device = p.Device();
    const std::vector<int16_t> seen = AsSamples(p.capture.Bytes());
    ASSERT_GE(seen.size(), tone.pcm.size());
    EXPECT_EQ(p.capture.channels, kChannels);
    EXPECT_EQ(p.capture.sampleRate, kRate);
    if (c.silent) {
        EXPECT_TRUE(AllZero(device));
        EXPECT_TRUE(AllZero(seen));
    } else {
        EXPECT_GE(FindSamples(device, Scaled(tone.pcm, c.volume)), 0) << "every sample, in order";
    }
    // The callback's bytes are the device's bytes, block for block.
    EXPECT_GE(FindSamples(device, seen), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, Volume,
                         testing::Values(VolumeCase{"full", 128, false, false}, VolumeCase{"half", 64, false, false},
                                         VolumeCase{"quiet", 5, false, false}, VolumeCase{"zero", 0, false, true},
                                         VolumeCase{"muted", 128, true, true},
                                         VolumeCase{"mutedHalf", 64, true, true}),
                         [](const testing::TestParamInfo<VolumeCase> &info) { return std::string(info.param.name); });

// Volume below full works on each render, also on one that is not the legacy
// device's, and also when no legacy device is open at all.
TEST_F(AudioRender, TwoRendersBothHonourTheirVolume)
{
    const DecodedAudio toneA = Tone(1.0, 1000);
    const DecodedAudio toneB = Tone(1.0, 1000);
    Playback a(dir + "/a.raw", toneA);
    Playback b(dir + "/b.raw", toneB);
    ASSERT_TRUE(a.render->IsValid() && b.render->IsValid());
    EXPECT_EQ(a.render->deviceId, 1u);
    EXPECT_NE(b.render->deviceId, 1u);
    a.render->volume = 64;
    b.render->volume = 32;
    a.Feed(toneA.frames);
    b.Feed(toneB.frames);
    a.render->StartPresent();
    b.PlayToEnd();
    ASSERT_TRUE(a.feeder->WaitDrained(5000));
    a.Finish();
    b.Finish();
    EXPECT_GE(FindSamples(a.Device(), Scaled(toneA.pcm, 64)), 0);
    EXPECT_GE(FindSamples(b.Device(), Scaled(toneB.pcm, 32)), 0);
}

TEST_F(AudioRender, VolumeWorksWithoutALegacyDevice)
{
    // The first render fails to open (no sample rate) but lives on: the second
    // then opens a device of its own while device 1 was never opened.
    auto failed = std::make_unique<ZoAudioRender>(std::make_shared<ZoSerial>(), nullptr, AV_CH_LAYOUT_STEREO, 2, 0);
    ASSERT_FALSE(failed->IsValid());
    const DecodedAudio tone = Tone(1.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    ASSERT_NE(p.render->deviceId, 1u);
    p.render->volume = 64;
    p.Feed(tone.frames);
    p.PlayToEnd();
    p.Finish();
    EXPECT_GE(FindSamples(p.Device(), Scaled(tone.pcm, 64)), 0);
}

struct SpeedCase {
    int percent;
    double playedSeconds;
};

void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.percent << "%"; }

class Speed : public AudioRender, public testing::WithParamInterface<SpeedCase> {};

// The same three seconds of tone take 3 / speed seconds of device output and
// keep their frequency.
TEST_P(Speed, ChangesTheDurationAndKeepsThePitch)
{
    const DecodedAudio tone = Tone(3.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.render->SetPlaybackSpeed(GetParam().percent);
    p.Feed(tone.frames);
    p.PlayToEnd();
    p.Finish();

    const std::vector<int16_t> device = p.Device();
    auto loud = [](int16_t s) { return std::abs(s) > 64; };
    const auto first = std::find_if(device.begin(), device.end(), loud);
    const auto last = std::find_if(device.rbegin(), device.rend(), loud);
    ASSERT_NE(first, device.end());
    const std::vector<int16_t> played(first, last.base());
    const double seconds = static_cast<double>(played.size()) / kChannels / kRate;
    EXPECT_NEAR(seconds, GetParam().playedSeconds, 0.1);
    // The middle, away from SoundTouch's start-up and the end.
    const size_t quarter = played.size() / 4 / kChannels * kChannels;
    const std::vector<int16_t> middle(played.begin() + quarter, played.end() - quarter);
    EXPECT_NEAR(MeasureFrequency(middle, kChannels, 0, kRate), 1000, 10);
    EXPECT_NEAR(MeasureFrequency(middle, kChannels, 1, kRate), 1000, 10);
}

INSTANTIATE_TEST_SUITE_P(Table, Speed, testing::Values(SpeedCase{100, 3.0}, SpeedCase{120, 2.5}),
                         [](const testing::TestParamInfo<SpeedCase> &info) {
                             return "percent" + std::to_string(info.param.percent);
                         });

TEST_F(AudioRender, PauseGivesSilenceAndFreezesTheClock)
{
    const DecodedAudio tone = Tone(2.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.Feed(tone.frames);
    p.render->StartPresent();
    Sleep(400);
    const std::shared_ptr<ZoClock> clock = p.render->GetClock();
    EXPECT_FALSE(std::isnan(clock->Get()));

    p.render->SetPause(true);
    Sleep(150); // the callback in progress and the buffered block go by
    const size_t mark = p.capture.Bytes().size();
    const double frozen = clock->Get();
    const double frozenPts = clock->GetPts();
    Sleep(300);
    const std::vector<uint8_t> during = p.capture.Bytes();
    ASSERT_GT(during.size(), mark + 4096) << "callbacks go on while paused";
    EXPECT_TRUE(AllZero(AsSamples(std::vector<uint8_t>(during.begin() + static_cast<long>(mark), during.end()))));
    EXPECT_DOUBLE_EQ(clock->Get(), frozen);
    EXPECT_DOUBLE_EQ(clock->GetPts(), frozenPts) << "not set while paused";

    p.render->SetPause(false);
    Sleep(300);
    const std::vector<uint8_t> after = p.capture.Bytes();
    EXPECT_FALSE(AllZero(AsSamples(std::vector<uint8_t>(after.begin() + static_cast<long>(during.size()), after.end()))));
    EXPECT_GT(clock->GetPts(), frozenPts + 0.2);
    p.Finish();
}

// After a seek: frames of the old serial are dropped unplayed; the clock reads
// no value until a new frame plays, then follows what the device was handed.
TEST_F(AudioRender, FramesOfAnOldSerialAreDropped)
{
    auto serial = std::make_shared<ZoSerial>();
    serial->Set(1);
    const DecodedAudio old = Tone(0.5, 440, 1);
    const DecodedAudio fresh = Tone(1.0, 1000, 2);
    Playback p(dir + "/device.raw", fresh, serial);
    ASSERT_TRUE(p.render->IsValid());
    for (size_t i = 0; i < 6; i++) p.queue->Push(old.frames[i]);
    serial->Increment();
    EXPECT_TRUE(std::isnan(p.render->GetClock()->Get()));
    p.Feed(fresh.frames);
    p.render->StartPresent();
    Sleep(500);

    const std::shared_ptr<ZoClock> clock = p.render->GetClock();
    const double clockNow = clock->Get();
    const double handedOut = static_cast<double>(p.capture.Bytes().size()) / p.render->audioTgt.bytes_per_sec;
    EXPECT_EQ(clock->GetSerial(), 2);
    // The clock trails what was handed to the device by about the two device
    // buffers the formula allows for, give or take one buffer.
    const double buffer = static_cast<double>(p.render->hwBufSize) / p.render->audioTgt.bytes_per_sec;
    EXPECT_NEAR(clockNow, handedOut - 2 * buffer, 1.5 * buffer);

    ASSERT_TRUE(p.feeder->WaitDrained(5000));
    Sleep(250);
    p.Finish();
    const std::vector<int16_t> device = p.Device();
    const long start = FindSamples(device, fresh.pcm);
    ASSERT_GE(start, 0);
    EXPECT_TRUE(AllZero(std::vector<int16_t>(device.begin(), device.begin() + start))) << "nothing before the new frames";
    const std::vector<int16_t> oldStart(old.pcm.begin() + 2, old.pcm.begin() + 2000);
    EXPECT_LT(FindSamples(device, oldStart), 0);
}

TEST_F(AudioRender, RenderingStartIsPostedOnceEvenForSilence)
{
    std::atomic<int> posted{0};
    Playback p(dir + "/device.raw", Tone(0.2, 1000));
    ASSERT_TRUE(p.render->IsValid());
    p.render->messageFn.Set([&posted](const struct_MVR_MESSAGE &m) {
        if (m.what == MVR_MSG_AUDIO_RENDERING_START && m.arg1 == 0 && m.arg2 == 0) posted++;
    });
    p.render->SetPause(true);
    Sleep(100);
    EXPECT_EQ(posted, 0) << "not before the device runs";
    p.render->StartPresent();
    Sleep(300);
    EXPECT_GE(p.capture.Calls(), 3);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(p.render->renderingStartPosted);
    EXPECT_TRUE(AllZero(AsSamples(p.capture.Bytes())));
    EXPECT_TRUE(std::isnan(p.render->GetClock()->Get()));
    p.Finish();
}

TEST_F(AudioRender, MonoDeviceFromTheEnvironmentGetsADownmix)
{
    setenv("SDL_AUDIO_CHANNELS", "1", 1);
    const DecodedAudio tone = Tone(1.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    EXPECT_EQ(p.render->audioTgt.channels, 1);
    p.Feed(tone.frames);
    p.PlayToEnd();
    p.Finish();
    EXPECT_EQ(p.capture.channels, 1);
    const std::vector<int16_t> device = p.Device();
    const int16_t peakIn = *std::max_element(tone.pcm.begin(), tone.pcm.end());
    const int16_t peakOut = *std::max_element(device.begin(), device.end());
    // Both channels carry the tone; the mono mix keeps it, at a level of its own.
    EXPECT_GT(peakOut, peakIn / 2);
    const auto first = std::find_if(device.begin(), device.end(), [](int16_t s) { return s != 0; });
    const std::vector<int16_t> played(first, first + kRate / 2);
    EXPECT_NEAR(MeasureFrequency(played, 1, 0, kRate), 1000, 10);
}

struct ConversionCase {
    const char *name;
    std::vector<const char *> sources; // ffmpeg arguments of each part, played one after the other
    double seconds;
};

void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.name; }

class Conversion : public AudioRender, public testing::WithParamInterface<ConversionCase> {};

// Frames in another format, rate or layout than the device's are converted,
// and the converter is rebuilt when the frames' format changes mid-stream: the
// tone keeps its frequency and its duration.
TEST_P(Conversion, KeepsTheToneOnA48kStereoDevice)
{
    const ConversionCase &c = GetParam();
    std::vector<std::shared_ptr<ZoFrame>> frames;
    for (size_t i = 0; i < c.sources.size(); i++) {
        const std::string path = MakeMedia(std::string("conv-") + c.name + std::to_string(i) + ".wav", c.sources[i]);
        const DecodedAudio part = DecodeAudioFile(path, 1);
        ASSERT_FALSE(part.frames.empty()) << path;
        frames.insert(frames.end(), part.frames.begin(), part.frames.end());
    }
    Playback p(dir + "/device.raw", Tone(0.1, 1000));
    ASSERT_TRUE(p.render->IsValid());
    ASSERT_EQ(p.render->audioTgt.freq, kRate);
    ASSERT_EQ(p.render->audioTgt.channels, kChannels);
    p.Feed(frames);
    p.PlayToEnd();
    p.Finish();

    const std::vector<int16_t> device = p.Device();
    auto loud = [](int16_t v) { return std::abs(v) > 64; };
    const auto first = std::find_if(device.begin(), device.end(), loud);
    const auto last = std::find_if(device.rbegin(), device.rend(), loud);
    ASSERT_NE(first, device.end());
    const std::vector<int16_t> played(first, last.base());
    EXPECT_NEAR(static_cast<double>(played.size()) / kChannels / kRate, c.seconds, 0.03);
    for (int ch = 0; ch < kChannels; ch++)
        EXPECT_NEAR(MeasureFrequency(played, kChannels, ch, kRate), 1000, 10) << "channel " << ch;
    const size_t half = played.size() / 2 / kChannels * kChannels;
    EXPECT_NEAR(MeasureFrequency(std::vector<int16_t>(played.begin(), played.begin() + half), kChannels, 0, kRate),
                1000, 10);
    EXPECT_NEAR(MeasureFrequency(std::vector<int16_t>(played.begin() + half, played.end()), kChannels, 0, kRate),
                1000, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    testing::Values(
        ConversionCase{"float", {"-f lavfi -i sine=f=1000:r=48000:d=1 -ac 2 -c:a pcm_f32le"}, 1.0},
        ConversionCase{"rate44k", {"-f lavfi -i sine=f=1000:r=44100:d=1 -ac 2 -c:a pcm_s16le"}, 1.0},
        ConversionCase{"mono", {"-f lavfi -i sine=f=1000:r=48000:d=1 -ac 1 -c:a pcm_s16le"}, 1.0},
        ConversionCase{"switch",
                       {"-f lavfi -i sine=f=1000:r=48000:d=0.6 -ac 2 -c:a pcm_s16le",
                        "-f lavfi -i sine=f=1000:r=22050:d=0.6 -ac 1 -c:a pcm_f32le"},
                       1.2}),
    [](const testing::TestParamInfo<ConversionCase> &info) { return std::string(info.param.name); });

// A frame that no converter can take (no sample rate) is dropped with a
// throttled error, and the converter is built afresh for the next good frame.
TEST_F(AudioRender, UnconvertibleFramesAreDroppedAndLoggedOnce)
{
    ASSERT_EQ(Cos_LogInit(dir.c_str()), 0);
    const DecodedAudio tone = Tone(0.5, 1000);
    std::vector<std::shared_ptr<ZoFrame>> frames;
    for (int i = 0; i < 5; i++) {
        auto bad = std::make_shared<ZoFrame>();
        bad->frame->format = AV_SAMPLE_FMT_S16;
        bad->frame->nb_samples = 1024;
        av_channel_layout_default(&bad->frame->ch_layout, 2);
        ASSERT_EQ(av_frame_get_buffer(bad->frame, 0), 0);
        av_samples_set_silence(bad->frame->data, 0, 1024, 2, AV_SAMPLE_FMT_S16);
        bad->frame->data[0][0] = 0x55; // would show in the output if played
        bad->frame->sample_rate = 0;
        bad->serial = 1;
        bad->pts = i * 0.02;
        frames.push_back(bad);
    }
    frames.insert(frames.end(), tone.frames.begin(), tone.frames.end());
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.Feed(frames);
    p.PlayToEnd();
    p.Finish();
    Cos_LogClose();

    const std::vector<int16_t> device = p.Device();
    const long start = FindSamples(device, tone.pcm);
    ASSERT_GE(start, 0);
    EXPECT_TRUE(AllZero(std::vector<int16_t>(device.begin(), device.begin() + start)));
    const auto lines = PlayerLog(dir).Find("ZoAudioRender::AudioDecodeFrame", "ZOPRESENTER",
                                           "Cannot create sample rate converter for conversion of 0 Hz s16 2 channels "
                                           "to 48000 Hz s16 2 channels!");
    ASSERT_EQ(lines.size(), 1u) << "the first of every 200";
    EXPECT_EQ(lines[0].level, "ERRFILTER");
}

// SoundTouch refuses rates above 192 kHz by throwing; on SDL's audio thread
// that would end the process. The render hands out silence instead.
TEST_F(AudioRender, SpeedChangeOfAStreamSoundTouchRefusesGivesSilence)
{
    const DecodedAudio high =
        DecodeAudioFile(MakeMedia("tone-384k.wav", "-f lavfi -i sine=f=1000:r=384000:d=0.3 -ac 2 -c:a pcm_s16le"), 1);
    ASSERT_FALSE(high.frames.empty());
    Playback p(dir + "/device.raw", Tone(0.1, 1000));
    ASSERT_TRUE(p.render->IsValid());
    p.render->SetPlaybackSpeed(120);
    p.Feed(high.frames);
    p.PlayToEnd();
    p.Finish();
    EXPECT_TRUE(AllZero(p.Device()));
}

// The application mutes in the window between the callback's sight of a
// step's pending unmute and its carrying it out: the mute stays, and the
// device gets silence from then on.
std::atomic<int> g_mutesInTheWindow{0};
void MuteInTheWindow(ZoAudioRender &render)
{
    if (g_mutesInTheWindow.fetch_add(1) == 0) render.SetMute(true);
}

TEST_F(AudioRender, AMuteDuringTheCallbacksUnmuteAfterAStepStays)
{
    const DecodedAudio tone = Tone(5.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.Feed(tone.frames);
    p.render->StartPresent();
    ASSERT_TRUE(WaitFor([&] { return !AllZero(AsSamples(p.capture.Bytes())); }, 5000)) << "the tone plays";

    EXPECT_FALSE(p.render->MuteForStep());
    ZoAudioRender::pendingUnmuteSeen = &MuteInTheWindow;
    p.render->UnmuteAfterStepAtNextCallback();
    ASSERT_TRUE(WaitFor([] { return g_mutesInTheWindow.load() > 0; }, 5000));
    // The callback that took the window ends muted; the next ones stay so.
    const int calls = p.capture.Calls();
    const size_t mark = p.capture.Bytes().size();
    ASSERT_TRUE(WaitFor([&] { return p.capture.Calls() >= calls + 3; }, 5000));
    ZoAudioRender::pendingUnmuteSeen = nullptr;
    EXPECT_TRUE(p.render->Muted());
    const std::vector<uint8_t> after = p.capture.Bytes();
    EXPECT_TRUE(AllZero(AsSamples(std::vector<uint8_t>(after.begin() + static_cast<long>(mark), after.end()))));
    EXPECT_FALSE(p.feeder->Drained()) << "the tone was still playing";
    p.Finish();
}

// A sound device that takes its time to start (held here by its lock, which
// its first callback needs): a render told to skip starts the sound where it
// would have been had the device started at once, so that its clock keeps up
// with the time since the start; otherwise every sample plays and the clock
// stays behind by the device's delay.
struct LateStartCase {
    const char *name;
    bool skip;
};

void PrintTo(const LateStartCase &c, std::ostream *os) { *os << c.name; }

class LateStart : public AudioRender, public testing::WithParamInterface<LateStartCase> {};

TEST_P(LateStart, TheClockKeepsUpOnlyWhenTheQueuedAudioIsSkipped)
{
    constexpr double kDeviceDelay = 1.5;
    const DecodedAudio tone = Tone(5.0, 1000);
    Playback p(dir + "/device.raw", tone);
    ASSERT_TRUE(p.render->IsValid());
    p.render->SkipAudioOfALateStart(GetParam().skip);
    p.Feed(tone.frames);
    const std::shared_ptr<ZoClock> clock = p.render->GetClock();
    SDL_LockAudioDevice(p.render->deviceId);
    const auto start = std::chrono::steady_clock::now();
    p.render->StartPresent();
    Sleep(static_cast<int>(kDeviceDelay * 1000));
    SDL_UnlockAudioDevice(p.render->deviceId);
    ASSERT_TRUE(WaitFor([&] { return !std::isnan(clock->Get()); }, 5000)) << "the sound started";
    Sleep(200);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double behind = elapsed - clock->Get();
    if (GetParam().skip) {
        // Half the device's delay apart from the other case: a loaded machine's late callbacks fit in.
        EXPECT_LT(behind, kDeviceDelay / 2) << "the clock keeps up with the time since the start";
    } else {
        EXPECT_GT(behind, kDeviceDelay - 0.3) << "every sample from the first";
        EXPECT_GE(FindSamples(AsSamples(p.capture.Bytes()), std::vector<int16_t>(tone.pcm.begin(),
                                                                                 tone.pcm.begin() + 4800)),
                  0);
    }
    p.Finish();
}

INSTANTIATE_TEST_SUITE_P(Table, LateStart,
                         testing::Values(LateStartCase{"skipped", true}, LateStartCase{"everySamplePlayed", false}),
                         [](const testing::TestParamInfo<LateStartCase> &info) { return std::string(info.param.name); });

// Destroying renders while their callbacks run (ASan, TSan).
TEST_F(AudioRender, DestroyWhilePlaying)
{
    const DecodedAudio tone = Tone(1.0, 1000);
    for (int i = 0; i < 3; i++) {
        Playback p(dir + "/device.raw", tone);
        ASSERT_TRUE(p.render->IsValid());
        p.render->volume = 100;
        p.render->SetPlaybackSpeed(120);
        p.Feed(tone.frames);
        p.render->StartPresent();
        Sleep(60);
        p.render.reset();
    }
    EXPECT_EQ(ZoAudioRender::RenderCount(), 0);
}

} // namespace
