// The connection engine: idle waits, the synchronous fast path, the general coroutine path,
// reply framing on the wire and the persistent-connection decisions.
#include "server/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/basic_waitable_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_decoder.h"
#include "http/handler.h"
#include "http/http_date.h"
#include "http/reply_framer.h"
#include "http/request_head.h"
#include "http/target.h"

namespace server {
namespace {

using asio::ip::tcp;
// Everything here runs on one io_context's thread; naming its executor type (rather than the
// type-erased default) keeps sockets, pending operations and frames small.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
// Errors come back as values: a vanished client is an ordinary outcome, not an exception.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{});

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kStreamSlice = 16 * 1024;

// Per-thread scratch space. A connection's coroutine always resumes on the thread that
// started it, but other connections run on that thread while it waits: bytes in these
// buffers are valid only until the next suspension, and whatever must outlive one is copied
// into the connection's own storage first (Connection::Keep, Connection::WriteAll).
struct ThreadBuffers {
    std::vector<char> read = std::vector<char>(kReadChunk);
    std::string out;
    std::vector<char> slice = std::vector<char>(kStreamSlice);
};

ThreadBuffers& Buffers() {
    thread_local ThreadBuffers buffers;
    return buffers;
}

// Moves a view that pointed into [from, from + length) to the same offset from to. The old
// region may already be freed, so its address is only compared as a number.
void Rebase(std::string_view& v, std::uintptr_t from, std::size_t length, const char* to) {
    const auto at = reinterpret_cast<std::uintptr_t>(v.data());
    if (v.data() != nullptr && at >= from && at <= from + length) {
        v = std::string_view(to + (at - from), v.size());
    }
}

// The response writer handed to the router and the handlers: it holds the reply, so a body
// of up to the reply buffer's size goes out with an exact length after the handler returns.
class ReplyWriter final : public http::ResponseWriter {
public:
    http::HeaderMap& Header() override { return header_; }
    void WriteStatus(int code) override {
        if (status_ == 0) {
            status_ = code;
        }
    }
    void Write(std::string_view bytes) override {
        WriteStatus(200);
        if (source_ != nullptr) {
            return;
        }
        if (overflow_.empty() && held_size_ + bytes.size() <= http::kReplyBufferBytes) {
            std::copy(bytes.begin(), bytes.end(), held_.begin() + static_cast<long>(held_size_));
            held_size_ += bytes.size();
        } else {
            overflow_.append(bytes);
        }
    }
    void WriteFrom(std::unique_ptr<http::BodySource> source) override {
        WriteStatus(200);
        if (source_ == nullptr && overflow_.empty()) {
            source_ = std::move(source);
        }
    }

    [[nodiscard]] int status() const { return status_ == 0 ? 200 : status_; }
    [[nodiscard]] const http::HeaderMap& header() const { return header_; }

    // Pulls from a body source into the reply buffer until it holds one byte more than the
    // buffer's size, which tells a counted body from a streamed one.
    void FillFromSource() {
        while (source_ != nullptr && held_size_ < held_.size()) {
            const std::size_t n = source_->Read(
                std::span<char>(held_.data() + held_size_, held_.size() - held_size_));
            if (n == 0) {
                source_.reset();
            }
            held_size_ += n;
        }
    }
    // Everything held: the reply buffer's bytes, then what overflowed it.
    [[nodiscard]] std::string_view held() const { return {held_.data(), held_size_}; }
    [[nodiscard]] std::string_view overflow() const { return overflow_; }
    [[nodiscard]] std::size_t held_total() const { return held_size_ + overflow_.size(); }
    [[nodiscard]] bool body_complete() const { return source_ == nullptr; }
    http::BodySource* source() { return source_.get(); }

private:
    http::HeaderMap header_;
    int status_ = 0;
    std::array<char, http::kReplyBufferBytes + 1> held_;  // only the first held_size_ bytes count
    std::size_t held_size_ = 0;
    std::string overflow_;  // a handler that writes more than the buffer holds with Write
    std::unique_ptr<http::BodySource> source_;
};

// The parsed request, kept together so its views can be moved as one when the bytes they
// point into move.
struct Exchange {
    http::RequestHead head;
    http::Target target;
    http::Request request;
    std::size_t head_length = 0;
    bool head_in_input = true;  // the head's bytes are still at the front of the input
    std::string head_copy;      // the head's bytes once they had to leave the input

