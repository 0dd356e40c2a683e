#pragma once
// Reads the player's log under a log directory (<dir>/log/mvr_run_<n>.log) and
// finds its lines by function, tag and text.
#include <string>
#include <vector>

namespace movira::test {

struct LogLine {
    long thread = 0; // the id of the thread that wrote it
    std::string tag;
    std::string level; // "ERR", "WARN", "INFO", "INFFILTER", ...
    std::string function;
    std::string text; // the message, continuation lines included
};

class PlayerLog {
public:
    explicit PlayerLog(std::string logDir) : dir_(std::move(logDir)) {}

    // Every line written so far, in file order (newest file last).
    std::vector<LogLine> Lines() const;
    // Lines whose function and tag match exactly (an empty filter matches all)
    // and whose text contains the given text.
    std::vector<LogLine> Find(const std::string &function, const std::string &tag, const std::string &text) const;
    int Count(const std::string &function, const std::string &tag, const std::string &text) const
    {
        return static_cast<int>(Find(function, tag, text).size());
    }
    // Lines written after the first n lines (n = an earlier Lines().size()).
    std::vector<LogLine> Since(size_t n) const;

private:
    std::string dir_;
};

} // namespace movira::test
