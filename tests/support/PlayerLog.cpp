/*
 * Turns the player's log files into LogLine entries and filters them. Lines() reads the files anew
 * on each call, and Find and Since build on it, so they see what has been written up to that
 * moment. Positions count entries, not raw lines, because continuation lines are joined to the
 * entry before them.
 */
#include "PlayerLog.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace movira::test {

std::vector<LogLine> PlayerLog::Lines() const
{
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    // With ec given, a missing log directory yields an empty range, and so an empty result, in
    // place of an exception.
    for (const auto &entry : fs::directory_iterator(fs::path(dir_) / "log", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("mvr_run_", 0) == 0) files.emplace_back(entry.last_write_time(ec), entry.path());
    }
    std::sort(files.begin(), files.end());

    // "MM-DD HH:MM:SS(tid) TAG LEVEL: [function:line]text" or without the
    // bracket; a tag may hold spaces ("sei info").
    static const std::regex header(R"(^\d\d-\d\d \d\d:\d\d:\d\d\((\d+)\) (.+?) (\S+): (\[([^\]]*):-?\d+\])?)");
    std::vector<LogLine> lines;
    for (const auto &file : files) {
        std::ifstream in(file.second);
        for (std::string raw; std::getline(in, raw);) {
            std::smatch m;
            if (std::regex_search(raw, m, header)) {
                LogLine line;
                // "01-02 03:04:05(77) sei info WARN: [Run:12]hello" gives thread 77, tag "sei
                // info", level "WARN", function "Run" and text "hello". Without the bracket, group
                // 5 is unmatched and the function is empty.
                line.thread = std::stol(m[1]);
                line.tag = m[2];
                line.level = m[3];
                line.function = m[5];
                line.text = raw.substr(m[0].length());
                lines.push_back(line);
            } else if (!lines.empty()) {
                lines.back().text += "\n" + raw; // a message with line feeds of its own
            }
        }
    }
    return lines;
}

std::vector<LogLine> PlayerLog::Find(const std::string &function, const std::string &tag, const std::string &text) const
{
    std::vector<LogLine> found;
    for (const LogLine &line : Lines()) {
        if (!function.empty() && line.function != function) continue;
        if (!tag.empty() && line.tag != tag) continue;
        if (line.text.find(text) == std::string::npos) continue;
        found.push_back(line);
    }
    return found;
}

std::vector<LogLine> PlayerLog::Since(size_t n) const
{
    std::vector<LogLine> all = Lines();
    // Also keeps begin() + n from running past the end.
    if (n >= all.size()) return {};
    return std::vector<LogLine>(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
}

} // namespace movira::test