    void Rebase(std::uintptr_t from, std::size_t length, const char* to) {
        for (std::string_view* v :
             {&head.method, &head.target, &target.scheme, &target.authority, &target.raw_path,
              &target.raw_query, &request.method, &request.target, &request.raw_query,
              &request.scheme, &request.authority}) {
            server::Rebase(*v, from, length, to);
        }
    }
};

// What the reply still needs to know of its request once the handler is done.
struct ReplyPlan {
    bool http10 = false;
    bool head_request = false;
    bool keep_alive = true;
    bool close_field = false;  // "Connection: close" whatever the version
};

// The persistent-connection rules of RFC 9112 9.3 for a request answered in full.
// must_close: something about this request (a body left unread, framing that cannot be
// trusted) rules out a next one on the connection.
ReplyPlan PlanReply(const http::RequestHead& head, bool must_close, bool close_field) {
    ReplyPlan plan;
    plan.http10 = head.major == 1 && head.minor == 0;
    plan.head_request = head.method == "HEAD";
    plan.keep_alive = !must_close;
    if (plan.http10) {
        plan.keep_alive = plan.keep_alive && head.connection_keep_alive;
    } else if (head.connection_close) {
        plan.keep_alive = false;
    }
    plan.close_field = close_field;
    return plan;
}

// Frames the reply head into out and settles plan.keep_alive against the framing.
http::Framing FrameReplyHead(ReplyPlan& plan, ReplyWriter& writer, std::string& out) {
    writer.FillFromSource();
    const http::Framing framing = http::ChooseFraming(plan.http10, plan.head_request,
                                                      writer.body_complete(), writer.held_total());
    // An HTTP/1.0 client can keep the connection only when it can tell where the body
    // ends; HEAD replies have no body at all.
    if (plan.http10 && framing != http::Framing::ContentLength && !plan.head_request) {
        plan.keep_alive = false;
    }
    if (framing == http::Framing::UntilClose) {
        plan.keep_alive = false;
    }
    http::ConnectionField field = http::ConnectionField::None;
    if (plan.close_field || (!plan.keep_alive && !plan.http10)) {
        field = http::ConnectionField::Close;
    } else if (plan.keep_alive && plan.http10) {
        field = http::ConnectionField::KeepAlive;
    }
    out.clear();
    http::ReplyHead reply{};
    reply.status = writer.status();
    reply.http10 = plan.http10;
    reply.fields = &writer.header();
    reply.date = http::CurrentHttpDate();
    reply.framing = framing;
    reply.content_length = writer.held_total();
    reply.connection = field;
    http::AppendReplyHead(reply, out);
    return framing;
}

// Fills ex.request from the parsed head and target.
void BuildRequest(Exchange& ex) {
    http::Request& request = ex.request;
    request = http::Request{};
    request.method = ex.head.method;
    request.target = ex.head.target;
    request.path = ex.target.path;
    request.raw_query = ex.target.raw_query;
    request.has_query = ex.target.has_query;
    request.scheme = ex.target.scheme;
    request.authority = ex.target.authority;
}

class Connection {
public:
    Connection(Socket socket, const router::Router& router)
        : socket_(std::move(socket)), router_(router) {}

    // Waits, holding no coroutine and no buffer, until the client sends something; then
    // serves it. Owns the connection: when nothing is pending any more, it is gone.
    static void WaitIdle(std::unique_ptr<Connection> self);

private:
    enum class ReadResult { Data, WouldBlock, Closed };

    // Input: unconsumed bytes live either in the thread's read buffer (borrowed, the usual
    // case: nothing is copied) or in owned_, never in both.
    [[nodiscard]] std::string_view Input() const;
    void Consume(std::size_t n);
    // Before any suspension: moves borrowed bytes into owned_, and the views of the request
    // being served along with them.
    void Keep();
    ReadResult TryRead();
    Task<bool> ReadMore();
    // Writes a then b as far as the kernel takes them now. nullopt: the client has gone;
    // otherwise what is left to write (empty when all of it went).
    std::optional<std::string> WriteNow(std::string_view a, std::string_view b);
    Task<bool> WriteAll(std::string_view a, std::string_view b = {});
    void Close();

