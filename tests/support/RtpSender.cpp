/*
 * Picks two pairs of free UDP ports and starts ffmpeg as a child process that streams a file's
 * video to one and its audio to the other. If a pair is missing, no child is started and sender_
 * stays empty, which Running() reports as false. WaitForSdp polls the SDP file until it names both
 * streams.
 */
#include "RtpSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "support/LoopbackSocket.h"
#include "support/TestSupport.h"

namespace movira::test {

namespace {

bool UdpPortFree(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to all interfaces also fails if the port is taken on just one local address.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

} // namespace

int FreeUdpPortPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Clearing the lowest bit turns 40001 into 40000, a port that was not probed yet, so both
        // halves are tested. A failed probe of -1 becomes -2 and falls out of the range check.
        const int port = FreeUdpPort() & ~1;
        if (port > 1024 && port < 65534 && UdpPortFree(port) && UdpPortFree(port + 1)) return port;
    }
    return -1;
}

RtpSender::RtpSender(const std::string &media, const std::string &sdpPath) : sdpPath_(sdpPath)
{
    const int video = FreeUdpPortPair();
    int audio = FreeUdpPortPair();
    while (audio == video) audio = FreeUdpPortPair();
    if (video < 0 || audio < 0) return;
    sender_ = std::make_unique<ChildProcess>(
        "exec ffmpeg -nostdin -loglevel error -re -stream_loop -1 -i '" + media + "' -map 0:v -c copy -f rtp rtp://127.0.0.1:" +
        std::to_string(video) + " -map 0:a -c copy -f rtp rtp://127.0.0.1:" + std::to_string(audio) + " -sdp_file '" +
        sdpPath + "'");
}

bool RtpSender::WaitForSdp(std::chrono::milliseconds timeout) const
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const std::string sdp = ReadFile(sdpPath_);
        // The file may be read while it is only partly written, so one media line is not enough.
        if (sdp.find("m=video") != std::string::npos && sdp.find("m=audio") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace movira::test
