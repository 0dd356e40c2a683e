#pragma once
// The presenter of the video stream: draws decoded frames with an SDL renderer
// into the application's window, driven by the timer of a hidden window that
// belongs to the thread that starts it (the Mvr_Start thread, which pumps).
// Every tick runs the refresh, which picks the frame that is due, follows the
// master (audio) clock or the playback speed, and draws.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/movira_api.h"
#include "decoder/ZoFrame.h"
#include "decoder/ZoFrameAccesses.h"
#include "presenter/ZoClock.h"
#include "presenter/ZoPresenter.h"
#include "reader/ZoSerial.h"
#include "util/ZoTimer.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SwsContext;

namespace movira {

class ZoFrameColour;
struct ZoVideoDisplayTestAccess;

// Threads. The display's SDL objects (window, renderer, texture) and SDL's
// event queue are touched only by the display's own thread: the thread that
// started it (StartPresent) and pumps its timer, or, for a display never
// started, the thread that refreshes it. SDL's video state is one per process
// (one X connection, one event queue, process-wide hints and modes), so the
// SDL calls themselves are made under SdlVideoLock, held for those calls only
// and never while the application is called.
//
// Every request from another thread (a new window or rectangle, a stop, a
// paused step) is recorded under the display's lock and carried out by the
// display's thread at its next tick, or at once when that thread itself asks.
// No request waits for the display's thread: it may never pump again. What
// that thread never carried out goes to it as a posted task when the display
// ends or another thread starts it; a task that never runs still lets go of
// the objects when the thread ends.
class ZoVideoDisplay : public ZoPresenter {
public:
    // masterClock is the audio render's clock, or empty without audio;
    // maxFrameDuration the largest credible gap between two frames' stamps.
    ZoVideoDisplay(std::shared_ptr<ZoSerial> serial, std::shared_ptr<ZoClock> masterClock,
                   std::shared_ptr<ZoFrameAccesses> frameAccesses, double maxFrameDuration);
    ~ZoVideoDisplay() override;
    ZoVideoDisplay(const ZoVideoDisplay &) = delete;
    ZoVideoDisplay &operator=(const ZoVideoDisplay &) = delete;

    // --- Requests, from any thread ---------------------------------------

    // The same window only moves the drawing rectangle; another window closes
    // the video and opens it on the new one (a window that the X server does
    // not know is refused and nothing is drawn). Carried out at once on the
    // display's thread, else at its next tick or start.
    void SetDisplay(HWND newWindow, ST_MVR_RECT rect);
    // Makes the hidden timer window on the calling thread and arms its timer:
    // the calling thread becomes the display's thread, and the window last
    // asked for is opened on it.
    bool StartPresent() override;
    // Ends the refresh at once. On the display's thread it also kills the
    // timer, destroys the hidden window, releases the SDL objects and forgets
    // the window; from another thread those steps are left to the display's
    // thread, and the call does not wait for it.
    void StopPresent() override;
    // A step made while paused: armed with the hook to run once after the
    // stepped frame (without the display's lock), raised once its frame may
    // come. A raise or a cancel of another arming than the current one does
    // nothing; cancelling drops the step and its hook.
    void ArmStep(uint64_t arming, std::function<void()> afterStep);
    void RaiseStep(uint64_t arming);
    void CancelStep();
    // Draws the frame on screen again at the next refresh, also while paused.
    void RedrawAtNextRefresh();

    // The callbacks and the player handle they receive, replaced under the lock.
    void SetVideoFrameCallback(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb);
    void SetSyncContentCallback(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb);
    // (Re)starts the sync-timestamp listener with a period of intervalMs (at
    // least 20 ms), or stops it without a listener. Once it returns, an
    // earlier listener is never called again. Not from inside the listener:
    // refused there (false), since its own timer cannot stop itself.
    bool RegisterRealTimeListener(MVR_HANDLE handle, int64_t intervalMs, MVR_SYNC_TIMESTAMP_LISTENER listener);
    // The frame on screen converted to BGR24 (0) or BGRA (1); the record and its
    // buffer stay valid until the next snapshot or the display's end.
    ST_MVR_VIDEO_FRAME *GetSnapshot(int format);

