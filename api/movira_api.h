/* Movira: the public interface of libMovira.so. Plain C; includes nothing of
 * FFmpeg or SDL. Every function but Mvr_GetSDKVersion and Mvr_Create takes the
 * player handle first; callbacks receive the player's own handle first.
 * Link with libMovira and libMoviraPlatform (pkg-config movira; CMake
 * find_package(Movira), target Movira::Movira).
 *
 * Results: functions that return int give 0 for success and 1 for failure,
 * unless their comment names a value; a null handle gives the failure result.
 *
 * Order of calls, for one player:
 *   Mvr_Create
 *   Mvr_RegisterMessageCB first, so that no message is lost; the other
 *     registrations and settings (volume, mute, frame callbacks, time-out)
 *     whenever suits, also before the preparation, except the sync-timestamp
 *     listener: it lives on the video, which the preparation makes, so one
 *     registered before MVR_MSG_PREPARED is dropped, not kept
 *   Mvr_InitParam (the URL), Mvr_SetDisplay (the window)
 *   Mvr_PrepareToPlay: returns at once; MVR_MSG_PREPARED or MVR_MSG_ERROR follows
 *   Mvr_Start: waits for the preparation, then plays
 *   Mvr_Pause, Mvr_Resume, Mvr_SeekTo (on-demand inputs only), Mvr_SetDisplay
 *     again when the window or its size changes
 *   Mvr_Stop (the player stays prepared: Mvr_Start plays again)
 *   Mvr_Shutdown: frees the handle
 * Mvr_SwitchContentUrl replaces the URL of a prepared or playing player: it
 * shuts the playback down and prepares the new URL; Mvr_Start plays it.
 *
 * Threads. The calls that drive one handle's playback (Mvr_InitParam,
 * Mvr_PrepareToPlay, Mvr_Start, Mvr_Pause, Mvr_Resume, Mvr_SeekTo, Mvr_Stop,
 * Mvr_SwitchContentUrl, Mvr_Shutdown) are made one at a time, but for
 * Mvr_Stop, which may come from another thread at any moment: while Mvr_Start
 * waits for the preparation it cancels the start (Mvr_Start returns 1); later
 * Mvr_Start either returns 1 or plays and the stop stops it, so the player
 * ends stopped either way. The getters, the settings, the registrations and
 * Mvr_GetSnapshot may be called from any thread at any time, also from the
 * callbacks within what each callback may call. Players may be created and
 * shut down on several threads at once, and their videos may run on several
 * threads at once, each player in its own window. The thread that calls
 * Mvr_Start runs the video: it must pump (the window thread's message pump of
 * movira_platform.h, included below) for as long as the player is started;
 * the player's window, its SDL objects and SDL's event queue are used on that
 * thread only. Mvr_SetDisplay and Mvr_Stop from another thread are carried
 * out by that thread at its next pump (within 10 ms while it pumps) and do
 * not wait for it; what they leave to a thread that pumps no more is let go
 * when it pumps again or ends. Mvr_Shutdown and Mvr_SwitchContentUrl may come
 * from another thread once Mvr_Start has returned; they wait for a callback
 * in progress on the pumping thread, which therefore must not wait for them.
 * X11: the library uses X connections of its own (SDL's, and one for each
 * check of a window) from the threads that run players, one thread at a time
 * under its own lock. Xlib must be thread-safe for that: libX11 1.8 and later
 * make it so as they load (Debian 12 has 1.8.4); with an older libX11 a host
 * whose players run on several threads calls XInitThreads() before any other
 * Xlib call.
 *
 * Blocking calls: Mvr_Start waits until the preparation has ended: opening
 * and probing the input end within the playback time-out (30 s unless set);
 * a URL of the service's own domains first asks its scheduling service (2 s
 * at most) and tests the candidates' connections. Mvr_Stop from another
 * thread during that wait cancels it, and an Mvr_Start right after an
 * Mvr_Stop that came during the preparation returns 1 at once. Mvr_Stop
 * waits for the player's threads to stop (a read from the input in progress is
 * let finish for up to a second, so that the next Mvr_Start finds the input
 * usable), and from another thread for an Mvr_Start that is starting them;
 * Mvr_Shutdown and Mvr_SwitchContentUrl wait for the player thread to end,
 * which includes a preparation in progress. The other calls return at once,
 * but for a registration that replaces a callback whose call is in progress
 * (see Registrations).
 *
 * Units: positions and durations are whole seconds (int64_t); the playback
 * time-out is in seconds; the listener interval in milliseconds; rectangles
 * in pixels of the window's client area; volume from 0.0 to 1.0.
 *
 * Data handed to the host: the records and texts passed to a callback are
 * valid only during the call and belong to the library; copy what you keep.
 * The snapshot belongs to the player: valid until the next Mvr_GetSnapshot of
 * that player, its Mvr_Shutdown or its Mvr_SwitchContentUrl; never free it.
 * Texts given to the library (URL, log directory) are copied before the call
 * returns.
 *
 * Log: the first Mvr_Create of the process (when no player exists) opens the
 * library's log in the "log" folder of its logDir, or of the host
 * executable's directory when logDir is null or empty; the directory is made
 * when missing, and Mvr_Create fails when no log can be opened there. Later
 * players, created while one exists, write into the same log and their logDir
 * is not used. The log is a ring of files log/mvr_run_0.log .. mvr_run_14.log
 * of 10 MiB each; once the last player is shut down, the next Mvr_Create opens
 * it again, possibly elsewhere. */
