#pragma once
// ffmpeg sending a media file's video and audio, looped at their own pace, as
// two RTP streams to free port pairs on 127.0.0.1, with the SDP that describes
// them written to a file (`ffmpeg -f rtp -sdp_file`).
#include <chrono>
#include <memory>
#include <string>

#include "support/ChildProcess.h"

namespace movira::test {

class RtpSender {
public:
    RtpSender(const std::string &media, const std::string &sdpPath);
    // The SDP names both streams: ffmpeg writes it once both senders are set up.
    bool WaitForSdp(std::chrono::milliseconds timeout) const;
    bool Running() { return sender_ && sender_->Running(); }

private:
    std::string sdpPath_;
    std::unique_ptr<ChildProcess> sender_;
};

// An even UDP port P on 127.0.0.1 such that P and P + 1 (RTP and RTCP) were
// free a moment ago, or -1.
int FreeUdpPortPair();

} // namespace movira::test