    // What the API and the statistics read: the whole-second stamp and the
    // sync timestamp of the frame drawn last, and its size.
    int64_t RealTime() const { return realTime.load(); }
    uint64_t SyncTimestamp() const { return syncTimestamp.load(); }
    int32_t LastWidth() const { return lastWidth.load(); }
    int32_t LastHeight() const { return lastHeight.load(); }
    // Closes the statistics window at nowMs and opens the next: the frames
    // drawn in it, and when it had opened (0 before the first sample).
    struct ShownFrames {
        int32_t count = 0;
        int64_t sinceMs = 0;
    };
    ShownFrames TakeShownFrames(int64_t nowMs);

    // --- The display's thread ----------------------------------------------

    // The hidden window's timer procedure and window procedure.
    static void TimerProc(HWND timerWnd, unsigned int message, uintptr_t id, uint32_t time);
    static intptr_t TimerWndProc(HWND timerWnd, unsigned int message, uintptr_t wParam, intptr_t lParam);

    // What a refresh has for the application, handed to it once the display
    // lock is released, in this order: the paused step's hook, the size
    // message, the frame callback's record, the sync contents, the first-frame
    // message. The record's buffer is the display's own, written only by the
    // refresh on the window thread.
    struct CallOuts {
        std::function<void()> afterStep;
        bool sizeChanged = false;
        int32_t width = 0;
        int32_t height = 0;
        bool frameDue = false;       // a new frame for the frame callback
        bool frameConverted = false; // else the callback gets no record
        ST_MVR_VIDEO_FRAME record{0, 0, nullptr, 0};
        std::vector<std::string> syncContents;
        bool renderingStart = false;
    };

    // Decides which frame is due, and draws; lowers remaining (seconds) to the
    // time until the next frame is due. Takes the display lock for the work
    // and calls the application after releasing it.
    void VideoRefresh(double &remaining);
    void VideoImageDisplay(const std::shared_ptr<ZoFrame> &frame);
    // True when the type-5 content (id, timestamp) was delivered in this
    // batch already; otherwise records it (at most kMaxSyncKeys keys).
    bool IsDuplicateSyncContent(const std::string &id, int64_t timestamp);
    // The sync content of a drawn frame for the application: raw texts one by
    // one, then the type-5 contents not delivered yet as one JSON array.
    // Window thread, under the display lock, on every draw.
    void CollectSyncContent(const std::shared_ptr<ZoFrame> &frame, std::vector<std::string> &contents);
    // CollectSyncContent, then the contents to the sync-content callback.
    void DispatchSyncContent(const std::shared_ptr<ZoFrame> &frame);
    // The listener timer's callback: the listener with the sync timestamp of
    // the frame drawn last; 0 keeps the period.
    static int RealTimeListenerThunk(void *display);

    static constexpr size_t kMaxSyncKeys = 100;
    static constexpr uint32_t kMinListenerPeriodMs = 20;

    // Duration of the pair (a, b) as the refresh counts it: b's stamp minus a's,
    // or a's own duration when that gap is not credible; 0 across serials.
    static double FrameDuration(const ZoFrame *a, const ZoFrame *b, double maxFrameDuration);
    // The delay to wait before the next frame when following a master clock:
    // diff is the video clock minus the master clock (NaN when either reads none).
    static double SyncDelay(double delay, double diff, double maxFrameDuration);
    // Where a picture of the given width-to-height ratio goes in area: as high
    // as the area, or as wide where that is too wide, both even, centred with
    // black bars; never less than 1 x 1, and inside the range of int whatever
    // the area.
    static ST_MVR_RECT PictureRect(const ST_MVR_RECT &area, double aspect);
    // Whether a GL driver's renderer name (GL_RENDERER) names one that
    // rasterises on the CPU (Mesa's llvmpipe, softpipe, swrast).
    static bool IsSoftwareRasteriser(const char *glRenderer);
    // The check that VideoOpen makes of the GL driver; tests replace it.
    static inline bool (*isSoftwareRasteriser)(const char *glRenderer) = IsSoftwareRasteriser;