#ifndef MOVIRA_API_H
#define MOVIRA_API_H

#include <stdbool.h>
#include <stdint.h>

#include "movira_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MVR_EXPORT __attribute__((visibility("default")))
#else
#define MVR_EXPORT
#endif

/* A native window: on Windows the platform's HWND, elsewhere an X11 window id
 * in a pointer-sized handle: (HWND)(uintptr_t)xid. The picture fills the
 * rectangle last given to Mvr_SetDisplay, not the window: when the window is
 * resized, hand the new rectangle to Mvr_SetDisplay, or the picture keeps its
 * old size. An X11 host does so on its ConfigureNotify. An SDL host cannot
 * wait for its SDL_WINDOWEVENT_SIZE_CHANGED, which the display may take off
 * SDL's queue first (below): it compares SDL_GetWindowSize, which SDL keeps
 * current whoever takes the event, on each pass of its loop. A window
 * destroyed while the player draws into it ends nothing: the player lets it
 * go and plays on without drawing until Mvr_SetDisplay gives another. On X11
 * the first Mvr_Create installs, once per process and beneath SDL's, an X
 * error handler that swallows the errors about the windows the library draws
 * into and passes every other error to the handler that was there before; a
 * handler that the host installs later is never replaced, and should pass the
 * errors it does not own to the handler it replaced. */

/* The library draws and plays through SDL (video, audio and timer subsystems),
 * initialised by the first Mvr_Create and given back by the last Mvr_Shutdown
 * by count, so a host's own use of SDL outlives its players. SDL's event queue
 * is the players' while one draws: the thread that runs a display takes every
 * pending SDL event off the queue at each refresh, and from the first
 * Mvr_Create SDL's user and system-window events are ignored in the process. A
 * host with an SDL event loop of its own should read its input another way
 * while a player draws. */
#if defined(_WIN32)
#include <windows.h>
#else
typedef void *HWND;
#endif

typedef void *MVR_HANDLE;

typedef struct {
    const char *url; /* UTF-8; a null pointer counts as empty */
    int bufferStrategy; /* an MVR_BUFFER_STRATEGY value */
} ST_MVR_PARAM;

typedef struct {
    int left;
    int top;
    int width; /* pixels; at least 1 with a window */
    int height;
} ST_MVR_RECT;

typedef struct {
    int what;
    int arg1;
    int arg2;
} struct_MVR_MESSAGE;

