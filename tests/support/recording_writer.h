// A response writer that only records what a handler or the router did, so they can be
// tested without any HTTP framing or sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace testing_support {

class RecordingWriter : public http::ResponseWriter {
public:
    http::HeaderMap& Header() override { return header; }
    void WriteStatus(int code) override {
        if (status == 0) {
            status = code;
        }
        ++status_calls;
    }
    void Write(std::string_view bytes) override {
        WriteStatus(200);
        body.append(bytes);
        ++write_calls;
    }
    // Takes a body whole, as the engine does, only when it ends within the reply buffer.
    bool TryHold(http::BodySource& source) override {
        if (const auto length = source.Length(); length && *length > http::kReplyBufferBytes) {
            return false;
        }
        std::string text;
        char piece[1000];
        while (std::size_t n = source.Read(piece)) {
            text.append(piece, n);
            if (text.size() > http::kReplyBufferBytes) {
                return false;
            }
        }
        Write(text);
        return true;
    }
    void WriteFrom(std::unique_ptr<http::BodySource> source) override {
        WriteStatus(200);
        ++write_calls;
        char piece[1000];
        while (std::size_t n = source->Read(piece)) {
            body.append(piece, n);
        }
    }

    http::HeaderMap header;
    int status = 0;  // 0: nothing written (the engine would send 200)
    int status_calls = 0;
    int write_calls = 0;
    std::string body;
};

}  // namespace testing_support
