#pragma once
// The player object behind every API handle: the handle is its address.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/movira_api.h"
#include "util/MessageFn.h"

struct AVFormatContext;
struct AVStream;
struct AVDictionary;
struct AVIOContext;
struct SDL_Thread;

namespace movira {

class ZoStreamReader;
class ZoAudioDecoder;
class ZoVideoDecoder;
class ZoAudioRender;
class ZoVideoDisplay;
class ZoGslb;
class ZoStatistic;
struct ZoPacketAccesses;
struct ST_ZO_STAT_FIXED;
struct ST_ZO_STAT_VARIBLES;

// Releases a component; defined where the component classes are complete.
struct ComponentDelete {
    void operator()(ZoStreamReader *p) const;
    void operator()(ZoAudioDecoder *p) const;
    void operator()(ZoVideoDecoder *p) const;
    void operator()(ZoAudioRender *p) const;
    void operator()(ZoVideoDisplay *p) const;
    void operator()(ZoGslb *p) const;
    void operator()(ZoStatistic *p) const;
};
template <typename T>
using Owned = std::unique_ptr<T, ComponentDelete>;
// make_unique for Owned.
template <typename T, typename... Args>
Owned<T> MakeOwned(Args &&...args)
{
    return Owned<T>(new T(std::forward<Args>(args)...));
}

struct MoviraStreamSlot {
    int index = -1;
    AVStream *stream = nullptr;
};

class Movira {
public:
    // A constructed player, or none when the process-wide set-up failed.
    static std::unique_ptr<Movira> Create(const std::string &logDir);
    explicit Movira(const std::string &logDir);
    ~Movira();
    Movira(const Movira &) = delete;
    Movira &operator=(const Movira &) = delete;

    // Parameters and the input.
    int InitParam(const ST_MVR_PARAM *param);
    bool IsVexaUrl() const;
    bool IsVodStream() const;
    bool ParseStreamInfo();
    static int DecodeInterruptCb(void *opaque);
    // Every opening FFmpeg makes for the input, its own and those of what it
    // names (HLS playlists, segments and keys): TLS peers are checked, and an
    // input probed as SDP may open only what an SDP names.
    static int IoOpenCb(AVFormatContext *s, AVIOContext **pb, const char *url, int flags, AVDictionary **options);
    // An input probed as SDP: its whitelist becomes what an SDP can name for receiving.
    static void LimitSdpProtocols(AVFormatContext *s, AVIOContext *pb, const char *url);
    // Tests trust their own authority's certificate file in place of the
    // system's store (empty: the store again). Not exported: nothing outside
    // the process's own code can change what is trusted.
    static void SetTlsTrustFileForTesting(const std::string &path);
    static void FFMpegLogCb(void *context, int level, const char *fmt, va_list args);

    // Preparation, the player thread and the teardown.
    int PrepareToPlay();
    static int PlayerThreadFunc(void *opaque);
    bool PrepareToPlayAsync();
    void ShutdownAsync();
    void CloseStreamComponent(int streamIndex);

    // Playback control.
    int Start();
    void Pause();
    void Resume();
    void Stop();
    void Shutdown();
    int SeekTo(int64_t seconds);
    // Sets the state and posts its message (ChangePlaybackState, then PostStateChange).
    void SetPlaybackState(int state);
    // A change of the state, numbered among the changes that changed it.
    struct StateChange {
        int state = 0;
        bool changed = false;
        uint64_t number = 0;
    };
    StateChange ChangePlaybackState(int state);
    // The change's message, unless a later change (another thread's) overtook
    // it: then that change's message tells the state, and the application's
    // last message never contradicts it. Without a lock held.
    void PostStateChange(const StateChange &change);
    int64_t GetCurrentPlaybackTime();
    void RepauseAfterStep(bool wasMuted);

    // Settings kept by the player and handed to the components.
    void SetPlaybackTimeout(int seconds);
    int SetDisplay(HWND wnd, const ST_MVR_RECT *rect);
    void SetVolume(float value);
    void SetMute(bool value);
    void RegisterGetAudioFrameCB(MVR_AUDIO_FRAME_CB cb);
    void RegisterGetVideoFrameCB(int format, MVR_VIDEO_FRAME_CB cb);
    void RegisterResourceReleaseCB(MVR_RESOURCE_RELEASE_CB cb);
    void SetSyncContentCB(MVR_SYNC_CONTENT_CB cb);
    int GetPlaybackState() const { return playbackState.load(); }
    int64_t GetDuration();
    int64_t GetPlayableDuration();
    ST_MVR_VIDEO_FRAME *GetSnapshot(int format);
    int64_t GetCurrentPlaybackRealTime();
    void RegisterSyncTimestampListener(int64_t intervalMs, MVR_SYNC_TIMESTAMP_LISTENER listener);
    uint64_t GetCurrentSyncTimestamp();

