#include "NetworkTestKit.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/TestSupport.h"
#include "util/CosLog.h"

namespace movira::test {

LogCapture::LogCapture(const std::string &name) : dir_(ScratchDir(name)), log_(dir_) { Cos_LogInit(dir_.c_str()); }

LogCapture::~LogCapture()
{
    if (open_) Cos_LogClose();
}

std::vector<LogLine> LogCapture::Find(const std::string &function, const std::string &tag, const std::string &text)
{
    if (open_) {
        Cos_LogClose();
        open_ = false;
    }
    return log_.Find(function, tag, text);
}

int LogCapture::Count(const std::string &function, const std::string &tag, const std::string &text)
{
    return static_cast<int>(Find(function, tag, text).size());
}

ProxiedServer::ProxiedServer(HttpReply reply) : server_(std::make_unique<HttpServer>(std::move(reply)))
{
    // Before the first transfer; libcurl reads the lower-case name for http:// URLs.
    setenv("http_proxy", server_->Url("").c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
}

void ScriptedConnector::Script(const std::string &host, Host how)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_[host] = how;
    const uint32_t address = 0x0A000001u + static_cast<uint32_t>(byAddress_.size()); // 10.0.0.x
    byAddress_[address] = host;
}

CandidateConnector ScriptedConnector::Connector()
{
    CandidateConnector connector;
    connector.resolveFirstIPv4 = [this](const std::string &host) -> std::optional<in_addr> {
        std::unique_lock<std::mutex> lock(mutex_);
        resolved_.push_back(host);
        auto found = hosts_.find(host);
        if (found == hosts_.end() || !found->second.resolves) return std::nullopt;
        if (found->second.throws) {
            const std::string what = found->second.what;
            lock.unlock();
            throw std::runtime_error(what);
        }
        for (const auto &[address, name] : byAddress_)
            if (name == host) return in_addr{htonl(address)};
        return std::nullopt;
    };
    connector.connect = [this](in_addr address, uint16_t port, const CandidateConnector::StopTest &stopped) {
        Host how;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::string &host = byAddress_.at(ntohl(address.s_addr));
            connects_.emplace_back(host, port);
            how = hosts_.at(host);
        }
        // The delay is waited out in steps, each ended early by a stop, as the system's connect is.
        const auto end = std::chrono::steady_clock::now() + how.delay;
        while (std::chrono::steady_clock::now() < end) {
            if (stopped && stopped()) return ECANCELED;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(CandidateConnector::kStopPollMs), end - std::chrono::steady_clock::now()));
        }
        return how.connectError;
    };
    return connector;
}

std::vector<std::pair<std::string, uint16_t>> ScriptedConnector::Connects() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
}

std::vector<std::string> ScriptedConnector::Resolved() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return resolved_;
}

} // namespace movira::test
