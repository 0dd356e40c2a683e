#pragma once
// What the network tests share: the process log read back, the scheduling
// endpoint on loopback through the proxy route, and a scripted connector for
// the candidate tests.
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/CandidateConnector.h"
#include "support/HttpServer.h"
#include "support/PlayerLog.h"

namespace movira::test {

// The process log in a scratch directory; Count closes it first so that every
// line is on disk.
class LogCapture {
public:
    explicit LogCapture(const std::string &name);
    ~LogCapture();
    int Count(const std::string &function, const std::string &tag, const std::string &text);
    std::vector<LogLine> Find(const std::string &function, const std::string &tag, const std::string &text);

private:
    std::string dir_;
    PlayerLog log_;
    bool open_ = true;
};

// A loopback HTTP server that libcurl reaches through http_proxy for every
// host, the build-time scheduling host included.
class ProxiedServer {
public:
    explicit ProxiedServer(HttpReply reply = HttpReply::Text(404, "not found"));
    HttpServer &Server() { return *server_; }

private:
    std::unique_ptr<HttpServer> server_;
};

// A connector whose hosts are scripted: each host resolves or not, then
// connects after a delay or fails, or throws. Every call is recorded.
class ScriptedConnector {
public:
    struct Host {
        bool resolves = true;
        std::chrono::milliseconds delay{0};
        int connectError = 0; // errno given back, 0 for a success
        bool throws = false;
        const char *what = "scripted failure";
    };
    void Script(const std::string &host, Host how);
    CandidateConnector Connector();

    // (host, port) of every connect, and the hosts resolved, in call order.
    std::vector<std::pair<std::string, uint16_t>> Connects() const;
    std::vector<std::string> Resolved() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Host> hosts_;
    std::map<uint32_t, std::string> byAddress_;
    std::vector<std::string> resolved_;
    std::vector<std::pair<std::string, uint16_t>> connects_;
};

} // namespace movira::test