    // Messages.
    void RegisterMessageCB(MVR_MESSAGE_CB cb);
    void ZoMessageCb(const struct_MVR_MESSAGE &msg);
    void OutputFristFrameInfo();

    // Buffering detection and live catch-up.
    void AdjustPktQueue();
    static float GetVariance(const float (&values)[6]);
    // The buffer strategy catches up with a live input (drops or speeds up).
    bool CatchesUpLive() const;

    // The statistics reporter's fillers: false, with the record untouched, while stopping.
    bool GetStatFixed(ST_ZO_STAT_FIXED &record);
    bool GetStatVariables(ST_ZO_STAT_VARIBLES &record);
    // One sample with the given clock (milliseconds), read anew at every step.
    bool SampleStatVariables(ST_ZO_STAT_VARIBLES &record, const std::function<int64_t()> &now);

    // One buffer check, apart from the components: what it sees and what it may do.
    struct BufferCheckInput {
        int audioMs = 0;
        int videoMs = 0;
        bool hasAudio = false; // audioStream.index >= 0
        bool hasVideo = false; // videoStream.index >= 0
        bool hls = false;
        bool vexa = false;
        bool inputEnded = false; // the reader has read the input to its end
        int strategy = -1;
    };
    struct BufferCheckActions {
        std::function<void(int what)> post;
        std::function<void(int ms)> flush;        // marks the video decoder, then flushes the reader
        std::function<void(int percent)> setSpeed; // on the presenter that leads the clock
    };
    void RunBufferCheck(const BufferCheckInput &in, const BufferCheckActions &act);

    // The option dictionary of an opening; the caller frees it.
    static AVDictionary *BuildOpenOptions(const std::string &url, int timeoutSec);
    // Volume 0..128 from the application's float.
    static int VolumeFromFloat(float value);

    bool IsConstructed() const { return constructed; }
    MVR_HANDLE Handle() { return static_cast<MVR_HANDLE>(this); }