typedef struct {
    int channels;
    int sample_rate;
    int size; /* bytes of data */
    uint8_t *data; /* interleaved signed 16-bit samples, after volume and mute */
} ST_MVR_AUDIO_FRAME;

typedef struct {
    int width;
    int height;
    uint8_t *data; /* one contiguous buffer */
    int format; /* MVR_VIDEO_FORMAT for the callback, MVR_SNAPSHOT_FORMAT for a snapshot */
} ST_MVR_VIDEO_FRAME;

/* MVR_BUFFER_STRATEGY */
enum {
    MVR_BUFFER_LIVE_DROP = 0,
    MVR_BUFFER_LIVE_STABLE_DROP = 1,
    MVR_BUFFER_LIVE_NO_CATCHUP = 2,
    MVR_BUFFER_VOD = 3,
    MVR_BUFFER_LIVE_SPEEDUP = 4
};

/* MVR_PLAYBACK_STATE */
enum {
    MVR_PLAYBACK_STATE_STOPPED = 0,
    MVR_PLAYBACK_STATE_PLAYING = 1,
    MVR_PLAYBACK_STATE_PAUSED = 2,
    MVR_PLAYBACK_STATE_SEEKING = 3
};

/* MVR_VIDEO_FORMAT */
enum { MVR_VIDEO_FORMAT_I420 = 0, MVR_VIDEO_FORMAT_BGRA = 1 };

/* MVR_SNAPSHOT_FORMAT */
enum { MVR_SNAPSHOT_FORMAT_BGR24 = 0, MVR_SNAPSHOT_FORMAT_BGRA = 1 };

/* MVR_MSG: message codes; arguments are 0 unless noted. */
enum {
    MVR_MSG_ERROR = 100,
    MVR_MSG_PREPARED = 200,
    MVR_MSG_COMPLETED = 300,
    MVR_MSG_VIDEO_SIZE_CHANGED = 400, /* arg1 width, arg2 height */
    MVR_MSG_VIDEO_RENDERING_START = 402,
    MVR_MSG_AUDIO_RENDERING_START = 403,
    MVR_MSG_VIDEO_FIRST_PKT = 404,
    MVR_MSG_AUDIO_FIRST_PKT = 405,
    MVR_MSG_BUFFERING_START = 500,
    MVR_MSG_BUFFERING_END = 501,
    MVR_MSG_SEEK_COMPLETED = 600,
    MVR_MSG_PLAYBACK_STATE_CHANGED = 700, /* arg1 the new state */
    MVR_MSG_VIDEO_PARSE_ERROR = 800,
    MVR_MSG_AUDIO_DEVICE_OPEN_FAILED = 900
};

/* Callbacks. Every one may read the player's state, change volume and mute,
 * and register or unregister callbacks; none may call Mvr_Shutdown or
 * Mvr_SwitchContentUrl, whose teardown waits for the very thread that runs
 * the callback. Keep them short: each holds up the thread that calls it.
 *
 * The message callback runs on the thread that posts the message: the player
 * thread (prepared, preparation errors, completed, audio device failure,
 * buffering), the read thread (first packets, read errors, seek completed and
 * its state change), the pumping Mvr_Start thread (first video frame, size
 * changes, the re-pause after a seek while paused), the audio thread (first
 * audio block), or the thread whose call changed the state. Several may run
 * at once. Of two changes of the state made at once on two threads, one that
 * the other overtakes before its message is posted is not reported. It must
 * not call Mvr_Shutdown, Mvr_SwitchContentUrl or Mvr_PrepareToPlay: each
 * waits for, or replaces, the player thread that may be the one running it. */
typedef void (*MVR_MESSAGE_CB)(MVR_HANDLE handle, struct_MVR_MESSAGE message);
/* On the audio thread, once per device buffer: delay here is a gap in the sound. */
typedef void (*MVR_AUDIO_FRAME_CB)(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame);
/* On the pumping Mvr_Start thread, once per newly shown frame; frame is null
 * when the frame could not be converted. It may call Mvr_SetDisplay,
 * Mvr_GetSnapshot and Mvr_Stop. */
