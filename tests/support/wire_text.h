// Request and reply texts that tests over sockets and tests on byte strings both build: the
// requests, the server's fixed refusals, and the divisor body worked out the slow, obvious
// way as the oracle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using namespace std::string_literals;

// The service's divisor body for n, computed the slow, obvious way as the oracle.
inline std::string TeilerBody(std::int64_t n) {
    std::string body = "{\"Wert\":" + std::to_string(n) + ",\"Teiler\":[";
    std::vector<std::int64_t> high;
    for (std::int64_t i = 1; i * i <= n; ++i) {
        if (n % i == 0) {
            body += std::to_string(i) + ",";
            if (i != n / i) {
                high.push_back(n / i);
            }
        }
    }
    for (auto it = high.rbegin(); it != high.rend(); ++it) {
        body += std::to_string(*it) + ",";
    }
    if (body.back() == ',') {
        body.pop_back();
    }
    return body + "]}";
}

inline std::string Get(std::string_view target, std::string_view version = "HTTP/1.1",
                       std::string_view fields = "Host: a\r\n") {
    return "GET "s.append(target) + " " + std::string(version) + "\r\n" + std::string(fields) +
           "\r\n";
}

inline std::string Post(std::string_view body, std::string_view fields = "") {
    return "POST /addierer HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

inline std::string Refusal(std::string_view status_text, std::string_view body) {
    return "HTTP/1.1 "s.append(status_text) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

inline std::string BadRequest(std::string_view detail = "") {
    const std::string text =
        detail.empty() ? "400 Bad Request" : "400 Bad Request: "s.append(detail);
    return Refusal(text, text);
}

}  // namespace testing_support
