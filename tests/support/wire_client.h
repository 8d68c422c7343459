// A blocking loopback client for tests that talk to the service over real sockets: every
// socket has a receive and send timeout, every read loop a deadline. Header-only, so the
// binary's own tests use it without linking anything of the service.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace wire {

// No single read or write waits longer than this; a server that hangs fails the test
// instead of hanging it.
inline constexpr int kTimeoutSeconds = 5;
// The Date value of every received head is replaced by this, so replies compare as bytes.
inline constexpr std::string_view kDateToken = "<date>";

// One reply as it came off the wire.
struct Reply {
    std::string raw;   // the exact bytes, Date value replaced by kDateToken
    std::string head;  // status line and fields up to and including the empty line, likewise
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;  // without its transfer framing
    bool chunked = false;

    [[nodiscard]] int status() const {
        int code = 0;
        if (status_line.size() >= 12) {
            (void)std::from_chars(status_line.data() + 9, status_line.data() + 12, code);
        }
        return code;
    }
    [[nodiscard]] bool Has(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return true;
            }
        }
        return false;
    }
    // The value of the first field with this name, or empty text.
    [[nodiscard]] std::string Field(std::string_view name) const {
        for (const auto& [n, v] : fields) {
            if (n == name) {
                return v;
            }
        }
        return "";
    }
};

// Replaces the value of every "Date" field in a reply head by kDateToken.
inline std::string MaskDate(std::string bytes) {
    std::size_t pos = 0;
    while ((pos = bytes.find("\r\nDate: ", pos)) != std::string::npos) {
        const std::size_t value = pos + 8;
        const std::size_t end = bytes.find("\r\n", value);
        if (end == std::string::npos) {
            break;
        }
        bytes.replace(value, end - value, kDateToken);
        pos = value;
    }
    return bytes;
}

enum class ParseStatus { NeedMore, Done, Bad };

namespace detail {

// A chunked body at the front of in: its data into out, its length in bytes into used.
inline ParseStatus Dechunk(std::string_view in, std::string& out, std::size_t& used) {
    std::size_t pos = 0;
    for (int chunks = 0; chunks < 1000000; ++chunks) {
        const std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) {
            return ParseStatus::NeedMore;
        }
        std::size_t size = 0;
        const auto [ptr, ec] = std::from_chars(in.data() + pos, in.data() + eol, size, 16);
        if (ec != std::errc() || ptr != in.data() + eol) {
            return ParseStatus::Bad;
        }
        pos = eol + 2;
        if (size == 0) {
            // No trailer fields from this server: the empty line ends the body.
            if (in.size() < pos + 2) {
                return ParseStatus::NeedMore;
            }
            if (in.substr(pos, 2) != "\r\n") {
                return ParseStatus::Bad;
            }
            used = pos + 2;
            return ParseStatus::Done;
        }
        if (in.size() < pos + size + 2) {
            return ParseStatus::NeedMore;
        }
        out.append(in.substr(pos, size));
        if (in.substr(pos + size, 2) != "\r\n") {
            return ParseStatus::Bad;
        }
        pos += size + 2;
    }
    return ParseStatus::Bad;
}

}  // namespace detail

// Parses one reply from the front of in into out and its length into used. A body with
// neither length nor chunked coding ends only at the close (eof). A reply to HEAD and an
// interim 1xx reply have no body.
inline ParseStatus ParseReply(std::string_view in, bool head_request, bool eof, Reply& out,
                              std::size_t& used) {
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
        return eof && !in.empty() ? ParseStatus::Bad : ParseStatus::NeedMore;
    }
    out = Reply{};
    const std::string_view head = in.substr(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    out.status_line = std::string(head.substr(0, line_end));
    if (out.status_line.rfind("HTTP/1.", 0) != 0) {
        return ParseStatus::Bad;
    }
    for (std::size_t pos = line_end + 2; pos < head_end; pos = line_end + 2) {
        line_end = head.find("\r\n", pos);
        const std::string_view line = head.substr(pos, line_end - pos);
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) {
            return ParseStatus::Bad;
        }
        out.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const std::size_t body_start = head.size();
    const std::string_view rest = in.substr(body_start);
    std::size_t body_used = 0;
    const int status = out.status();
    if (head_request || (status >= 100 && status < 200) || status == 204 || status == 304) {
        body_used = 0;
    } else if (out.Field("Transfer-Encoding") == "chunked") {
        out.chunked = true;
        const ParseStatus s = detail::Dechunk(rest, out.body, body_used);
        if (s != ParseStatus::Done) {
            return s == ParseStatus::NeedMore && eof ? ParseStatus::Bad : s;
        }
    } else if (out.Has("Content-Length")) {
        const std::string text = out.Field("Content-Length");
        std::size_t length = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec != std::errc() || ptr != text.data() + text.size()) {
            return ParseStatus::Bad;
        }
        if (rest.size() < length) {
            return eof ? ParseStatus::Bad : ParseStatus::NeedMore;
        }
        out.body = std::string(rest.substr(0, length));
        body_used = length;
    } else {
        if (!eof) {
            return ParseStatus::NeedMore;
        }
        out.body = std::string(rest);
        body_used = rest.size();
    }
    used = body_start + body_used;
    out.head = MaskDate(std::string(head));
    out.raw = MaskDate(std::string(in.substr(0, used)));
    return ParseStatus::Done;
}