    // Serves what has arrived, one request after another: each one synchronously when all of
    // it is at hand and its reply fits the socket at once (no coroutine, no allocation);
    // otherwise by the general path, which can wait. Then back to waiting, or closed.
    static void ContinueBurst(std::unique_ptr<Connection> self);
    enum class Fast {
        Served,      // answered; the connection stays open
        Close,       // answered (or failed); close the connection
        Handed,      // the rest of the reply went to a task, which now owns the connection
        NotHandled,  // needs the general path; nothing was consumed or answered
    };
    static Fast TryServeNow(std::unique_ptr<Connection>& self);
    // The general path for one request; then the burst goes on.
    static Task<void> ServeOne(std::unique_ptr<Connection> self);
    // Finishes a reply the fast path began, then the burst goes on.
    static Task<void> FinishReply(std::unique_ptr<Connection> self, ReplyWriter writer,
                                  ReplyPlan plan);
    static Task<void> FinishWrite(std::unique_ptr<Connection> self, std::string rest,
                                  bool keep_alive);
    // Goes on with the burst from the loop's own stack. A task runs inline from the code that
    // spawns it until its first real wait, so a task that called straight on into the next
    // request would nest one level deeper per request of a long pipeline.
    static Task<void> ContinueLater(std::unique_ptr<Connection> self);
    Task<bool> ServeRequest();
    Task<void> Refuse(http::HeadError error);
    // Reads the body for a handler that wants it, up to limit bytes. nullopt: it could not
    // be read whole.
    Task<std::optional<std::string_view>> ReadBody(Exchange& ex, http::BodyDecoder& decoder,
                                                   std::size_t limit, std::string& storage);
    // Reads and discards the rest of a body up to limit bytes. True when it ended in time.
    Task<bool> DiscardBody(const http::RequestHead& head, http::BodyDecoder& decoder,
                           std::size_t limit);
    Task<bool> SendReply(ReplyPlan plan, ReplyWriter& writer);

    Socket socket_;
    const router::Router& router_;
    std::string owned_;
    std::size_t owned_pos_ = 0;
    const char* borrowed_ = nullptr;
    std::size_t borrowed_len_ = 0;
    Exchange* active_ = nullptr;  // the request whose views point into the input
};

std::string_view Connection::Input() const {
    if (borrowed_len_ > 0) {
        return {borrowed_, borrowed_len_};
    }
    return std::string_view(owned_).substr(owned_pos_);
}

void Connection::Consume(std::size_t n) {
    if (borrowed_len_ > 0) {
        borrowed_ += n;
        borrowed_len_ -= n;
        return;
    }
    owned_pos_ += n;
    if (owned_pos_ >= owned_.size()) {
        owned_.clear();
        owned_pos_ = 0;
    }
}

void Connection::Keep() {
    if (borrowed_len_ == 0) {
        return;
    }
    // Invariant: owned_ is empty while bytes are borrowed.
    owned_.assign(borrowed_, borrowed_len_);
    owned_pos_ = 0;
    if (active_ != nullptr && active_->head_in_input) {
        active_->Rebase(reinterpret_cast<std::uintptr_t>(borrowed_), borrowed_len_, owned_.data());
    }
    borrowed_ = nullptr;
    borrowed_len_ = 0;
}

Connection::ReadResult Connection::TryRead() {
    Keep();  // the read below reuses the thread's buffer
    std::vector<char>& buf = Buffers().read;
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return ReadResult::WouldBlock;
    }
    if (ec || n == 0) {
        return ReadResult::Closed;
    }
    if (owned_pos_ >= owned_.size()) {
        owned_.clear();
        owned_pos_ = 0;
        borrowed_ = buf.data();
        borrowed_len_ = n;
    } else {
        const auto before = reinterpret_cast<std::uintptr_t>(owned_.data());
        owned_.append(buf.data(), n);
        if (active_ != nullptr && active_->head_in_input &&
            reinterpret_cast<std::uintptr_t>(owned_.data()) != before) {
            active_->Rebase(before, owned_.size() - n, owned_.data());
        }
    }
    return ReadResult::Data;
}

Task<bool> Connection::ReadMore() {
    for (;;) {
        switch (TryRead()) {
            case ReadResult::Data:
                co_return true;
            case ReadResult::Closed:
                co_return false;
            case ReadResult::WouldBlock:
                break;
        }
        auto [ec] = co_await socket_.async_wait(Socket::wait_read, kNoThrow);
        if (ec) {
            co_return false;
        }
    }
}

std::optional<std::string> Connection::WriteNow(std::string_view a, std::string_view b) {
    std::size_t done = 0;
    const std::size_t total = a.size() + b.size();
    while (done < total) {
        std::array<asio::const_buffer, 2> bufs{};
        if (done < a.size()) {
            bufs = {asio::buffer(a.substr(done)), asio::buffer(b)};
        } else {
            bufs = {asio::buffer(b.substr(done - a.size())), asio::const_buffer()};
        }
        std::error_code ec;
        const std::size_t n = socket_.write_some(bufs, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            break;
        }
        if (ec) {
            return std::nullopt;  // the client has gone; nothing to report
        }
        done += n;
    }
    std::string rest;
    if (done < total) {
        // The client reads slower than we write: the rest waits in memory of this
        // connection's own, since a and b may be thread buffers.
        rest.reserve(total - done);
        if (done < a.size()) {
            rest.append(a.substr(done));
            rest.append(b);
        } else {
            rest.append(b.substr(done - a.size()));
        }
    }
    return rest;
}

Task<bool> Connection::WriteAll(std::string_view a, std::string_view b) {
    std::optional<std::string> rest = WriteNow(a, b);
    if (!rest) {
        co_return false;
    }
    if (rest->empty()) {
        co_return true;
    }
    Keep();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*rest), kNoThrow);
    co_return !ec;
}

