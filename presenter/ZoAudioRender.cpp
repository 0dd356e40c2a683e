/*
 * Plays decoded audio through SDL. AudioOpen settles on a device format; AudioCallback then fills
 * the blocks SDL asks for from audioBuf and calls AudioDecodeFrame when that runs out.
 * AudioDecodeFrame takes a frame whose serial is current, resamples it into audioBuf1 and, off
 * normal speed, sends it through ChangeSpeed into speedBuf; audioBuf points at whichever holds the
 * result. Other threads steer the audio thread through atomics such as muteState_ and the
 * late-start flags. Construction opens the device paused, StartPresent lets callbacks run, and
 * destruction stops them before the buffers are freed.
 */
#include "presenter/ZoAudioRender.h"

#include <SDL2/SDL.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "util/CosLog.h"
#include "util/LogThrottle.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
}

namespace movira {

namespace {

constexpr const char *kTag = "ZOPRESENTER";
constexpr const char *kOpenFunc = "ZoAudioRender::AudioOpen";
constexpr const char *kDecodeFunc = "ZoAudioRender::AudioDecodeFrame";

// Live renders. Every change of the count happens together with the device
// opening or closing that depends on it, under g_audio_device_mutex: two
// players preparing at once must not both miss the legacy device, and the last
// render's close must not run into a new render's open.
std::atomic<int> g_audio_render_count{0};
std::mutex g_audio_device_mutex;

// Indexed by min(7, channels): the next channel count to try.
constexpr int kNextChannels[] = {0, 0, 1, 6, 2, 6, 4, 6};
constexpr int kNextSampleRates[] = {0, 44100, 48000, 96000, 192000};

// Gives 0 when FFmpeg has no native default layout for the count, which AudioOpen treats as
// unsupported. Two channels give the stereo mask 0x3.
uint64_t DefaultLayoutMask(int channels)
{
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

int LayoutMaskChannels(uint64_t mask)
{
    return av_popcount64(mask);
}

const char *SampleFormatName(int fmt)
{
    const char *name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(fmt));
    return name ? name : "none";
}

// Frees the layout on early error returns and at each new turn of a loop. Copying is deleted
// because two owners of one custom channel map would free it twice.
struct ScopedLayout {
    ScopedLayout() = default;
    ~ScopedLayout() { av_channel_layout_uninit(&layout); }
    ScopedLayout(const ScopedLayout &) = delete;
    ScopedLayout &operator=(const ScopedLayout &) = delete;
    AVChannelLayout layout{};
};

} // namespace

// The header gives channel_layout no initializer, so it must be zeroed here: later copies and the
// destructor release whatever it seems to own.
AudioParams::AudioParams()
    : channel_layout{}
{
}

// channel_layout is zeroed before the copy because av_channel_layout_copy first releases its
// destination, and garbage there could be freed as a pointer.
AudioParams::AudioParams(const AudioParams &other)
    : freq(other.freq), channels(other.channels), channel_layout{}, fmt(other.fmt), frame_size(other.frame_size),
      bytes_per_sec(other.bytes_per_sec)
{
    av_channel_layout_copy(&channel_layout, &other.channel_layout);
}

AudioParams &AudioParams::operator=(const AudioParams &other)
{
    // av_channel_layout_copy releases the destination before it reads the source, so assigning an
    // object to itself would lose its layout.
    if (this == &other) return *this;
    freq = other.freq;
    channels = other.channels;
    av_channel_layout_copy(&channel_layout, &other.channel_layout);
    fmt = other.fmt;
    frame_size = other.frame_size;
    bytes_per_sec = other.bytes_per_sec;
    return *this;
}

AudioParams::~AudioParams()
{
    av_channel_layout_uninit(&channel_layout);
}

ZoAudioRender::ZoAudioRender(std::shared_ptr<ZoSerial> serialIn, std::shared_ptr<ZoFrameAccesses> accesses,
                             uint64_t wantedChannelLayout, int wantedChannels, int wantedSampleRate,
                             AudioDeviceOpener opener)
    : ZoPresenter(std::move(serialIn), std::move(accesses)), opener_(std::move(opener))
{
    {
        std::lock_guard<std::mutex> guard(g_audio_device_mutex);
        // Counted before AudioOpen, which takes a count of 1 to mean that this render is the
        // first. It is counted even when valid is false, because the destructor always subtracts.
        g_audio_render_count.fetch_add(1);
        if (valid) {
            noMasterClock = true;
            if (AudioOpen(wantedChannelLayout, wantedChannels, wantedSampleRate) < 0) valid = false;
        }
    }
    soundTouch = std::make_unique<soundtouch::SoundTouch>();
}

ZoAudioRender::~ZoAudioRender()
{
    {
        std::lock_guard<std::mutex> guard(g_audio_device_mutex);
        const int count = g_audio_render_count.fetch_sub(1) - 1;
        // The last render closes the legacy device even when its own is another one, since an
        // earlier render may have left it open and paused.
        if (count <= 0) {
            g_audio_render_count.store(0);
            if (deviceId != 1 && deviceId != 0) SDL_CloseAudioDevice(deviceId);
            SDL_CloseAudio();
        } else if (deviceId == 1) {
            // Others live: the legacy device stays open, paused, until the last goes.
            SDL_PauseAudioDevice(1, 1);
        } else if (deviceId != 0) {
            SDL_CloseAudioDevice(deviceId);
        }
    }
    // No callback runs on this render any more.
    swr_free(&swrCtx);
    audioBuf = nullptr;
    av_freep(&audioBuf1);
    if (soundTouch) {
        soundTouch->clear();
        soundTouch.reset();
    }
    av_freep(&speedBuf);
    av_freep(&speedFloatBuf);
}

int ZoAudioRender::RenderCount()
{
    return g_audio_render_count.load();
}

// The time and the flags are stored before the device is unpaused, because the first callback can
// run at once and MeasureLateStart reads them.
bool ZoAudioRender::StartPresent()
{
    stopped.store(false);
    startedAtUs_.store(av_gettime_relative());
    firstCallbackPending_.store(true);
    SDL_PauseAudioDevice(deviceId, 0);
    return true;
}

// Pausing takes SDL's device lock, so a callback in progress finishes first. With stopped already
// set, its further decodes bypass the speed change.
void ZoAudioRender::StopPresent()
{
    stopped.store(true);
    SDL_PauseAudioDevice(deviceId, 1);
}

// Read at the first callback after a start, so it has to be set before StartPresent to count
// reliably for that start.
void ZoAudioRender::SkipAudioOfALateStart(bool skip)
{
    skipLateStart_.store(skip);
}

void ZoAudioRender::MeasureLateStart()
{
    // The exchange lets one callback per start get past here. It uses up the pending flag even
    // with skipping off, so switching that on later waits for the next start.
    if (!firstCallbackPending_.exchange(false) || !skipLateStart_.load() || audioTgt.bytes_per_sec <= 0) return;
    // A device that runs from the start asks for its first block within one
    // buffer's time; the audio queued beyond that would have been played.
    const int64_t bufferUs = static_cast<int64_t>(hwBufSize) * 1000000 / audioTgt.bytes_per_sec;
    const int64_t lateUs = callbackTimeUs - startedAtUs_.load();
    if (lateUs <= bufferUs) return;
    lateStartUs_ = lateUs;
    // With an 8192-byte buffer at 192000 bytes per second, bufferUs is 42666. A first callback
    // 300000 us after the start then leaves 257334 us to skip.
    lateStartSkipUs_ = lateUs - bufferUs;
    lateStartSkippedUs_ = 0;
    skipQueueEmptySinceUs_ = 0;
}

bool ZoAudioRender::SkipForLateStart(const AVFrame *frame)
{
    if (lateStartSkipUs_ <= 0) return false;
    skipQueueEmptySinceUs_ = 0;
    const int64_t frameUs =
        frame->sample_rate > 0 ? static_cast<int64_t>(frame->nb_samples) * 1000000 / frame->sample_rate : 0;
    // A frame longer than what is left is played whole, so no more than the measured delay is
    // dropped. From 257334 us, twelve frames of 1024 samples at 48000 Hz (21333 us each) go, and
    // the 1338 us left end the skip. A frame without a length or rate ends it too.
    if (frameUs <= 0 || frameUs > lateStartSkipUs_) {
        EndLateStartSkip();
        return false;
    }
    lateStartSkipUs_ -= frameUs;
    lateStartSkippedUs_ += frameUs;
    return true;
}

// Zeroing lateStartSkipUs_ is what turns the skip off: both SkipForLateStart and the wait in
// AudioDecodeFrame test it.
void ZoAudioRender::EndLateStartSkip()
{
    lateStartSkipUs_ = 0;
    skipQueueEmptySinceUs_ = 0;
    Cos_LogPrintf(kDecodeFunc, __LINE__, kTag, COS_LOG_INFO,
                  "Sound device started %lld ms after the start: %lld ms of queued audio skipped",
                  static_cast<long long>(lateStartUs_ / 1000), static_cast<long long>(lateStartSkippedUs_ / 1000));
}

void ZoAudioRender::SetAudioFrameCallback(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb)
{
    SDL_LockAudioDevice(deviceId);
    audioFrameCbHandle.store(handle);
    audioFrameCb.store(cb);
    SDL_UnlockAudioDevice(deviceId);
}

// A plain store that replaces all the bits. Together with the methods below it keeps muteState_ to
// four values: 0, 1 (application), 2 (step) and 6 (step with its unmute pending).
void ZoAudioRender::SetMute(bool mute)
{
    muteState_.store(mute ? kMutedByApplication : 0);
}

// A failed compare_exchange_weak reloads state, so the result is worked out again from what
// another thread stored. States 0, 2 and 6 become 2 and give false; state 1 stays 1 and gives
// true.
bool ZoAudioRender::MuteForStep()
{
    uint8_t state = muteState_.load();
    bool wasMuted;
    do {
        wasMuted = (state & kMutedByApplication) != 0;
    } while (!muteState_.compare_exchange_weak(state, wasMuted ? kMutedByApplication : kSilentForStep));
    return wasMuted;
}

// Turns state 2 into 6 and leaves 0 and 1 alone, so a late call can't disturb a choice the
// application has made since.
void ZoAudioRender::UnmuteAfterStepAtNextCallback()
{
    uint8_t state = muteState_.load();
    while ((state & kSilentForStep) && !muteState_.compare_exchange_weak(state, state | kUnmuteAtNextCallback)) {
    }
}

void ZoAudioRender::UnmuteAfterStep()
{
    uint8_t state = muteState_.load();
    while ((state & kSilentForStep) &&
           !muteState_.compare_exchange_weak(state, state & ~(kSilentForStep | kUnmuteAtNextCallback))) {
    }
}

// The pending bit isn't tested: in state 6 the step's silence still holds until a callback carries
// the unmute out.
bool ZoAudioRender::Muted() const
{
    return (muteState_.load() & (kMutedByApplication | kSilentForStep)) != 0;
}

void ZoAudioRender::TakePendingUnmute()
{
    uint8_t state = muteState_.load();
    while (state & kUnmuteAtNextCallback) {
        if (auto seen = pendingUnmuteSeen.load()) seen(*this);
        // A change since the load (the application's mute, a new step) fails
        // the exchange: the state is looked at again.
        if (muteState_.compare_exchange_weak(state, state & ~(kSilentForStep | kUnmuteAtNextCallback))) break;
    }
}

SDL_AudioDeviceID ZoAudioRender::OpenDevice(SDL_AudioSpec *wanted, SDL_AudioSpec *obtained, bool legacy)
{
    // The sample format isn't among the allowed changes, so SDL itself converts from the wanted
    // 16-bit samples. SDL_OpenAudio takes no such list, so AudioOpen's check of the obtained
    // format matters there.
    constexpr int allowed = SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE;
    if (legacy) {
        const int result = opener_.openLegacy ? opener_.openLegacy(wanted, obtained) : SDL_OpenAudio(wanted, obtained);
        // SDL_OpenAudio reports success as 0, while the loop in AudioOpen reads 0 as failure. The
        // legacy device's id is always 1.
        return result < 0 ? 0 : 1;
    }
    return opener_.openDevice ? opener_.openDevice(wanted, obtained, allowed)
                              : SDL_OpenAudioDevice(nullptr, 0, wanted, obtained, allowed);
}

// The constructor calls this with g_audio_device_mutex held, so the render count can't change
// between the choice of device and its opening.
int ZoAudioRender::AudioOpen(uint64_t wantedChannelLayout, int wantedChannels, int wantedSampleRate)
{
    const bool legacy = g_audio_render_count.load() == 1;

    SDL_version linked;
    SDL_GetVersion(&linked);
    Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_INFO,
                  "SDL lib compile version is [%d.%d.%d],link version is [%d.%d.%d]", SDL_MAJOR_VERSION,
                  SDL_MINOR_VERSION, SDL_PATCHLEVEL, linked.major, linked.minor, linked.patch);