    // The player's state; the components and the tests reach it by these names.
    std::atomic<std::shared_ptr<AVFormatContext>> formatContext;
    Owned<ZoStreamReader> reader;
    Owned<ZoAudioDecoder> audioDecoder;
    Owned<ZoVideoDecoder> videoDecoder;
    Owned<ZoAudioRender> audioRender;
    Owned<ZoVideoDisplay> videoDisplay;
    Owned<ZoGslb> gslb;
    Owned<ZoStatistic> statistic;
    struct PlayerThreadJoin {
        void operator()(SDL_Thread *thread) const;
    };
    std::unique_ptr<SDL_Thread, PlayerThreadJoin> playerThread;
    std::shared_ptr<ZoPacketAccesses> packetAccesses;
    MoviraStreamSlot videoStream;
    MoviraStreamSlot audioStream;
    std::string url;
    std::string cdnType;
    std::atomic<int> bufferStrategy{-1};
    std::atomic<int> playbackState{MVR_PLAYBACK_STATE_STOPPED};
    // The changes of playbackState so far; both written under stateLock.
    std::atomic<uint64_t> stateChanges{0};
    std::atomic<int> playbackTimeoutSec{30};
    // The application gave a playback time-out of its own (Mvr_SetPlaybackTimeout).
    std::atomic<bool> playbackTimeoutSet{false};
    bool constructed = false;
    std::atomic<bool> isLiveDomain{false};
    std::atomic<bool> isVodDomain{false};
    std::atomic<bool> abortRequest{false};
    std::atomic<bool> running{false};
    std::atomic<bool> prepared{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> mute{false};
    std::atomic<bool> completedPosted{false};
    std::atomic<bool> buffering{false};
    std::atomic<int> volume{128};
    std::atomic<int64_t> prepareCallMs{0};
    std::atomic<int64_t> prepareStartMs{0};
    std::atomic<int64_t> gslbStartMs{0};
    std::atomic<int64_t> parseStartMs{0};
    std::atomic<int64_t> parseEndMs{0};
    std::atomic<int64_t> preparedMs{0};
    std::atomic<int64_t> firstPacketMs{0};
    std::atomic<int64_t> firstFrameMs{0};
    std::atomic<HWND> window{nullptr};
    ST_MVR_RECT displayRect{0, 0, 0, 0};
    int sampleCount = 0;
    int emptyChecks = 0;
    std::atomic<int> speedPercent{100};
    float samples[6] = {0, 0, 0, 0, 0, 0};
    std::atomic<MVR_MESSAGE_CB> messageCb{nullptr};
    std::atomic<MVR_AUDIO_FRAME_CB> audioFrameCb{nullptr};
    std::atomic<int> videoFrameFormat{0};
    std::atomic<MVR_VIDEO_FRAME_CB> videoFrameCb{nullptr};
    std::atomic<MVR_RESOURCE_RELEASE_CB> releaseCb{nullptr};
    // Bound once to ZoMessageCb: the bookkeeping of messages runs whether or not
    // the application listens; only the delivery depends on messageCb.
    movira::MessageFn messageFn;
    std::atomic<MVR_SYNC_CONTENT_CB> syncContentCb{nullptr};

    // Places where another thread's call may come in, widened by whoever sets
    // them (null, and so never called, unless set): Start between its test for
    // a stop during the preparation and its clear of an earlier stop; the
    // position getter between taking the clocks and reading them; and the one
    // below.
    inline static std::atomic<void (*)(Movira &)> startPastStopTest{nullptr};
    inline static std::atomic<void (*)(Movira &)> positionClocksTaken{nullptr};
    // Start past its last test for a stop, before it starts the components; the
    // preparation past its test for a stop, before it makes the components.
    inline static std::atomic<void (*)(Movira &)> startPastPreparedTest{nullptr};
    inline static std::atomic<void (*)(Movira &)> preparationPastAbortTest{nullptr};
    // An API call has reached the player, before its operation: a place where
    // that operation may fail (null, and so never called, unless set).
    inline static std::atomic<void (*)(Movira &)> apiCallReached{nullptr};
    // A change of the playback state made, before its message is posted.
    inline static std::atomic<void (*)(Movira &)> stateChangedBeforePost{nullptr};
    // API calls inside a component's operation now, which the teardown waits for.
    int ComponentUsers();

private:
    void Post(int what, int arg1 = 0, int arg2 = 0) const;
    bool PreparationInProgress() const { return running.load() && !prepared.load(); }
    void HandSettingsToComponents();
    bool EndOfInput();
    // Places of the scheduling client and the statistics reporter.
    void ScheduleUrl();
    void CreateStatistic();
    void StartStatistic();
    void StopStatistic();
    void ResumeKeepingStep();
    // The read thread and the presenters paused or running, as the player is.
    void PauseComponents(bool value);
    // Takes back a step that still waits for its frame; false when none did.
    bool DisarmStep(bool &wasMuted);
    void CancelPendingStep();
    void RaiseStepAfterSeek();
    // The read thread could not carry out a seek.
    void SeekFailed();
    int64_t NowMs() const;

    // Playback started by Start and not stopped since (Start's skip test; only
    // such a playback can reach the end of its input).
    std::atomic<bool> started{false};
    // The interrupt callback's view of the reader, published before the reader
    // starts and cleared before it is destroyed.
    std::atomic<ZoStreamReader *> interruptReader{nullptr};
    // The end of the opening and probing under way (µs, av_gettime_relative),
    // 0 when none; and whether it has been reached.
    std::atomic<int64_t> openDeadlineUs{0};
    std::atomic<bool> openTimedOut{false};
    // Guards prepared's changes, the users below, displayRect and the setting
    // versions. Only ever held for a few plain reads and writes: nothing is
    // called under it, since a component's operation may wait for one of the
    // application's callbacks (the audio device's lock is held around its
    // callback), which may call in again.
    std::mutex componentLock;
    // A start's starting of the components and a stop's stopping of them, so
    // that a stop from another thread just after the start's wait (which the
    // stop cancels) ends with everything stopped. Neither calls the
    // application while holding it; a stop waits at most for the start's
    // own steps.
    std::recursive_mutex startStopLock;
    // A change of the state and its number as one step; nothing else under it.
    std::mutex stateLock;
    // API calls inside a component's operation; the teardown waits for none.
    int componentUsers = 0;
    std::condition_variable componentsIdle;
    // Counted changes of the settings handed to the components, so that a
    // hand-over that raced a change is made again.
    struct SettingVersions {
        uint64_t display = 0;
        uint64_t sound = 0; // volume and mute
        uint64_t audioFrame = 0;
        uint64_t videoFrame = 0;
        uint64_t syncContent = 0;
        bool operator==(const SettingVersions &) const = default;
    };
    SettingVersions settingVersions;
    // An API thread's use of the components, from a prepared player: they stay
    // until it ends. Empty when the player is not prepared.
    class ComponentUse {
    public:
        explicit ComponentUse(Movira &player);
        ~ComponentUse();
        ComponentUse(const ComponentUse &) = delete;
        ComponentUse &operator=(const ComponentUse &) = delete;
        explicit operator bool() const { return active_; }

    private:
        Movira &player_;
        bool active_ = false;
    };
    // Runs hand (which hands one setting on to a component) while the player is
    // prepared, again whenever the setting's version moved meanwhile: of two
    // threads changing it at once, the last change is what the component keeps.
    template <typename Hand>
    void HandOn(uint64_t SettingVersions::*version, Hand &&hand);
    // The window and rectangle as they stand, to the video display.
    void HandWindowToDisplay();
    // A seek made while paused that still waits for its frame: the number of
    // its arming (counted in stepArmings), 0 when none waits.
    std::atomic<uint64_t> pendingStep{0};
    std::atomic<uint64_t> stepArmings{0};
    std::atomic<bool> stepWasMuted{false};
    std::atomic<bool> stepAwaitingSeek{false};
};

} // namespace movira