    static constexpr uint32_t kFirstTimerId = 0x15A3746E;
    static constexpr double kSyncThresholdMin = 0.04;
    static constexpr double kSyncThresholdMax = 0.1;
    static constexpr double kFrameDuplicationThreshold = 0.1;
    static constexpr double kFrameTimerLagLimit = 0.1;
    // Refreshes in a row inside one timer call when less than 1 ms remains.
    static constexpr int kImmediateRepeats = 3;

private:
    friend struct ZoVideoDisplayTestAccess;

    // The SDL objects of an open video and the hidden timer window, as one
    // thread made them. Released on that thread only (its destructor too),
    // under SdlVideoLock; SDL's own quit has released them already when the
    // video subsystem was quit since they were made.
    struct ThreadObjects {
        ThreadObjects() = default;
        ~ThreadObjects();
        ThreadObjects(const ThreadObjects &) = delete;
        ThreadObjects &operator=(const ThreadObjects &) = delete;
        // Destroys the SDL objects (logging "Video close OK" when there was
        // a video to close), then, with killTimer, the timer and its window.
        void CloseVideo();
        void DestroyTimerWindow(uint32_t timerId);
        bool Empty() const { return !sdlWindow && !renderer && !texture && !timerWindow; }

        SDL_Window *sdlWindow = nullptr;
        SDL_Renderer *renderer = nullptr;
        SDL_Texture *texture = nullptr;
        uint64_t videoGeneration = 0;
        // The window as SDL's X connection draws into it, watched for its
        // errors and its size while the video is open.
        void *watchedDisplay = nullptr;
        HWND watchedWindow = nullptr;
        // SDL's id of sdlWindow.
        uint32_t sdlWindowId = 0;
        HWND timerWindow = nullptr;
        uint32_t timerIdOfWindow = 0;
    };

    bool OnDisplayThread() const;
    // The calling thread may make and release the SDL objects: it is the
    // display's, or the display has no thread yet.
    bool ObjectsAreThisThreads() const;
    // Under displayMutex, on the display's thread: the stop left by another
    // thread, then the window last asked for.
    void CarryOutRequests();
    void ApplyWindow(HWND newWindow, ST_MVR_RECT rect);
    // The stop's thread-bound steps, on the display's thread.
    void StopSteps();
    // What the display's thread holds goes to it as a posted task (or is
    // released here when this is that thread).
    void HandBackObjects();
    void VideoOpen();
    void VideoClose();

    // The refresh and the draw proper, under displayMutex: what must go to
    // the application is added to out.
    void Refresh(double &remaining, CallOuts &out);
    void Draw(const std::shared_ptr<ZoFrame> &frame, CallOuts &out);
    // By the timer procedure, under displayMutex, before the refresh: a
    // window that the X server no longer knows is let go (nothing is drawn
    // into it), and a window resized or mapped again gets the picture drawn
    // again.
    void FollowWindow();
    // Releases lock (held once, on displayMutex), hands out to the
    // application, and takes the lock again.
    void CallOut(std::unique_lock<std::recursive_mutex> &lock, CallOuts &out);
    void Deliver(CallOuts &out);
    int realloc_texture(uint32_t format, int width, int height);
    // By the frame's colour as the texture was chosen for it: YUV planes for
    // SDL to convert, else RGB.
    int upload_texture(SDL_Texture *tex, const ZoFrame &frame, const ZoFrameColour &colour, SwsContext *&context);

    // Statistics window, shared with the player's sampler: the size of the frame
    // drawn last, and the frames drawn since lastStatSampleMs (0 = closed).
    std::atomic<int32_t> lastWidth{0};
    std::atomic<int32_t> lastHeight{0};
    std::atomic<int32_t> shownFrames{0};
    std::atomic<int64_t> lastStatSampleMs{0};
    // Since the last start, under displayMutex: new frames drawn into the
    // window and frames dropped as late; the stop logs both.
    int framesDrawn = 0;
    int framesDroppedLate = 0;