    if (const char *env = SDL_getenv("SDL_AUDIO_CHANNELS")) {
        wantedChannels = atoi(env);
        wantedChannelLayout = DefaultLayoutMask(wantedChannels);
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_WARN, "SDL_getenv: nb_channels %d, channel_layout %d",
                      wantedChannels, static_cast<int>(wantedChannelLayout));
    }
    // Mask and count must agree, and on a mismatch the count wins: a 5.1 mask with 2 channels
    // becomes plain stereo.
    if (wantedChannelLayout == 0 || LayoutMaskChannels(wantedChannelLayout) != wantedChannels) {
        wantedChannelLayout = DefaultLayoutMask(wantedChannels) & ~AV_CH_LAYOUT_STEREO_DOWNMIX;
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_WARN, "channel_layout use default %d",
                      static_cast<int>(wantedChannelLayout));
    }
    // A count without a native default layout has left the mask at 0, so it turns into 0 channels
    // here and is refused below.
    wantedChannels = LayoutMaskChannels(wantedChannelLayout);

    SDL_AudioSpec wanted{};
    SDL_AudioSpec obtained{};
    wanted.freq = wantedSampleRate;
    wanted.channels = static_cast<Uint8>(wantedChannels);
    if (wanted.freq <= 0 || wanted.channels == 0) {
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_ERR, "Invalid sample rate or channel count!");
        return -1;
    }

    // Finds the highest table rate below the wanted one as the first fall-back: 48000 starts at
    // 44100, while 44100 starts at entry 0, which means there is no lower rate to try.
    int rateIndex = static_cast<int>(std::size(kNextSampleRates)) - 1;
    while (rateIndex > 0 && kNextSampleRates[rateIndex] >= wanted.freq) rateIndex--;

    wanted.format = AUDIO_S16SYS;
    wanted.silence = 0;
    // A power of two large enough to keep callbacks under the limit: 48000 / 30 is 1600, its log2
    // is 10, and 2 << 10 asks for 2048 samples, about 23 callbacks a second. 8000 Hz gives 512,
    // the minimum.
    wanted.samples = static_cast<Uint16>(
        std::max(kMinBufferSamples, 2 << av_log2(static_cast<unsigned>(wanted.freq / kMaxCallbacksPerSecond))));
    wanted.callback = &ZoAudioRender::AudioCallback;
    wanted.userdata = this;

    SDL_AudioDeviceID opened;
    while ((opened = OpenDevice(&wanted, &obtained, legacy)) == 0) {
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_WARN, "SDL_OpenAudio (%d channels, %d Hz): %s",
                      wanted.channels, wanted.freq, SDL_GetError());
        // Channel counts are tried before rates. Six channels step through 4, 2 and 1; the 0 after
        // that selects the next lower rate and restores the full count. From 48000 Hz this means
        // one more round at 44100 before rate 0 ends the search.
        wanted.channels = static_cast<Uint8>(kNextChannels[std::min(7, static_cast<int>(wanted.channels))]);
        if (wanted.channels == 0) {
            wanted.freq = kNextSampleRates[rateIndex--];
            wanted.channels = static_cast<Uint8>(wantedChannels);
            if (wanted.freq == 0) {
                Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_ERR,
                              "No more combinations to try, audio open failed");
                return -1;
            }
        }
        wantedChannelLayout = DefaultLayoutMask(wanted.channels);
    }

    if (obtained.format != AUDIO_S16SYS) {
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_ERR, "SDL advised audio format %d is not supported!",
                      obtained.format);
        return -1;
    }
    deviceId = legacy ? 1 : opened;
    if (obtained.channels != wanted.channels) {
        wantedChannelLayout = DefaultLayoutMask(obtained.channels);
        if (wantedChannelLayout == 0) {
            Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_ERR, "SDL advised channel count %d is not supported!",
                          obtained.channels);
            return -1;
        }
    }
    Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_INFO,
                  "Final param: channel_layout %lld, channel_num %d, sample_rate %d",
                  static_cast<long long>(wantedChannelLayout), obtained.channels, obtained.freq);

    audioTgt.freq = obtained.freq;
    audioTgt.channels = obtained.channels;
    // av_channel_layout_from_mask overwrites the layout without releasing it, so the old one goes
    // first.
    av_channel_layout_uninit(&audioTgt.channel_layout);
    av_channel_layout_from_mask(&audioTgt.channel_layout, wantedChannelLayout);
    audioTgt.fmt = AV_SAMPLE_FMT_S16;
    // Alignment 1 means no padding, so both sizes are exact: stereo at 48000 Hz gives 4 and
    // 192000.
    audioTgt.frame_size = av_samples_get_buffer_size(nullptr, audioTgt.channels, 1, audioTgt.fmt, 1);
    audioTgt.bytes_per_sec = av_samples_get_buffer_size(nullptr, audioTgt.channels, audioTgt.freq, audioTgt.fmt, 1);
    hwBufSize = static_cast<int32_t>(obtained.size);
    audioSrc = audioTgt;
    // Both are divisors later, in AudioCallback and AudioDecodeFrame, so a zero must not get
    // through.
    if (audioTgt.bytes_per_sec <= 0 || audioTgt.frame_size <= 0) {
        Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_ERR, "av_samples_get_buffer_size failed");
        return -1;
    }

    SDL_PauseAudioDevice(deviceId, 1);
    Cos_LogPrintf(kOpenFunc, __LINE__, kTag, COS_LOG_INFO, "Audio open OK");
    return hwBufSize;
}

