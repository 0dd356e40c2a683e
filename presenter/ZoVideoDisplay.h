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

class ZoVideoDisplay : public ZoPresenter {
public:
    // masterClock is the audio render's clock, or empty without audio;
    // maxFrameDuration the largest credible gap between two frames' stamps.
    ZoVideoDisplay(std::shared_ptr<ZoSerial> serial, std::shared_ptr<ZoClock> masterClock,
                   std::shared_ptr<ZoFrameAccesses> frameAccesses, double maxFrameDuration);
    ~ZoVideoDisplay() override;
    ZoVideoDisplay(const ZoVideoDisplay &) = delete;
    ZoVideoDisplay &operator=(const ZoVideoDisplay &) = delete;

    // The same window only moves the drawing rectangle; another window closes
    // the video and opens it on the new one (a window that the X server does
    // not know is refused and nothing is drawn).
    void SetDisplay(HWND newWindow, ST_MVR_RECT rect);
    void VideoClose();
    // Makes the hidden timer window on the calling thread and arms its timer.
    bool StartPresent() override;
    // On the thread that started: kills the timer, destroys the hidden window,
    // releases the SDL objects and forgets the window.
    void StopPresent() override;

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
    // The frame on screen converted to BGR24 (0) or BGRA (1); the record and its
    // buffer stay valid until the next snapshot or the display's end.
    ST_MVR_VIDEO_FRAME *GetSnapshot(int format);

    // The callbacks and the player handle they receive, replaced under the lock.
    void SetVideoFrameCallback(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb);
    void SetSyncContentCallback(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb);
    // (Re)starts the sync-timestamp listener with a period of intervalMs (at
    // least 20 ms), or stops it without a listener. Once it returns, an
    // earlier listener is never called again. Not from inside the listener:
    // refused there (false), since its own timer cannot stop itself.
    bool RegisterRealTimeListener(MVR_HANDLE handle, int64_t intervalMs, MVR_SYNC_TIMESTAMP_LISTENER listener);
    // The listener timer's callback: the listener with the sync timestamp of
    // the frame drawn last; 0 keeps the period.
    static int RealTimeListenerThunk(void *display);
    // True when the type-5 content (id, timestamp) was delivered in this
    // batch already; otherwise records it (at most kMaxSyncKeys keys).
    bool IsDuplicateSyncContent(const std::string &id, int64_t timestamp);
    // The sync content of a drawn frame for the application: raw texts one by
    // one, then the type-5 contents not delivered yet as one JSON array.
    // Window thread, under the display lock, on every draw.
    void CollectSyncContent(const std::shared_ptr<ZoFrame> &frame, std::vector<std::string> &contents);
    // CollectSyncContent, then the contents to the sync-content callback.
    void DispatchSyncContent(const std::shared_ptr<ZoFrame> &frame);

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

    // Statistics window, shared with the player's sampler: the size of the frame
    // drawn last, and the frames drawn since lastStatSampleMs (0 = closed),
    // which the sampler takes with an exchange to 0.
    std::atomic<int32_t> lastWidth{0};
    std::atomic<int32_t> lastHeight{0};
    std::atomic<int32_t> shownFrames{0};
    std::atomic<int64_t> lastStatSampleMs{0};
    // Since the last start, under displayMutex: new frames drawn into the
    // window and frames dropped as late; StopPresent logs both.
    int framesDrawn = 0;
    int framesDroppedLate = 0;

    // Held for the refresh, window changes, starts, stops and snapshots; never
    // while the application is called (see CallOuts). Recursive: the display's
    // own operations nest (a stop or a window change closes the video).
    std::recursive_mutex displayMutex;
    // Call-outs in progress on the window thread: the display's end waits for
    // them, and a timer procedure that comes meanwhile (the application
    // pumping inside a callback) does nothing. Under displayMutex.
    int callsOut = 0;
    std::condition_variable_any callsOutDone;

    SDL_Window *sdlWindow = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *texture = nullptr;
    SwsContext *imgConvertCtx = nullptr;
    std::atomic<bool> forceRefresh{true};
    double maxFrameDuration = 0;
    double frameTimer = 0;
    HWND window = nullptr;
    ST_MVR_RECT displayRect{0, 0, 0, 0};
    uint32_t timerId = 0;
    HWND timerWindow = nullptr;
    std::atomic<bool> step{false};
    // Installed under displayMutex before step is raised; the refresh that
    // shows the step's frame takes it and calls it without the lock.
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
    // The window as SDL's X connection draws into it, watched for its errors
    // and its size while the video is open.
    void *watchedDisplay = nullptr;
    HWND watchedWindow = nullptr;
    unsigned long seenWindowErrors = 0;
    // SDL's id of sdlWindow, and how often the window had been shown or
    // resized when the picture was last drawn again for it.
    uint32_t sdlWindowId = 0;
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

private:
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
    void VideoOpen();
    void StopPresentSteps();
    int realloc_texture(uint32_t format, int width, int height);
    int upload_texture(SDL_Texture *tex, const ZoFrame &frame, SwsContext *&context);
};

// Grows a C-heap buffer to at least needed bytes (zero-filled when new);
// whether a buffer exists afterwards.
bool EnsureBuffer(uint8_t *&buffer, int32_t &capacity, int32_t needed);

// Copies or converts a frame into dst in the packed layout of target
// (AV_PIX_FMT_YUV420P as packed I420, AV_PIX_FMT_BGR24 or AV_PIX_FMT_BGRA);
// the conversion context is kept in context across calls.
bool convert_frame_format(SwsContext *&context, const AVFrame *frame, int target, uint8_t *dst);

} // namespace movira
