#pragma once
// How a candidate test reaches a host: name resolution to the first IPv4
// address and one blocking TCP connect that sends nothing. Tests replace the
// two steps to script their timing and failures.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace movira {

struct CandidateConnector {
    // The host's first IPv4 address; none when it does not resolve.
    std::function<std::optional<in_addr>(const std::string &host)> resolveFirstIPv4;
    // 0 when the host accepted the connection, otherwise the errno value.
    std::function<int(in_addr address, uint16_t port)> connectBlocking;

    // getaddrinfo (thread-safe, unlike gethostbyname) and a blocking connect
    // that the system gives up after about 21 s, as on Windows (Linux alone
    // would hold a black-holed host for about two minutes).
    static CandidateConnector System();
};

} // namespace movira