void Connection::Close() {
    std::error_code ec;
    // Stop sending first, then throw away what the client already sent, so that closing
    // does not reset the connection and destroy a reply still on its way.
    socket_.shutdown(Socket::shutdown_send, ec);
    for (int i = 0; i < 4; ++i) {
        const std::size_t n = socket_.read_some(asio::buffer(Buffers().read), ec);
        if (ec || n == 0) {
            break;
        }
    }
    socket_.close(ec);
}

void Connection::WaitIdle(std::unique_ptr<Connection> self) {
    // Idle between requests: give back any input storage, so the connection costs its socket,
    // this object and one pending wait.
    if (self->owned_.capacity() > std::string().capacity()) {
        std::string().swap(self->owned_);
        self->owned_pos_ = 0;
    }
    Socket& socket = self->socket_;
    socket.async_wait(Socket::wait_read, [self = std::move(self)](std::error_code ec) mutable {
        if (ec) {
            return;  // the loop is shutting down; the socket closes with the object
        }
        switch (self->TryRead()) {
            case ReadResult::Closed:
                self->Close();
                return;
            case ReadResult::WouldBlock:  // woken without data after all
            case ReadResult::Data:
                break;
        }
        ContinueBurst(std::move(self));
    });
}

void Connection::ContinueBurst(std::unique_ptr<Connection> self) {
    while (!self->Input().empty()) {
        switch (TryServeNow(self)) {
            case Fast::Served:
                continue;
            case Fast::Close:
                self->Close();
                return;
            case Fast::Handed:
                return;
            case Fast::NotHandled: {
                // The general path may wait, and other connections reuse this thread's
                // buffer meanwhile.
                self->Keep();
                const Executor executor = self->socket_.get_executor();
                asio::co_spawn(executor, ServeOne(std::move(self)), asio::detached);
                return;
            }
        }
    }
    WaitIdle(std::move(self));
}

