#pragma once
// The AAC decoding callbacks that the vexa input hands the SDK with each link.
// The SDK calls them on its own threads with the input context as `user`; they
// decode one AAC (or AAC-LATM) access unit at a time into interleaved S16
// stereo PCM at 48 kHz. Their state is the decoder part of the input's VexaContext.
#include "vexa/VexaContext.h"
#include "vexa/VexdSdk.h"

namespace movira {

// 0 ready, -1 failure, AVERROR(ENOMEM) when no decoder context can be had.
// A second init while ready keeps the open decoder.
int vexd_audio_decoder_init(void *user, const VexdAudioDecoderParam *param);

// Samples per channel written to `out` (S16 stereo, 48 kHz). 0 on every
// failure: nothing is written then, so nothing stale passes for audio.
int vexd_audio_decoder_decode(void *user, const VexdAudioInput *in, uint8_t *out);

// 0, or -1 when the input has no private context.
int vexd_audio_decoder_uninit(void *user);

// Samples per channel converted into `out`, or a negative value.
int vexd_audio_resample(VexaContext *ctx, uint8_t *out);

// Puts the decoder part of a context into its state before the first init.
void vexd_audio_decoder_reset(VexaContext *ctx);

// Frees everything the decoder part holds (the link must be gone), for the close.
void vexd_audio_decoder_free(VexaContext *ctx);

} // namespace movira