class Client {
public:
    // Connects to the numeric address host (IPv4 or IPv6) and port; see connected().
    // receive_buffer: the kernel's receive buffer in bytes (0: the system's own); a small one
    // makes a client that reads slowly hold the server up as it would across a network.
    Client(const std::string& host, std::uint16_t port, int receive_buffer = 0) {
        sockaddr_storage addr{};
        socklen_t len = 0;
        int family = AF_INET;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            len = sizeof(sockaddr_in);
        } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
            family = AF_INET6;
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            len = sizeof(sockaddr_in6);
        } else {
            return;
        }
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        const timeval timeout{kTimeoutSeconds, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const int one = 1;
        (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (receive_buffer > 0) {
            (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
            error_ = errno;
            Close();
        }
    }
    ~Client() { Close(); }
    Client(Client&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)),
          error_(other.error_),
          pending_(std::move(other.pending_)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client& operator=(Client&&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    [[nodiscard]] int fd() const { return fd_; }
    // Why the connect or the last failed send failed, for a test's failure message: a refused
    // or timed-out connect reads differently from a connection the server reset.
    [[nodiscard]] std::string failure() const {
        if (error_ != 0) {
            return std::strerror(error_);
        }
        return connected() ? "no failure" : "not connected";
    }

    // Sends all bytes; false when the connection refused them. (EINTR: see ReadSome.)
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error_ = n < 0 ? errno : 0;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Sends the bytes piece bytes per send, with a short pause between sends so each one
    // reaches the server as a read of its own.
    bool SendInPieces(std::string_view bytes, std::size_t piece) {
        while (!bytes.empty()) {
            const std::size_t n = std::min(piece, bytes.size());
            if (!Send(bytes.substr(0, n))) {
                return false;
            }
            bytes.remove_prefix(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void ShutdownWrite() { (void)::shutdown(fd_, SHUT_WR); }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Reads until the server closes the connection (or a read times out) and returns every
    // byte received, with what earlier reads left over in front. closed_by_peer() tells
    // which of the two ended it.
    std::string ReadToClose() {
        std::string all = std::exchange(pending_, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        closed_ = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!ReadSome(all)) {
                break;
            }
        }
        return all;
    }
    [[nodiscard]] bool closed_by_peer() const { return closed_; }
    // The connection ended with a reset rather than an orderly close: whatever the server
    // had sent and the client not yet read may have been thrown away.
    [[nodiscard]] bool reset_by_peer() const { return reset_; }

    // Reads until count replies are complete, or the connection ends, or a read times out.
    // Bytes past the last reply are kept for the next call. head_request: the replies
    // answer HEAD requests.
    std::vector<Reply> ReadReplies(std::size_t count, bool head_request = false) {
        std::vector<Reply> replies;
        std::string buf = std::exchange(pending_, {});
        closed_ = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (replies.size() < count) {
            Reply reply;
            std::size_t used = 0;
            // Once the connection has ended, a body delimited by the close is complete.
            const ParseStatus s = ParseReply(buf, head_request, closed_, reply, used);
            if (s == ParseStatus::Done) {
                replies.push_back(std::move(reply));
                buf.erase(0, used);
                continue;
            }
            if (s == ParseStatus::Bad || closed_ || std::chrono::steady_clock::now() > deadline) {
                break;
            }
            if (!ReadSome(buf) && !closed_) {
                break;  // timed out
            }
        }
        buf.shrink_to_fit();  // a long reply's room is not kept for the bytes after it
        pending_ = std::move(buf);
        return replies;
    }
    // Reads exactly n bytes (fewer when the connection ends or a read times out).
    std::string ReadExactly(std::size_t n) {
        std::string buf = std::exchange(pending_, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (buf.size() < n && std::chrono::steady_clock::now() < deadline && ReadSome(buf)) {
        }
        if (buf.size() > n) {
            pending_ = buf.substr(n);
            buf.resize(n);
        }
        return buf;
    }
    // Whatever earlier reads left over plus one read's bytes; empty when the connection
    // ended or the read timed out.
    std::string ReadChunk() {
        std::string buf = std::exchange(pending_, {});
        if (buf.empty()) {
            (void)ReadSome(buf);
        }
        return buf;
    }
    // True when the server closes the connection in order (no reset) without sending
    // anything more.
    bool ServerClosesQuietly() {
        const std::string rest = ReadToClose();
        return closed_ && !reset_ && rest.empty();
    }

private:
    // One recv into buf. False when the connection ended (closed_ set) or the read timed out.
    // A thread that has used a completion ring is interrupted when the kernel takes that
    // ring down, and a read with a timeout then fails with EINTR: it is tried again.
    bool ReadSome(std::string& buf) {
        char chunk[65536];
        ssize_t n = 0;
        do {
            n = ::recv(fd_, chunk, sizeof chunk, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            buf.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            closed_ = true;
            reset_ = n < 0 && errno == ECONNRESET;
        }
        return false;
    }

    int fd_ = -1;
    int error_ = 0;
    std::string pending_;
    bool closed_ = false;
    bool reset_ = false;
};

// True when the host can connect to [::1].
inline bool HasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace wire