Connection::Fast Connection::TryServeNow(std::unique_ptr<Connection>& self) {
    Connection& c = *self;
    // Used only while nothing can suspend, so one per thread serves every connection on it,
    // and its path buffer is reused from request to request.
    thread_local Exchange ex;
    http::HeadParser parser;
    const http::HeadParser::Result parsed = parser.Parse(c.Input());
    if (parsed.status != http::HeadParser::Status::Done) {
        return Fast::NotHandled;
    }
    ex.head = parser.head();
    ex.head_length = parsed.head_length;
    const http::RequestHead& head = ex.head;
    if (!http::ParseTarget(head.target, ex.target)) {
        return Fast::NotHandled;
    }
    BuildRequest(ex);
    // Expectations, OPTIONS * and bodies that are not all here go the general way.
    if (head.expect_present || (head.method == "OPTIONS" && head.target == "*") ||
        head.framing == http::BodyFraming::Chunked) {
        return Fast::NotHandled;
    }
    const std::size_t body_length =
        head.framing == http::BodyFraming::ContentLength ? head.content_length : 0;
    if (c.Input().size() - ex.head_length < body_length || body_length > kUnreadBodyDrainBytes) {
        return Fast::NotHandled;
    }
    const router::Router::Resolution resolution = c.router_.Resolve(ex.request);
    if (resolution.kind == router::Router::Resolution::Kind::Handler &&
        resolution.handler->reads_body) {
        if (body_length > resolution.handler->max_body) {
            return Fast::NotHandled;
        }
        ex.request.body = c.Input().substr(ex.head_length, body_length);
    }

    // From here on the request is answered on this path.
    ReplyWriter writer;
    c.router_.Serve(resolution, writer, ex.request);
    // A body the handler did not read is all here and within the drain limit: consumed.
    c.Consume(ex.head_length + body_length);
    ReplyPlan plan = PlanReply(head, false, false);
    writer.FillFromSource();
    if (!writer.body_complete() || writer.held_total() > http::kReplyBufferBytes) {
        // A long body is streamed by a task.
        c.Keep();
        const Executor executor = c.socket_.get_executor();
        asio::co_spawn(executor, FinishReply(std::move(self), std::move(writer), plan),
                       asio::detached);
        return Fast::Handed;
    }
    std::string& out = Buffers().out;
    FrameReplyHead(plan, writer, out);
    const std::string_view body = plan.head_request ? std::string_view() : writer.held();
    std::optional<std::string> rest = c.WriteNow(out, body);
    if (!rest) {
        return Fast::Close;
    }
    if (rest->empty()) {
        return plan.keep_alive ? Fast::Served : Fast::Close;
    }
    c.Keep();
    const Executor executor = c.socket_.get_executor();
    asio::co_spawn(executor, FinishWrite(std::move(self), std::move(*rest), plan.keep_alive),
                   asio::detached);
    return Fast::Handed;
}

Task<void> Connection::ServeOne(std::unique_ptr<Connection> self) {
    bool open = false;
    try {
        open = co_await self->ServeRequest();
    } catch (const std::exception&) {
        // Out of memory or similar: this connection ends, the server goes on.
    }
    if (!open) {
        self->Close();
        co_return;
    }
    co_await ContinueLater(std::move(self));
}

Task<void> Connection::FinishReply(std::unique_ptr<Connection> self, ReplyWriter writer,
                                   ReplyPlan plan) {
    bool open = false;
    try {
        open = co_await self->SendReply(plan, writer);
    } catch (const std::exception&) {
    }
    if (!open) {
        self->Close();
        co_return;
    }
    co_await ContinueLater(std::move(self));
}

Task<void> Connection::FinishWrite(std::unique_ptr<Connection> self, std::string rest,
                                   bool keep_alive) {
    auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(rest), kNoThrow);
    if (ec || !keep_alive) {
        self->Close();
        co_return;
    }
    co_await ContinueLater(std::move(self));
}

Task<void> Connection::ContinueLater(std::unique_ptr<Connection> self) {
    self->Keep();  // other connections use the thread's buffer before this one resumes
    co_await asio::post(self->socket_.get_executor(), asio::use_awaitable_t<Executor>{});
    ContinueBurst(std::move(self));
}

Task<void> Connection::Refuse(http::HeadError error) {
    co_await WriteAll(http::RefusalReply(error));
    if (error == http::HeadError::TooLarge) {
        // Stop sending, give the client half a second to read the reply, then close. A timer,
        // so the thread goes on serving other connections meanwhile.
        std::error_code ec;
        socket_.shutdown(Socket::shutdown_send, ec);
        Timer timer(socket_.get_executor());
        timer.expires_after(std::chrono::milliseconds(500));
        co_await timer.async_wait(kNoThrow);
    }
}

