/*
 * Puts each line together in memory first and writes it with one fwrite, so output from other
 * threads cannot land in the middle of it.
 */
#include "server/console.h"

#include <cstdio>
#include <ctime>

namespace server {
namespace {

// The error-log prefix: local date and time, "2026/12/15 06:38:33 ".
std::string LogPrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return {buf, n};
}

// Only whole seconds are shown in seconds: 1000 gives "1s", but 640 gives "640ms" and 1500 gives
// "1500ms".
std::string DelayText(std::chrono::milliseconds delay) {
    if (delay.count() >= 1000 && delay.count() % 1000 == 0) {
        return Join({std::to_string(delay.count() / 1000), "s"});
    }
    return Join({std::to_string(delay.count()), "ms"});
}

}  // namespace

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts) {
        s.append(p);
    }
    return s;
}

void WriteAcceptErrorLine(const std::string& text, std::chrono::milliseconds delay) {
    // The temporary strings behind Join's views live until this statement ends, after Join has
    // copied them.
    const std::string line =
        Join({LogPrefix(), "http: Accept error: ", text, "; retrying in ", DelayText(delay), "\n"});
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

// Flushes because stdout may hold the line in its buffer, unlike stderr.
void WriteFailureLine(const std::string& error) {
    const std::string line = Join({"Startproblem:  ", error, "\n"});
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
}

}  // namespace server