// Fills exactly len bytes, joining pieces of decoded frames or silence. What is left in audioBuf
// stays for the next call: with 8192 bytes wanted and 4456 per frame, the second frame gives 3736
// and keeps 720.
void ZoAudioRender::AudioCallback(void *userData, Uint8 *stream, int len)
{
    auto *self = static_cast<ZoAudioRender *>(userData);
    self->TakePendingUnmute();
    self->callbackTimeUs = av_gettime_relative();
    self->MeasureLateStart();
    std::shared_ptr<ZoFrame> lastFrame;
    Uint8 *const start = stream;
    const int total = len;

    while (len > 0) {
        if (self->audioBufIndex >= static_cast<int32_t>(self->audioBufSize)) {
            const int n = self->AudioDecodeFrame(lastFrame);
            if (n < 0) {
                // A null audioBuf makes the code below write silence. The block is short so that
                // the queue is tried again soon, and it is cut to whole frames: six channels take
                // 12 bytes, which gives 504 instead of 512.
                self->audioBuf = nullptr;
                self->audioBufSize = static_cast<uint32_t>(kSilenceBlockBytes / self->audioTgt.frame_size *
                                                           self->audioTgt.frame_size);
            } else {
                self->audioBufSize = static_cast<uint32_t>(n);
            }
            self->audioBufIndex = 0;
        }
        const int len1 = std::min(static_cast<int>(self->audioBufSize) - self->audioBufIndex, len);
        // Read again for each piece, so a change can take effect within a block. Muted audio is
        // still consumed, so the playback position moves on.
        const bool mute = self->Muted();
        const int vol = self->volume.load();
        if (!mute && self->audioBuf && vol == SDL_MIX_MAXVOLUME) {
            memcpy(stream, self->audioBuf + self->audioBufIndex, static_cast<size_t>(len1));
        } else {
            // SDL_MixAudioFormat adds to what is already in stream, so the piece has to start as
            // silence.
            memset(stream, 0, static_cast<size_t>(len1));
            // In the device's own format: SDL_MixAudio would use the legacy
            // device's format and is silent when that device is not open.
            if (!mute && self->audioBuf)
                SDL_MixAudioFormat(stream, self->audioBuf + self->audioBufIndex, AUDIO_S16SYS,
                                   static_cast<Uint32>(len1), vol);
        }
        len -= len1;
        stream += len1;
        self->audioBufIndex += len1;
    }

    // The application gets the finished block, after mute and volume. This runs on the audio
    // thread, so a slow callback holds up the next block.
    if (MVR_AUDIO_FRAME_CB cb = self->audioFrameCb.load()) {
        ST_MVR_AUDIO_FRAME frame{self->audioTgt.channels, self->audioTgt.freq, total, start};
        cb(self->audioFrameCbHandle.load(), &frame);
    }

    if (!self->renderingStartPosted.load()) {
        self->messageFn.Post(MVR_MSG_AUDIO_RENDERING_START, 0, 0);
        self->renderingStartPosted.store(true);
    }

    // When this callback took no frame, the clock is left to run on from its last setting.
    if (lastFrame && !std::isnan(lastFrame->pts)) {
        const AVFrame *f = lastFrame->frame;
        // Estimates the sound not heard yet as two device buffers plus the rest of audioBuf. With
        // 8192-byte buffers and 4096 bytes left, that is 20480 / 192000, about 0.107 s, taken off
        // the pts of the frame's end.
        const double buffered =
            (2.0 * self->hwBufSize + self->audioBufSize - self->audioBufIndex) / self->audioTgt.bytes_per_sec;
        self->clock->Set(lastFrame->pts + static_cast<double>(f->nb_samples) / f->sample_rate - buffered,
                         lastFrame->serial, static_cast<double>(self->callbackTimeUs) / 1000000.0);
    }
}

