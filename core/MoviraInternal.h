// Shared by the files of the Movira class only; not part of any interface.
#pragma once

#include <string>

#define TAG "MOVIRA"

namespace movira {

// The service's domain suffixes from the build settings, each with its leading dot
// (empty when unset).
const std::string &LiveDomainSuffix();
const std::string &VodDomainSuffix();

bool StartsWithNoCase(const std::string &text, const char *prefix);

// The option that hands the playback time-out to FFmpeg as the server's
// silence allowed (RTMP, RTSP and HTTP inputs); null for other inputs.
const char *ServerSilenceOption(const std::string &url);

// FFmpeg's log route hands every error line here with its context; the lines
// of the TLS layer are kept for the opening under way on this thread.
void NoteFfmpegError(void *context, const char *text);

} // namespace movira