    // Held for the refresh, requests, starts, stops and snapshots; never
    // while the application is called (see CallOuts). Recursive: the display's
    // own operations nest (a stop or a window change closes the video).
    std::recursive_mutex displayMutex;
    // Call-outs in progress on the window thread: the display's end waits for
    // them, and a timer procedure that comes meanwhile (the application
    // pumping inside a callback) does nothing. Under displayMutex.
    int callsOut = 0;
    std::condition_variable_any callsOutDone;

    // The display's thread, and what it made (under displayMutex; the
    // objects are used on that thread only).
    std::thread::id displayThread;
    ThreadObjects objects;
    SwsContext *imgConvertCtx = nullptr;
    // The window drawn into and its rectangle, on the display's thread.
    HWND window = nullptr;
    ST_MVR_RECT displayRect{0, 0, 0, 0};
    // Requests for the display's thread, under displayMutex: the window and
    // rectangle last asked for, and a stop whose steps are left to it.
    bool windowRequested = false;
    HWND requestedWindow = nullptr;
    ST_MVR_RECT requestedRect{0, 0, 0, 0};
    bool stopRequested = false;

    std::atomic<bool> forceRefresh{true};
    double maxFrameDuration = 0;
    double frameTimer = 0;
    uint32_t timerId = 0;
    // The paused step, under displayMutex: its arming, whether it is raised,
    // and the hook that the refresh showing its frame takes and calls without
    // the lock.
    uint64_t stepArming = 0;
    bool step = false;
    std::function<void()> afterStepFn;
    std::atomic<int64_t> realTime{0};
    std::atomic<uint64_t> syncTimestamp{0};
    std::atomic<MVR_HANDLE> callbackHandle{nullptr};
    std::atomic<int32_t> videoFrameFormat{0};
    std::atomic<MVR_VIDEO_FRAME_CB> videoFrameCb{nullptr};
    std::atomic<MVR_SYNC_CONTENT_CB> syncContentCb{nullptr};
    std::atomic<MVR_SYNC_TIMESTAMP_LISTENER> realTimeListenerCb{nullptr};
    SwsContext *frameCbSws = nullptr;
    uint8_t *frameCbBuffer = nullptr; // C heap
    int32_t frameCbBufferSize = 0;
    SwsContext *snapshotSws = nullptr;
    ST_MVR_VIDEO_FRAME snapshot{0, 0, nullptr, 0}; // data is the C-heap snapshot buffer
    std::set<std::string> seenSyncKeys; // window thread only
    std::string lastSyncBatchId;        // window thread only
    unsigned long seenWindowErrors = 0;
    // How often the window had been shown or resized when the picture was
    // last drawn again for it.
    uint32_t seenRedraws = 0;
    // Whether the texture holds the frame on screen: it does not after the
    // video was opened again, when that frame counts as uploaded already.
    bool textureCurrent = false;
    // SDL's YUV conversion mode the texture was made in; -1 for RGB.
    int textureYuvMode = -1;

    // The refresh's monotonic clock in seconds; tests replace it.
    std::function<double()> monotonicNow;

    // Last, so that it stops before the members its callback reads go.
    ZoTimer listenerTimer;
};

// Grows a C-heap buffer to at least needed bytes (zero-filled when new);
// whether a buffer exists afterwards.
bool EnsureBuffer(uint8_t *&buffer, int32_t &capacity, int32_t needed);

// Copies or converts a frame into dst in the packed layout of target
// (AV_PIX_FMT_YUV420P as packed I420, AV_PIX_FMT_BGR24 or AV_PIX_FMT_BGRA);
// the conversion context is kept in context across calls.
bool convert_frame_format(SwsContext *&context, const AVFrame *frame, int target, uint8_t *dst);

} // namespace movira