Task<std::optional<std::string_view>> Connection::ReadBody(Exchange& ex, http::BodyDecoder& decoder,
                                                           std::size_t limit,
                                                           std::string& storage) {
    const http::RequestHead& head = ex.head;
    if (head.framing == http::BodyFraming::None) {
        co_return std::string_view();
    }
    const bool send_continue = head.expect_continue && head.AtLeast11();
    if (!send_continue && head.framing == http::BodyFraming::ContentLength &&
        head.content_length <= limit && Input().size() - ex.head_length >= head.content_length) {
        // The whole body came with the head: hand it over where it lies.
        const auto length = static_cast<std::size_t>(head.content_length);
        const std::string_view body = Input().substr(ex.head_length, length);
        (void)decoder.Feed(body, nullptr);
        co_return body;
    }
    // From here on the connection may wait, so the head leaves the input buffer.
    ex.head_copy.assign(Input().data(), ex.head_length);
    ex.Rebase(reinterpret_cast<std::uintptr_t>(Input().data()), ex.head_length,
              ex.head_copy.data());
    ex.head_in_input = false;
    Consume(ex.head_length);
    if (send_continue && !co_await WriteAll(http::kContinueReply)) {
        co_return std::nullopt;
    }
    for (;;) {
        const std::string_view in = Input();
        const auto r = decoder.Feed(in, &storage);
        Consume(r.consumed);
        if (storage.size() > limit) {
            co_return std::nullopt;
        }
        if (r.status == http::BodyDecoder::Status::Done) {
            co_return std::string_view(storage);
        }
        if (r.status == http::BodyDecoder::Status::Error) {
            co_return std::nullopt;
        }
        if (!co_await ReadMore()) {
            co_return std::nullopt;
        }
    }
}

Task<bool> Connection::DiscardBody(const http::RequestHead& head, http::BodyDecoder& decoder,
                                   std::size_t limit) {
    const std::uint64_t start = decoder.decoded();
    if (head.framing == http::BodyFraming::ContentLength && head.content_length - start > limit) {
        co_return false;  // known to be too long: reading any of it would be wasted
    }
    for (;;) {
        const auto r = decoder.Feed(Input(), nullptr);
        Consume(r.consumed);
        // More than the limit means more remained than we are willing to read, even when it
        // happens to have arrived already.
        if (r.status == http::BodyDecoder::Status::Error || decoder.decoded() - start > limit) {
            co_return false;
        }
        if (r.status == http::BodyDecoder::Status::Done) {
            co_return true;
        }
        if (!co_await ReadMore()) {
            co_return false;
        }
    }
}

Task<bool> Connection::ServeRequest() {
    http::HeadParser parser;
    http::HeadParser::Result parsed;
    for (;;) {
        parsed = parser.Parse(Input());
        if (parsed.status != http::HeadParser::Status::NeedMore) {
            break;
        }
        if (!co_await ReadMore()) {
            co_return false;  // gone before a complete head: nobody to answer
        }
    }
    if (parsed.status == http::HeadParser::Status::Error) {
        co_await Refuse(parsed.error);
        co_return false;
    }

    Exchange ex;
    ex.head = parser.head();
    ex.head_length = parsed.head_length;
    if (!http::ParseTarget(ex.head.target, ex.target)) {
        co_await Refuse(http::HeadError::BadRequest);
        co_return false;
    }
    BuildRequest(ex);
    http::Request& request = ex.request;
    active_ = &ex;
    struct Deactivate {
        Exchange*& active;
        ~Deactivate() { active = nullptr; }
    } deactivate{active_};

    const http::RequestHead& head = ex.head;
    http::BodyDecoder decoder(head.framing, head.content_length);
    ReplyWriter writer;
    bool body_read = head.framing == http::BodyFraming::None;
    bool must_close = head.length_conflict;  // RFC 9112 6.3: no further request is trusted
    bool close_field = false;                // "Connection: close" whatever the version

    if (head.expect_present && !head.expect_continue) {
        // RFC 9110 10.1.1: an expectation we cannot meet.
        writer.WriteStatus(417);
        co_await SendReply(PlanReply(head, true, true), writer);
        co_return false;
    }

    std::string body_storage;
    if (head.method == "OPTIONS" && head.target == "*") {
        // The server's own answer about itself; the router never sees it.
        writer.Header().Set("Content-Length", "0");
        writer.WriteStatus(200);
        const auto body = co_await ReadBody(ex, decoder, kOptionsBodyBytes, body_storage);
        body_read = true;
        if (!body) {
            must_close = true;
            close_field = true;
        }
    } else {
        const router::Router::Resolution resolution = router_.Resolve(request);
        if (resolution.kind == router::Router::Resolution::Kind::Handler &&
            resolution.handler->reads_body) {
            request.body =
                co_await ReadBody(ex, decoder, resolution.handler->max_body, body_storage);
            body_read = true;
        }
        router_.Serve(resolution, writer, request);
    }

    // The request's views are dead from here on; only the body framing still matters.
    if (ex.head_in_input) {
        std::size_t used = ex.head_length;
        if (body_read && head.framing == http::BodyFraming::ContentLength && decoder.done()) {
            used += static_cast<std::size_t>(head.content_length);
        }
        Consume(used);
        ex.head_in_input = false;
    }
    active_ = nullptr;

    if (!decoder.done()) {
        if (!body_read && head.expect_continue && head.AtLeast11()) {
            // The client is waiting for our go-ahead before it sends the body; it never
            // came, so the connection cannot carry another request.
            must_close = true;
        } else if (!co_await DiscardBody(head, decoder, kUnreadBodyDrainBytes)) {
            must_close = true;
            close_field = true;
        }
    }

    co_return co_await SendReply(PlanReply(head, must_close, close_field), writer);
}