typedef void (*MVR_VIDEO_FRAME_CB)(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame);
/* On the thread that calls Mvr_Shutdown or Mvr_SwitchContentUrl, once the
 * player thread has ended; it calls nothing on the handle. */
typedef void (*MVR_RESOURCE_RELEASE_CB)(MVR_HANDLE handle);
/* On the pumping Mvr_Start thread, for the sync content of a shown frame (a
 * JSON array, or raw text); may call what the video-frame callback may. */
typedef void (*MVR_SYNC_CONTENT_CB)(MVR_HANDLE handle, const char *content);
/* On the listener's own timer thread, every interval; it must not register a
 * listener (that restarts the timer it runs on) nor call Mvr_Stop. */
typedef void (*MVR_SYNC_TIMESTAMP_LISTENER)(MVR_HANDLE handle, uint64_t syncTimestamp);

/* The library's version text, "v1.0.0-linux"; static, valid while the library is loaded. */
MVR_EXPORT const char *Mvr_GetSDKVersion(void);
/* Makes a player and stores its handle in *outHandle; 1 (nothing stored) when
 * outHandle is null or the process-wide set-up fails (log, SDL). logDir: see
 * "Log" above. */
MVR_EXPORT int Mvr_Create(const char *logDir, MVR_HANDLE *outHandle);
/* Stores the URL and the buffer strategy, once per player; 1 for an empty
 * URL, a strategy outside 0..4, or a URL already set (Mvr_SwitchContentUrl
 * replaces it). */
MVR_EXPORT int Mvr_InitParam(MVR_HANDLE handle, const ST_MVR_PARAM *param);
/* Mvr_Shutdown that keeps the handle (the release callback runs when playback
 * had been prepared), new parameters, Mvr_PrepareToPlay; its result. On the
 * Mvr_Start thread, or on another once Mvr_Start has returned. */
MVR_EXPORT int Mvr_SwitchContentUrl(MVR_HANDLE handle, const ST_MVR_PARAM *param);
/* Seconds after which opening and probing the input fail, and of silence
 * from the server after which reading an RTMP, RTSP or HTTP input fails with
 * one MVR_MSG_ERROR (30 until set; 0 sets no such limit; negative refused);
 * other inputs, and these with 0, fail after 30 s without data. Used from the
 * next preparation. */
MVR_EXPORT void Mvr_SetPlaybackTimeout(MVR_HANDLE handle, int seconds);
/* Starts the preparation on the player thread and returns at once. */
MVR_EXPORT int Mvr_PrepareToPlay(MVR_HANDLE handle);
/* Waits for the preparation and starts playback (0 also when already
 * started); 1 when the preparation failed or was cancelled. This thread must
 * pump from now on. */
MVR_EXPORT int Mvr_Start(MVR_HANDLE handle);
/* Pause and resume an on-demand input; refused (logged) for a live one.
 * The state changes report it: MVR_MSG_PLAYBACK_STATE_CHANGED. */
MVR_EXPORT void Mvr_Pause(MVR_HANDLE handle);
MVR_EXPORT void Mvr_Resume(MVR_HANDLE handle);
/* Stops playback; the player stays prepared. From any thread (see Threads). */
MVR_EXPORT void Mvr_Stop(MVR_HANDLE handle);
/* Stops, tears down, calls the release callback when a player thread ran,
 * and frees the handle. On the Mvr_Start thread, or on another once
 * Mvr_Start has returned (any thread if never started).
 * Afterwards the handle is gone: like a pointer after free(), it must not be
 * given to any function again, from any thread. */
MVR_EXPORT void Mvr_Shutdown(MVR_HANDLE handle);
/* The window to draw into and the drawing area in it; 1 for a window without
 * a rectangle of at least 1x1. A null window stops drawing. Call it again when
 * the window is resized. */
