/* Movira: the public interface of libMovira.so. Plain C; includes nothing of
 * FFmpeg or SDL. Every function but Mvr_GetSDKVersion and Mvr_Create takes the
 * player handle first; callbacks receive the player's own handle first. */
#ifndef MOVIRA_API_H
#define MOVIRA_API_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MVR_EXPORT __attribute__((visibility("default")))
#else
#define MVR_EXPORT
#endif

/* A native window: an X11 window id in a pointer-sized handle. */
typedef void *HWND;

typedef void *MVR_HANDLE;

typedef struct {
    const char *url; /* UTF-8; a null pointer counts as empty */
    int bufferStrategy; /* an MVR_BUFFER_STRATEGY value */
} ST_MVR_PARAM;

typedef struct {
    int left;
    int top;
    int width;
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

/* Called on the player's own threads, possibly at once and re-entered. It must
 * not call Mvr_Shutdown, Mvr_SwitchContentUrl or Mvr_PrepareToPlay: each waits
 * for, or replaces, the player thread that may be the one running it. */
typedef void (*MVR_MESSAGE_CB)(MVR_HANDLE handle, struct_MVR_MESSAGE message);
typedef void (*MVR_AUDIO_FRAME_CB)(MVR_HANDLE handle, ST_MVR_AUDIO_FRAME *frame);
typedef void (*MVR_VIDEO_FRAME_CB)(MVR_HANDLE handle, ST_MVR_VIDEO_FRAME *frame);
typedef void (*MVR_RESOURCE_RELEASE_CB)(MVR_HANDLE handle);
typedef void (*MVR_SYNC_CONTENT_CB)(MVR_HANDLE handle, const char *content);
typedef void (*MVR_SYNC_TIMESTAMP_LISTENER)(MVR_HANDLE handle, uint64_t syncTimestamp);

MVR_EXPORT const char *Mvr_GetSDKVersion(void);
MVR_EXPORT int Mvr_Create(const char *logDir, MVR_HANDLE *outHandle);
MVR_EXPORT int Mvr_InitParam(MVR_HANDLE handle, const ST_MVR_PARAM *param);
MVR_EXPORT int Mvr_SwitchContentUrl(MVR_HANDLE handle, const ST_MVR_PARAM *param);
MVR_EXPORT void Mvr_SetPlaybackTimeout(MVR_HANDLE handle, int seconds);
MVR_EXPORT int Mvr_PrepareToPlay(MVR_HANDLE handle);
MVR_EXPORT int Mvr_Start(MVR_HANDLE handle);
MVR_EXPORT void Mvr_Pause(MVR_HANDLE handle);
MVR_EXPORT void Mvr_Resume(MVR_HANDLE handle);
MVR_EXPORT void Mvr_Stop(MVR_HANDLE handle);
MVR_EXPORT void Mvr_Shutdown(MVR_HANDLE handle);
MVR_EXPORT int Mvr_SetDisplay(MVR_HANDLE handle, HWND window, const ST_MVR_RECT *rect);
MVR_EXPORT void Mvr_SetVolume(MVR_HANDLE handle, float volume);
MVR_EXPORT void Mvr_SetMute(MVR_HANDLE handle, bool mute);
MVR_EXPORT int Mvr_GetPlaybackState(MVR_HANDLE handle);
MVR_EXPORT int64_t Mvr_GetCurrentPlaybackTime(MVR_HANDLE handle);
MVR_EXPORT int64_t Mvr_GetDuration(MVR_HANDLE handle);
MVR_EXPORT int64_t Mvr_GetPlayableDuration(MVR_HANDLE handle);
MVR_EXPORT int Mvr_SeekTo(MVR_HANDLE handle, int64_t seconds);
MVR_EXPORT ST_MVR_VIDEO_FRAME *Mvr_GetSnapshot(MVR_HANDLE handle, int format);
MVR_EXPORT void Mvr_RegisterMessageCB(MVR_HANDLE handle, MVR_MESSAGE_CB cb);
MVR_EXPORT void Mvr_RegisterGetAudioFrameCB(MVR_HANDLE handle, MVR_AUDIO_FRAME_CB cb);
MVR_EXPORT void Mvr_RegisterGetVideoFrameCB(MVR_HANDLE handle, int format, MVR_VIDEO_FRAME_CB cb);
MVR_EXPORT void Mvr_RegisterResourceReleaseSuccessCB(MVR_HANDLE handle, MVR_RESOURCE_RELEASE_CB cb);
MVR_EXPORT int64_t Mvr_GetCurrentPlaybackRealTime(MVR_HANDLE handle);
MVR_EXPORT void Mvr_RegisterRealTimeListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                           MVR_SYNC_TIMESTAMP_LISTENER listener);
MVR_EXPORT void Mvr_RegisterSyncTimestampListenerWithIntervalMS(MVR_HANDLE handle, int64_t intervalMs,
                                                                MVR_SYNC_TIMESTAMP_LISTENER listener);
MVR_EXPORT uint64_t Mvr_GetCurrentSyncTimestamp(MVR_HANDLE handle);
MVR_EXPORT void Mvr_RegisterSyncContentCB(MVR_HANDLE handle, MVR_SYNC_CONTENT_CB cb);

#ifdef __cplusplus
}
#endif

#endif /* MOVIRA_API_H */