Task<bool> Connection::SendReply(ReplyPlan plan, ReplyWriter& writer) {
    std::string& out = Buffers().out;
    const http::Framing framing = FrameReplyHead(plan, writer, out);
    const bool keep_alive = plan.keep_alive;
    if (plan.head_request) {
        co_return co_await WriteAll(out) && keep_alive;
    }
    switch (framing) {
        case http::Framing::ContentLength:
        case http::Framing::NoLength:
            co_return co_await WriteAll(out, writer.held()) && keep_alive;
        case http::Framing::UntilClose:
            if (!co_await WriteAll(out, writer.held())) {
                co_return false;
            }
            if (!writer.overflow().empty() && !co_await WriteAll(writer.overflow())) {
                co_return false;
            }
            break;
        case http::Framing::Chunked: {
            std::string first;
            first.reserve(writer.held_total() + 16);
            first.append(writer.held());
            first.append(writer.overflow());
            http::AppendChunk(first, out);
            if (!co_await WriteAll(out)) {
                co_return false;
            }
            break;
        }
    }
    // A streamed body: one slice at a time, so only this slice is ever held in memory.
    const bool chunked = framing == http::Framing::Chunked;
    while (http::BodySource* source = writer.source()) {
        std::vector<char>& slice = Buffers().slice;
        const std::size_t n = source->Read(std::span<char>(slice.data(), slice.size()));
        std::string& frame = Buffers().out;
        frame.clear();
        if (n == 0) {
            break;
        }
        if (chunked) {
            http::AppendChunk(std::string_view(slice.data(), n), frame);
        } else {
            frame.append(slice.data(), n);
        }
        if (!co_await WriteAll(frame)) {
            co_return false;
        }
        // Let the thread's other connections have a turn between slices: a long body
        // written to a fast reader never blocks, and would otherwise hold the thread for its
        // whole length.
        Keep();
        co_await asio::post(socket_.get_executor(), asio::use_awaitable_t<Executor>{});
    }
    if (chunked) {
        co_return co_await WriteAll(http::kLastChunk) && keep_alive;
    }
    co_return false;  // a body delimited by the close
}

}  // namespace

void StartConnection(asio::io_context& loop, int fd, const router::Router& router) {
    int domain = AF_INET6;
    socklen_t len = sizeof domain;
    (void)::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    try {
        Socket socket(loop.get_executor());
        std::error_code ec;
        socket.assign(domain == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
        // Reads and writes are tried first and waited for only when they would block; without
        // this, a try would wait inside the call and stall the whole thread.
        if (!ec) {
            socket.non_blocking(true, ec);
        }
        if (ec) {
            ::close(fd);
            return;
        }
        Connection::WaitIdle(std::make_unique<Connection>(std::move(socket), router));
    } catch (const std::exception&) {
        // No memory for this connection: drop it, keep serving the others.
    }
}

}  // namespace server