MVR_EXPORT int Mvr_SetDisplay(MVR_HANDLE handle, HWND window, const ST_MVR_RECT *rect);
/* 0.0 .. 1.0, clamped. */
MVR_EXPORT void Mvr_SetVolume(MVR_HANDLE handle, float volume);
MVR_EXPORT void Mvr_SetMute(MVR_HANDLE handle, bool mute);
/* An MVR_PLAYBACK_STATE value; -1 for a null handle. */
MVR_EXPORT int Mvr_GetPlaybackState(MVR_HANDLE handle);
/* Seconds; -1 for a null handle. */
MVR_EXPORT int64_t Mvr_GetCurrentPlaybackTime(MVR_HANDLE handle);
/* Seconds; 0 when the input's duration is unknown (live), -1 before the
 * input is open. */
MVR_EXPORT int64_t Mvr_GetDuration(MVR_HANDLE handle);
/* Seconds read ahead from the start of the input; -1 before it is open. */
MVR_EXPORT int64_t Mvr_GetPlayableDuration(MVR_HANDLE handle);
/* Seeks an on-demand input to the key frame at or before the position;
 * 0 when the seek was started (MVR_MSG_SEEK_COMPLETED follows), 1 for a live
 * input, an input without duration, or a player not prepared. */
MVR_EXPORT int Mvr_SeekTo(MVR_HANDLE handle, int64_t seconds);
/* The last shown frame in an MVR_SNAPSHOT_FORMAT, or null without video.
 * Owned by the player: see "Data handed to the host" above. */
MVR_EXPORT ST_MVR_VIDEO_FRAME *Mvr_GetSnapshot(MVR_HANDLE handle, int format);
/* Registrations: a null callback unregisters. When Mvr_RegisterGetAudioFrameCB
 * returns, the old audio-frame callback is not running (it waits for the audio
 * thread's call in progress). The video-frame and sync-content callbacks run
 * on the pumping Mvr_Start thread and are not waited for: registered from
 * another thread, a call of the old one already under way there may finish
 * after the registration returns (waiting could deadlock against a callback
 * that calls the player); registered on the Mvr_Start thread, none is left
 * behind. Once Mvr_Shutdown returns, no callback of the player runs. */
MVR_EXPORT void Mvr_RegisterMessageCB(MVR_HANDLE handle, MVR_MESSAGE_CB cb);
MVR_EXPORT void Mvr_RegisterGetAudioFrameCB(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb);
MVR_EXPORT void Mvr_RegisterGetVideoFrameCB(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb);
MVR_EXPORT void Mvr_RegisterResourceReleaseSuccessCB(MVR_HANDLE handle, MVR_RESOURCE_RELEASE_CB cb);
/* Whole-second time stamp of the frame shown last; 0 without video. */
MVR_EXPORT int64_t Mvr_GetCurrentPlaybackRealTime(MVR_HANDLE handle);
/* Calls the listener every intervalMs milliseconds (at least 20) with the
 * current sync timestamp; only while the player has video (after
 * MVR_MSG_PREPARED): registered earlier, it is dropped and never called. A
 * null listener stops it. Once the call returns, the earlier listener is not
 * running (it waits for its call in progress) and is never called again. Two
 * names, one function. */
MVR_EXPORT void Mvr_RegisterRealTimeListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                           MVR_SYNC_TIMESTAMP_LISTENER listener);
MVR_EXPORT void Mvr_RegisterSyncTimestampListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                                MVR_SYNC_TIMESTAMP_LISTENER listener);
/* Sync timestamp of the frame shown last; 0 without video. */
MVR_EXPORT uint64_t Mvr_GetCurrentSyncTimestamp(MVR_HANDLE handle);
MVR_EXPORT void Mvr_RegisterSyncContentCB(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb);

#ifdef __cplusplus
}
#endif

#endif /* MOVIRA_API_H */
