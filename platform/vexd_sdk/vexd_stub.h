#pragma once
/* Test controls of the stand-in real-time delivery SDK (libvexd_sdk.so).
 *
 * The stand-in serves URLs that begin with "vexa://stub/"; any other URL fails
 * to open, as with no scenario configured. Each opened link runs a worker
 * thread of its own: messages and log lines that a test asks for are sent from
 * that thread, through the sinks and the input context last set. */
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
    int callbacks_after_destroy;
    int init_count, decode_count, uninit_count;
} VexdStubStats;

/* Back to the default mode; drops queued frames and resets the counters.
 * Call it only while no link exists. */
void vexd_stub_reset(void);
void vexd_stub_set_mode(const VexdStubMode *mode);
VexdStubMode vexd_stub_default_mode(void);

/* Queues a hand-made frame on the newest link. kind: 0 video, 1 audio.
 * Returns 0, or -1 when no link exists. */
int vexd_stub_push_frame(int kind, int key, int64_t pts, int64_t dts, const uint8_t *bytes, int size);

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

#ifdef __cplusplus
}
#endif
