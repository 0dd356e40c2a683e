#pragma once
// Sockets of the tests' own loopback servers.
#include <string>

namespace movira::test {

// A TCP socket bound to address:port (port 0 picks a free one), listening with
// the given backlog; backlog 0 leaves it bound but not listening, so connects
// are refused. Returns the descriptor and sets boundPort, or -1.
int BindLoopbackSocket(const std::string &address, int port, int backlog, int &boundPort);

// A UDP port on 127.0.0.1 that was free a moment ago.
int FreeUdpPort();

} // namespace movira::test
