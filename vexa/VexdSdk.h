#pragma once
/* The real-time delivery SDK (libvexd_sdk.so) as this library uses it: one
 * exported function returning a table of operations, the records passed
 * through it and the sinks the SDK calls. x86-64 LP64 layout; the static
 * assertions pin every offset the SDK relies on.
 *
 * Choices where the SDK leaves the types open: set returns int, destroy_link
 * and release_frame return nothing (all results ignored); getVexdApiFuncs takes
 * int 0; set's value is a void* that may carry a sink's function pointer.
 * read_frame: the caller sets *out to NULL first; a result >= 0 with *out set is
 * a frame, >= 0 with *out NULL means none yet, below 0 is an error. */
#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;

typedef struct VexdAudioDecoderParam {
    int32_t channels;    /* +0 */
    int32_t sample_rate; /* +4 */
    int32_t reserved;    /* +8, not read */
    uint8_t is_latm;     /* +12 non-zero: LATM/LOAS framing */
    uint8_t sbr;         /* +13 */
    uint8_t ps;          /* +14 */
} VexdAudioDecoderParam;

/* One AAC access unit. */
typedef struct VexdAudioInput {
    const uint8_t *data; /* +0 */
    int32_t size;        /* +8 */
} VexdAudioInput;

typedef int (*VexdAudioInitFn)(void *user, const VexdAudioDecoderParam *param);
typedef int (*VexdAudioDecodeFn)(void *user, const VexdAudioInput *in, uint8_t *out_s16_stereo_48k);
typedef int (*VexdAudioUninitFn)(void *user);

/* Lives only during create_link: the SDK copies it. */
typedef struct VexdDecoderCallbacks {
    VexdAudioInitFn init;     /* +0 */
    VexdAudioDecodeFn decode; /* +8 */
    VexdAudioUninitFn uninit; /* +16 */
    void *user;               /* +24 the input's AVFormatContext, first argument of each */
} VexdDecoderCallbacks;

#define VEXD_STREAM_INFO_SIZE 10288
#define VEXD_VIDEO_CODEC_HEVC 2

/* The caller's buffer for "getStreamInfo"; only the first 20 bytes are read. */
typedef struct VexdStreamInfo {
    int32_t has_audio;   /* +0 non-zero */
    int32_t channels;    /* +4 */
    int32_t sample_rate; /* +8 */
    int32_t has_video;   /* +12 non-zero */
    int32_t video_codec; /* +16 2 HEVC, else H.264 */
    uint8_t rest[VEXD_STREAM_INFO_SIZE - 20];
} VexdStreamInfo;

#define VEXD_FRAME_FLAG_KEY 1

typedef struct VexdFrame {
    uint8_t *data;    /* +0 */
    int32_t size;     /* +8 bytes */
    int32_t is_audio; /* +12 non-zero: PCM S16 stereo 48 kHz */
    int64_t pts;      /* +16 audio 1/48000, video 1/90000 */
    int64_t dts;      /* +24 */
    int32_t flags;    /* +32 bit 0 key frame */
    int32_t duration; /* +36 same time base */
} VexdFrame;

/* Message types of the message sink. */
#define VEXD_MSG_RELOAD 0       /* stall over */
#define VEXD_MSG_STALL_START 1
#define VEXD_MSG_DISCONNECTED 3

typedef int (*VexdMessageSink)(struct AVFormatContext *s, int type, void *data, int size);
typedef int (*VexdLogSink)(void *ignored, int ffmpeg_level, const char *text);

typedef struct VexdApiFuncs {
    void *unused;                                              /* slot 0, +0 */
    int (*set)(const char *key, void *value);                  /* slot 1, +8 */
    void *(*create_link)(const VexdDecoderCallbacks *cbs);     /* slot 2, +16 NULL: failure */
    int (*open)(void *link, const char *url, const char *mode); /* slot 3, +24 0: open */
    void (*destroy_link)(void *link);                          /* slot 4, +32 */
    int (*command)(void *link, const char *name, void *arg);   /* slot 5, +40 */
    int (*read_frame)(VexdFrame **out, void *link);            /* slot 6, +48 */
    void (*release_frame)(VexdFrame *frame, void *link);       /* slot 7, +56 */
} VexdApiFuncs;

/* The SDK's one export; NULL when unavailable. */
const VexdApiFuncs *getVexdApiFuncs(int version);

static_assert(sizeof(VexdAudioDecoderParam) == 16, "VexdAudioDecoderParam size");
static_assert(offsetof(VexdAudioDecoderParam, sample_rate) == 4, "sample_rate offset");
static_assert(offsetof(VexdAudioDecoderParam, is_latm) == 12, "is_latm offset");
static_assert(offsetof(VexdAudioDecoderParam, sbr) == 13, "sbr offset");
static_assert(offsetof(VexdAudioDecoderParam, ps) == 14, "ps offset");
static_assert(sizeof(VexdAudioInput) == 16, "VexdAudioInput size");
static_assert(offsetof(VexdAudioInput, size) == 8, "VexdAudioInput.size offset");
static_assert(sizeof(VexdDecoderCallbacks) == 32, "VexdDecoderCallbacks size");
static_assert(offsetof(VexdDecoderCallbacks, decode) == 8, "decode offset");
static_assert(offsetof(VexdDecoderCallbacks, uninit) == 16, "uninit offset");
static_assert(offsetof(VexdDecoderCallbacks, user) == 24, "user offset");
static_assert(sizeof(VexdStreamInfo) == VEXD_STREAM_INFO_SIZE, "VexdStreamInfo size");
static_assert(offsetof(VexdStreamInfo, channels) == 4, "channels offset");
static_assert(offsetof(VexdStreamInfo, sample_rate) == 8, "sample_rate offset");
static_assert(offsetof(VexdStreamInfo, has_video) == 12, "has_video offset");
static_assert(offsetof(VexdStreamInfo, video_codec) == 16, "video_codec offset");
static_assert(sizeof(VexdFrame) == 40, "VexdFrame size");
static_assert(offsetof(VexdFrame, size) == 8, "VexdFrame.size offset");
static_assert(offsetof(VexdFrame, is_audio) == 12, "is_audio offset");
static_assert(offsetof(VexdFrame, pts) == 16, "pts offset");
static_assert(offsetof(VexdFrame, dts) == 24, "dts offset");
static_assert(offsetof(VexdFrame, flags) == 32, "flags offset");
static_assert(offsetof(VexdFrame, duration) == 36, "duration offset");
static_assert(sizeof(VexdApiFuncs) == 64, "VexdApiFuncs size");
static_assert(offsetof(VexdApiFuncs, set) == 8, "slot 1 offset");
static_assert(offsetof(VexdApiFuncs, create_link) == 16, "slot 2 offset");
static_assert(offsetof(VexdApiFuncs, open) == 24, "slot 3 offset");
static_assert(offsetof(VexdApiFuncs, destroy_link) == 32, "slot 4 offset");
static_assert(offsetof(VexdApiFuncs, command) == 40, "slot 5 offset");
static_assert(offsetof(VexdApiFuncs, read_frame) == 48, "slot 6 offset");
static_assert(offsetof(VexdApiFuncs, release_frame) == 56, "slot 7 offset");

#ifdef __cplusplus
}
#endif
