#pragma once
/* Test controls of the stand-in real-time delivery SDK (libvexd_sdk.so).
 *
 * The stand-in serves URLs that begin with "vexa://stub/"; any other URL fails
 * to open, as with no scenario configured. Each opened link runs a worker
 * thread of its own: messages and log lines that a test asks for are sent from
 * that thread, through the sinks and the input context last set.
 *
 * vexa://stub/<name> delivers only frames pushed by vexd_stub_push_frame.
 * vexa://stub/<name>?media=<path> reads a file (MPEG-TS with H.264 or HEVC
 * video and AAC or LATM audio; the path percent-encoded where needed) and
 * delivers it as the SDK does: video as Annex-B access units with their key
 * flags in 1/90000, audio decoded through the link's decoder callbacks into
 * S16 stereo 48 kHz PCM in 1/48000, paced in real time by dts. More keys:
 *   pace=fast          as fast as the reader takes frames
 *   msg=<type>@<n>,... send a message after the n-th video frame
 *   log=<level>@<n>,.. send a log line "stand-in frame <n>" after it
 *   hold=<ms>@<n>      after the n-th video frame hold delivery back for ms,
 *                      then hand over everything held at once
 *   closemsg=<type>    send a message from the worker as the link is destroyed
 * A media path that cannot be opened fails the open. */
#include <stdint.h>

#include "vexa/VexdSdk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VexdStubMode {
    int table_null;       /* getVexdApiFuncs answers NULL */
    int create_fails;     /* create_link answers NULL */
    int open_result;      /* result of open for "vexa://stub/" URLs */
    int info_result;      /* result of "getStreamInfo" */
    int has_audio;        /* stream info */
    int has_video;
    int video_codec;      /* 2 HEVC, 1 H.264 */
    int read_error_after; /* read_frame fails after this many frames; -1 never */
    int channels;         /* stream info of a link without media (2 by default) */
    int sample_rate;      /* (48000 by default) */
} VexdStubMode;

typedef struct VexdStubStats {
    int live_links;
    int links_created;
    int outstanding_frames;   /* handed out and not yet released */
    int bad_releases;         /* double or unknown releases */
    int reload_count;         /* "reload" commands, all links */
    int reload_on_worker;     /* of those, received on a link's own worker thread */
    int command_count;        /* every command */
    int messages_sent;
    int callbacks_after_destroy; /* messages sent with the input context of a destroyed link */
    int init_count, decode_count, uninit_count;
    int video_delivered;      /* frames queued by media links */
    int audio_delivered;
    int sources_ended;        /* media links that delivered their whole file */
} VexdStubStats;

/* Back to the default mode; drops queued frames and resets the counters.
 * Call it only while no link exists. */
void vexd_stub_reset(void);
void vexd_stub_set_mode(const VexdStubMode *mode);
VexdStubMode vexd_stub_default_mode(void);

/* Queues a hand-made frame on the newest link. kind: 0 video, 1 audio.
 * Null bytes with a positive size queue a faulty frame: no data, that size.
 * Returns 0, or -1 when no link exists or the size is negative. */
int vexd_stub_push_frame(int kind, int key, int64_t pts, int64_t dts, const uint8_t *bytes, int size);
/* The same with the frame's duration (in its time base); the one above
 * gives 0. */
int vexd_stub_push_frame_lasting(int kind, int key, int64_t pts, int64_t dts, int32_t duration, const uint8_t *bytes,
                                 int size);

/* Has the newest link's worker send message 'type' through the message sink
 * with the stored input context, and waits for it. Returns the sink's result,
 * or -1 when no link, no sink or no context exists. */
int vexd_stub_emit_message(int type);

/* The same for the log sink. */
int vexd_stub_emit_log(int level, const char *text);

VexdStubStats vexd_stub_stats(void);

/* How many times command 'name' came on 'link' (any link when NULL). */
int vexd_stub_command_count(void *link, const char *name);

/* The newest live link, or NULL. */
void *vexd_stub_newest_link(void);

/* When the video frame whose pts lies `pts_since_first` (1/90000) after the
 * first stamped video frame of the newest media link was queued, in FFmpeg's
 * monotonic microseconds (av_gettime_relative); -1 when unknown. */
int64_t vexd_stub_video_delivered_at(int64_t pts_since_first);

#ifdef __cplusplus
}
#endif