int ZoAudioRender::AudioDecodeFrame(std::shared_ptr<ZoFrame> &lastFrame)
{
    if (paused.load()) return -1;
    if (!frameAccesses || !frameAccesses->size || !frameAccesses->peekReadable || !frameAccesses->next) return -1;

    // Half a device buffer's play time: 21333 us for 8192 bytes at 192000 bytes per second. It
    // counts from the start of the callback, so several decodes in one callback share it, and an
    // empty queue then gives silence instead of a late block.
    const int64_t waitLimitUs = static_cast<int64_t>(hwBufSize) * 1000000 / audioTgt.bytes_per_sec / 2;
    for (int attempt = 1;; attempt++) {
        for (;;) {
            while (frameAccesses->size() == 0) {
                const int64_t now = av_gettime_relative();
                // The skip takes only what was queued already: once the
                // decoder has nothing more at hand, the sound is live.
                if (lateStartSkipUs_ > 0) {
                    if (skipQueueEmptySinceUs_ == 0) skipQueueEmptySinceUs_ = now;
                    else if (now - skipQueueEmptySinceUs_ > kLateStartSkipWaitUs) EndLateStartSkip();
                }
                if (now - callbackTimeUs > waitLimitUs) return -1;
                av_usleep(1000);
            }
            // The serial is compared before the late-start test, so stale frames don't use up the
            // skip.
            if (frameAccesses->peekReadable(lastFrame) < 0) return -1;
            frameAccesses->next();
            // Frames of an earlier serial (before a seek or flush) are dropped.
            if (lastFrame && lastFrame->frame && lastFrame->serial == serial->Get() &&
                !SkipForLateStart(lastFrame->frame))
                break;
        }
        const AVFrame *f = lastFrame->frame;

        ScopedLayout decoded;
        // A frame that carries just a channel count gets the default layout for it, so that it can
        // be compared and resampled.
        if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_copy(&decoded.layout, &f->ch_layout);
        else
            av_channel_layout_default(&decoded.layout, f->ch_layout.nb_channels);

        // The converter is built even when the formats already match, because samples reach
        // audioBuf1 only through swr_convert. It is then kept until the frame format changes.
        if (f->format != audioSrc.fmt || av_channel_layout_compare(&decoded.layout, &audioSrc.channel_layout) != 0 ||
            f->sample_rate != audioSrc.freq || !swrCtx) {
            swr_free(&swrCtx);
            const int set = swr_alloc_set_opts2(&swrCtx, &audioTgt.channel_layout, audioTgt.fmt, audioTgt.freq,
                                                &decoded.layout, static_cast<AVSampleFormat>(f->format),
                                                f->sample_rate, 0, nullptr);
            if (set < 0 || !swrCtx || swr_init(swrCtx) < 0) {
                MVR_LOG_THROTTLED(kDecodeFunc, kTag, COS_LOG_ERRFILTER,
                                  "Cannot create sample rate converter for conversion of %d Hz %s %d channels to "
                                  "%d Hz %s %d channels!",
                                  f->sample_rate, SampleFormatName(f->format), f->ch_layout.nb_channels,
                                  audioTgt.freq, SampleFormatName(audioTgt.fmt), audioTgt.channels);
                // With swrCtx null the next frame tries again; audioSrc is updated only after a
                // success.
                swr_free(&swrCtx);
                return -1;
            }
            av_channel_layout_copy(&audioSrc.channel_layout, &decoded.layout);
            audioSrc.channels = f->ch_layout.nb_channels;
            audioSrc.freq = f->sample_rate;
            audioSrc.fmt = static_cast<AVSampleFormat>(f->format);
        }

        // swr_init succeeded, so the frame's rate is positive.
        const int64_t outCount64 = static_cast<int64_t>(f->nb_samples) * audioTgt.freq / f->sample_rate + 256;
        // The extra 256 leaves room for samples the converter held back: 1024 samples from 44100
        // to 48000 Hz give 1114 + 256 = 1370. A count beyond int becomes -1, which
        // av_samples_get_buffer_size rejects.
        const int outCount = outCount64 > INT_MAX ? -1 : static_cast<int>(outCount64);
        const int outSize = av_samples_get_buffer_size(nullptr, audioTgt.channels, outCount, audioTgt.fmt, 0);
        if (outSize < 0) {
            MVR_LOG_THROTTLED(kDecodeFunc, kTag, COS_LOG_ERRFILTER, "av_samples_get_buffer_size() failed");
            return -1;
        }
        av_fast_malloc(&audioBuf1, &audioBuf1Size, static_cast<size_t>(outSize));
        if (!audioBuf1) return AVERROR(ENOMEM);

        const int n = swr_convert(swrCtx, &audioBuf1, outCount, const_cast<const uint8_t **>(f->extended_data),
                                  f->nb_samples);
        if (n < 0) {
            MVR_LOG_THROTTLED(kDecodeFunc, kTag, COS_LOG_ERRFILTER, "swr_convert() failed");
            return -1;
        }
        // A full buffer can mean that the converter still holds samples. swr_init drops them so
        // that they don't build up; if it fails, the next frame builds a new converter.
        if (n == outCount) {
            MVR_LOG_THROTTLED(kDecodeFunc, kTag, COS_LOG_WARNFILTER, "audio buffer is probably too small");
            if (swr_init(swrCtx) < 0) swr_free(&swrCtx);
        }
        audioBuf = audioBuf1;
        const int size = n * audioTgt.channels * av_get_bytes_per_sample(audioTgt.fmt);

        if (!soundTouch || speedPercent.load() == 100 || stopped.load()) return size;

        const int changed = ChangeSpeed(f, size, static_cast<unsigned int>(outSize), attempt);
        if (changed != 0) return changed;
        // Nothing came out yet: SoundTouch keeps what it was given, take the next frame.
    }
}

