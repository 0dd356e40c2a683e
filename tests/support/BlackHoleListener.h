#pragma once
// A TCP listener on a loopback address whose accept queue is full: it never
// accepts, so the system drops every further connection attempt, and a client's
// connect hangs as it does for a host that drops packets.
#include <string>
#include <vector>

namespace movira::test {

class BlackHoleListener {
public:
    BlackHoleListener(const std::string &address, int port);
    ~BlackHoleListener();
    BlackHoleListener(const BlackHoleListener &) = delete;
    BlackHoleListener &operator=(const BlackHoleListener &) = delete;

    // True when a probe connection was seen to hang.
    bool Holding() const { return holding_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_; // the connections that fill the queue, and the hanging probe
    bool holding_ = false;
};

} // namespace movira::test
