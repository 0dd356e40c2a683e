#pragma once
// The presenter of the audio stream. It opens an SDL audio device for the
// decoded audio's rate and channel count (with fall-backs) and, on SDL's audio
// thread, pulls decoded frames, converts them to signed 16-bit interleaved,
// optionally changes their speed without changing their pitch, applies mute and
// volume, hands a copy of every block to the application and keeps the audio
// clock, the player's master clock whenever there is audio.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <SDL2/SDL_audio.h>

#include "api/movira_api.h"
#include "decoder/ZoFrame.h"
#include "decoder/ZoFrameAccesses.h"
#include "presenter/ZoPresenter.h"
#include "reader/ZoSerial.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;
namespace soundtouch {
class SoundTouch;
}

namespace movira {

// An audio format. The layout owns what AVChannelLayout may allocate.
struct AudioParams {
    AudioParams();
    AudioParams(const AudioParams &other);
    AudioParams &operator=(const AudioParams &other);
    ~AudioParams();

    int32_t freq = 0;
    int32_t channels = 0;
    AVChannelLayout channel_layout; // zeroed: none yet
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int32_t frame_size = 0;    // bytes of one sample of all channels
    int32_t bytes_per_sec = 0;
};

// The two SDL calls that open a device, replaceable so that the fall-back order
// can be watched without real devices. An empty member means SDL's own call.
struct AudioDeviceOpener {
    std::function<int(SDL_AudioSpec *wanted, SDL_AudioSpec *obtained)> openLegacy;
    std::function<SDL_AudioDeviceID(const SDL_AudioSpec *wanted, SDL_AudioSpec *obtained, int allowedChanges)>
        openDevice;
};

class ZoAudioRender final : public ZoPresenter {
public:
    // The wanted format is the audio decoder's (each 0 without a codec context).
    ZoAudioRender(std::shared_ptr<ZoSerial> serial, std::shared_ptr<ZoFrameAccesses> frameAccesses,
                  uint64_t wantedChannelLayout, int wantedChannels, int wantedSampleRate,
                  AudioDeviceOpener opener = {});
    // Pauses or closes the device (waiting for a callback in progress) before
    // anything is freed.
    ~ZoAudioRender() override;
    ZoAudioRender(const ZoAudioRender &) = delete;
    ZoAudioRender &operator=(const ZoAudioRender &) = delete;

    bool StartPresent() override;
    void StopPresent() override;

    // Device buffer size in bytes, or -1.
    int AudioOpen(uint64_t wantedChannelLayout, int wantedChannels, int wantedSampleRate);
    static void AudioCallback(void *userData, Uint8 *stream, int len);
    // Bytes made ready in audioBuf, or negative when no audio is available;
    // lastFrame is left holding the last frame taken.
    int AudioDecodeFrame(std::shared_ptr<ZoFrame> &lastFrame);

    // Replaced under the device lock, so that a callback never sees the handle
    // of one registration with the function of another.
    void SetAudioFrameCallback(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb);

    // The sound's mute. The application's mute and a paused seek's silent
    // step are one atomic state with the step's unmute that waits for the
    // device's next callback, so that the last call wins: an application's
    // mute landing while a callback carries out that unmute stays.
    //
    // The application's choice; it also ends a step's silence and drops its
    // pending unmute.
    void SetMute(bool mute);
    // Silences the sound for a step. True when the application had muted it
    // already (the step's unmute then has nothing to undo). An unmute of an
    // earlier step still waiting for the next callback counts as done.
    bool MuteForStep();
    // Ends the step's silence when the next device callback begins: a
    // callback already running keeps the sound off to its end, without
    // anyone waiting for the audio thread. Nothing when the application has
    // set the mute since the step began.
    void UnmuteAfterStepAtNextCallback();
    // Ends the step's silence at once (the step was taken back).
    void UnmuteAfterStep();
    // The sound is off now (the application's mute or a step's silence).
    bool Muted() const;

    // Called by the callback after it found a pending unmute and before it
    // carries it out: tests hold that window open with it.
    inline static std::atomic<void (*)(ZoAudioRender &)> pendingUnmuteSeen{nullptr};

    // For a live input that is caught up with: audio that piled up while the
    // sound device was slow to start is skipped when it starts, so that the
    // sound begins where it would have been had the device started at once
    // instead of keeping the device's delay for the whole playback (the video
    // follows the sound). Otherwise every sample is played.
    void SkipAudioOfALateStart(bool skip);

    // Number of live renders in the process.
    static int RenderCount();

    static constexpr int kMinBufferSamples = 512;
    static constexpr int kMaxCallbacksPerSecond = 30;
    static constexpr int kSilenceBlockBytes = 512;
    // A late start's skip ends when the queue has stayed empty this long.
    static constexpr int64_t kLateStartSkipWaitUs = 5000;

    SDL_AudioDeviceID deviceId = 0;
    AudioParams audioSrc;
    AudioParams audioTgt;
    SwrContext *swrCtx = nullptr;
    int32_t hwBufSize = 0;
    int64_t callbackTimeUs = 0;
    uint8_t *audioBuf = nullptr;
    uint32_t audioBufSize = 0;
    int32_t audioBufIndex = 0;
    uint8_t *audioBuf1 = nullptr;
    unsigned int audioBuf1Size = 0;
    std::atomic<int32_t> volume{SDL_MIX_MAXVOLUME};
    std::atomic<MVR_HANDLE> audioFrameCbHandle{nullptr};
    std::atomic<MVR_AUDIO_FRAME_CB> audioFrameCb{nullptr};
    std::unique_ptr<soundtouch::SoundTouch> soundTouch;
    int16_t *speedBuf = nullptr;
    unsigned int speedBufSize = 0;
    // SoundTouch works on float samples here: the speed path converts through this.
    float *speedFloatBuf = nullptr;
    unsigned int speedFloatBufSize = 0;

private:
    // Bits of muteState_.
    static constexpr uint8_t kMutedByApplication = 1;
    static constexpr uint8_t kSilentForStep = 2;
    static constexpr uint8_t kUnmuteAtNextCallback = 4;

    // Carries out a step's pending unmute; on the audio thread at the start
    // of every callback.
    void TakePendingUnmute();
    // On the audio thread: the first callback after a start measures how late
    // the device began; frames are then skipped while they are queued already.
    void MeasureLateStart();
    // True when the frame taken is skipped as audio of a late start.
    bool SkipForLateStart(const AVFrame *frame);
    void EndLateStartSkip();

    std::atomic<uint8_t> muteState_{0};

    std::atomic<bool> skipLateStart_{false};
    std::atomic<int64_t> startedAtUs_{0};
    std::atomic<bool> firstCallbackPending_{false};
    // Audio thread only: what is left to skip, what was, and how late the device was.
    int64_t lateStartSkipUs_ = 0;
    int64_t lateStartSkippedUs_ = 0;
    int64_t lateStartUs_ = 0;
    // Since when the queue has been empty during the skip (0: it was not).
    int64_t skipQueueEmptySinceUs_ = 0;

    // The opened device id (1 for the legacy device), or 0 when the open failed.
    SDL_AudioDeviceID OpenDevice(SDL_AudioSpec *wanted, SDL_AudioSpec *obtained, bool legacy);
    int ChangeSpeed(const AVFrame *frame, int size, unsigned int outSize, int attempt);

    AudioDeviceOpener opener_;
};

} // namespace movira
