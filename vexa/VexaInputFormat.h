#pragma once
// The "vexa" input format: reads "vexa://" URLs from the real-time delivery
// SDK. It is never registered with FFmpeg; the core passes it to
// avformat_open_input for "vexa://" URLs.
#include "vexa/VexdSdk.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace movira {

const AVInputFormat *vexa_input_format();

int vexa_probe(const AVProbeData *p);
int vexa_read_header(AVFormatContext *s);
int vexa_read_packet(AVFormatContext *s, AVPacket *pkt);
int vexa_read_close(AVFormatContext *s);

// The SDK's sinks. The message sink forwards to the input's control-message
// callback only while that input is the one vexa input open: the SDK names
// the input opened last, so with two open a message could belong to either.
int vexa_message_callback(AVFormatContext *s, int type, void *data, int size);
int vexa_log_callback(void *ignored, int level, const char *text);

int vexa_init_stream_info(AVFormatContext *s, const VexdStreamInfo *info);
void vexa_set_pts_info(AVStream *st, int denominator);

// How many vexa inputs are open in the process.
int vexa_open_input_count();

} // namespace movira