// Runs audioBuf1 through SoundTouch and back to 16 bits. Returns the bytes put in speedBuf, 0
// while SoundTouch is still collecting input, or a negative value on failure.
int ZoAudioRender::ChangeSpeed(const AVFrame *frame, int size, unsigned int outSize, int attempt)
{
    // Grows with attempt because the output for several frames fed during one AudioDecodeFrame
    // call can come out together.
    av_fast_malloc(&speedBuf, &speedBufSize, static_cast<size_t>(outSize) * static_cast<size_t>(attempt));
    if (!speedBuf) return AVERROR(ENOMEM);
    // SoundTouch takes float samples: the same count of samples, in floats.
    const unsigned int capacitySamples = speedBufSize / sizeof(int16_t);
    av_fast_malloc(&speedFloatBuf, &speedFloatBufSize, static_cast<size_t>(capacitySamples) * sizeof(float));
    if (!speedFloatBuf) return AVERROR(ENOMEM);

    const int channels = audioTgt.channels;
    const int inSamples = size / static_cast<int>(sizeof(int16_t));
    const auto *in = reinterpret_cast<const int16_t *>(audioBuf1);
    for (int i = 0; i < inSamples; i++) speedFloatBuf[i] = static_cast<float>(in[i]) / 32768.0f;

    const float s = static_cast<float>(speedPercent.load()) / 100.0f;
    unsigned int received = 0;
    try {
        // The rate changes speed and pitch together, and the inverse pitch undoes the second: at
        // 200 percent, rate 2.0 with pitch 0.5 plays twice as fast at the same pitch.
        soundTouch->setPitch(1.0 / s);
        soundTouch->setRate(s);
        soundTouch->setSampleRate(static_cast<unsigned int>(frame->sample_rate));
        soundTouch->setChannels(static_cast<unsigned int>(channels));
        // SoundTouch counts one sample for all channels together, so 2228 stereo values are 1114
        // samples. It copies them in, which frees speedFloatBuf to receive the output.
        soundTouch->putSamples(speedFloatBuf, static_cast<unsigned int>(inSamples / channels));

        const unsigned int capacityFrames = capacitySamples / static_cast<unsigned int>(channels);
        const unsigned int perCall = static_cast<unsigned int>(frame->sample_rate / channels);
        // Drains SoundTouch until it has nothing ready or the buffer is full; in the second case
        // the rest waits inside it for the next call.
        while (received < capacityFrames) {
            const unsigned int ask = std::min(perCall, capacityFrames - received);
            if (ask == 0) break;
            const unsigned int got =
                soundTouch->receiveSamples(speedFloatBuf + static_cast<size_t>(received) * channels, ask);
            if (got == 0) break;
            received += got;
        }
    } catch (const std::exception &) {
        // SoundTouch refuses some rates and channel counts by throwing; an
        // exception must not leave SDL's audio thread.
        return -1;
    }

    const unsigned int outSamples = received * static_cast<unsigned int>(channels);
    for (unsigned int i = 0; i < outSamples; i++) {
        // Processing can push a sample past full scale, and even 1.0 gives 32768, one more than
        // int16_t holds; without the clamp it would wrap into a loud click.
        const long v = lrintf(speedFloatBuf[i] * 32768.0f);
        speedBuf[i] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
    }
    const int totalBytes = static_cast<int>(outSamples * sizeof(int16_t));
    if (totalBytes > 0) audioBuf = reinterpret_cast<uint8_t *>(speedBuf);
    return totalBytes;
}

} // namespace movira
