#pragma once
// How a candidate test reaches a host: name resolution to the first IPv4
// address and one TCP connect that sends nothing. Tests replace the two steps
// to script their timing and failures.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace movira {

struct CandidateConnector {
    // True once the player is stopped or shut down: a connect in progress gives up.
    using StopTest = std::function<bool()>;

    // The host's first IPv4 address; none when it does not resolve.
    std::function<std::optional<in_addr>(const std::string &host)> resolveFirstIPv4;
    // 0 when the host accepted the connection, otherwise the errno value
    // (ECANCELED when stopped asks it to give up).
    std::function<int(in_addr address, uint16_t port, const StopTest &stopped)> connect;

    // getaddrinfo (thread-safe, unlike gethostbyname) and a connect that the
    // system would give up after about 21 s, as on Windows (Linux alone would
    // hold a black-holed host for about two minutes). The connect waits in
    // steps of kStopPollMs and gives up at the first step that finds stopped.
    static CandidateConnector System();
    static constexpr int kStopPollMs = 50;
};

} // namespace movira
