// The service's own lines on the console: the failure that ends serving on standard output,
// and the accept errors that are retried on standard error.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

namespace server {

// The error-log line for a temporary accept failure, on standard error:
// "2026/12/15 06:38:33 http: Accept error: <text>; retrying in 5ms".
void WriteAcceptErrorLine(const std::string& text, std::chrono::milliseconds delay);

// "Startproblem:  <error>" and a line feed on standard output.
void WriteFailureLine(const std::string& error);

// The parts one after the other, for these lines and the error texts they carry. Texts are
// built with append throughout: g++ 12 warns falsely (-Wrestrict) about "literal" +
// std::string at -O2.
[[nodiscard]] std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace server
