// The connection's rules in one place. A request goes through the phases in order:
//   Head   - its head arrives and is parsed (a refusal ends the connection here);
//   Body   - for a handler that reads it, the whole body is read first ("100 Continue" first
//            where asked for);
//   (the request is dispatched: its one handler runs, be it a route's, the dispatcher's own
//   reply or the server's own answer, and the reply it wrote is held)
//   Drain  - a body nobody read is thrown away, up to a bound, before the reply head is
//            framed, because whether the connection stays open is part of that head;
//   Stream - a body longer than the reply buffer is pulled from its source slice by slice;
// then the next request, or the end of the connection.
#include "http/session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "http/body_decoder.h"
#include "http/reply_framer.h"
#include "http/request_head.h"
#include "http/target.h"

namespace http {
namespace {

bool IsOptionsStar(const RequestHead& head) {
    return head.method == "OPTIONS" && head.target == "*";
}

// The server's own answers are handlers like the routes' ones, so their replies take the
// same path as every other.

// About the server itself (RFC 9110 9.3.7). A body is allowed; it is read and thrown away.
void ServeOptionsStar(ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "0");
    w.WriteStatus(200);
}
constexpr Handler kOptionsStar{&ServeOptionsStar, true, kOptionsBodyBytes};

// RFC 9110 10.1.1: an expectation we cannot meet ends the exchange here.
void ServeExpectationFailed(ResponseWriter& w, Request&) {
    w.WriteStatus(417);
}
constexpr Handler kExpectationFailed{&ServeExpectationFailed, false, 0};

}  // namespace

enum class Session::Phase : unsigned char { Head, Body, Drain, Stream, Close, CloseAfterPause };

// The response writer handed to the dispatcher and the handlers. It holds the reply, so a
// body of up to the reply buffer's size goes out with an exact length after the handler
// returns.
class Session::ReplyWriter final : public ResponseWriter {
public:
    HeaderMap& Header() override { return header_; }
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
        if (overflow_.empty() && held_size_ + bytes.size() <= kReplyBufferBytes) {
            std::copy(bytes.begin(), bytes.end(), held_.begin() + static_cast<long>(held_size_));
            held_size_ += bytes.size();
        } else {
            overflow_.append(bytes);
        }
    }
    void WriteFrom(std::unique_ptr<BodySource> source) override {
        WriteStatus(200);
        if (source_ == nullptr && overflow_.empty()) {
            source_ = std::move(source);
        }
    }

    [[nodiscard]] int status() const { return status_ == 0 ? 200 : status_; }
    [[nodiscard]] const HeaderMap& header() const { return header_; }

    bool TryHold(BodySource& body) override {
        if (source_ != nullptr || !overflow_.empty()) {
            return false;  // what came before is past the buffer already
        }
        if (const std::optional<std::size_t> length = body.Length();
            length && *length > kReplyBufferBytes - held_size_) {
            return false;
        }
        const std::size_t before = held_size_;
        if (!Fill(body)) {
            held_size_ = before;
            return false;
        }
        WriteStatus(200);
        return true;
    }

    // Pulls from the handed-over body source until the buffer holds one byte more than
    // kReplyBufferBytes, which tells a counted body from a streamed one.
    void FillFromSource() {
        if (source_ != nullptr && Fill(*source_)) {
            source_.reset();
        }
    }
    // Everything held: the reply buffer's bytes, then what overflowed it.
    [[nodiscard]] std::string_view held() const { return {held_.data(), held_size_}; }
    [[nodiscard]] std::string_view overflow() const { return overflow_; }
    [[nodiscard]] std::size_t held_total() const { return held_size_ + overflow_.size(); }
    [[nodiscard]] bool body_complete() const { return source_ == nullptr; }
    std::unique_ptr<BodySource> TakeSource() { return std::move(source_); }

private:
    // Reads body into the reply buffer: true when it ended there, false when the buffer
    // filled up first, one byte past kReplyBufferBytes.
    bool Fill(BodySource& body) {
        while (held_size_ < held_.size()) {
            const std::size_t n =
                body.Read(std::span<char>(held_.data() + held_size_, held_.size() - held_size_));
            if (n == 0) {
                return true;
            }
            held_size_ += n;
        }
        return false;
    }

    HeaderMap header_;
    int status_ = 0;
    std::array<char, kReplyBufferBytes + 1> held_;  // only the first held_size_ bytes count
    std::size_t held_size_ = 0;
    std::string overflow_;  // a handler that writes more than the buffer holds with Write
    std::unique_ptr<BodySource> source_;
};

// A request whose body is still arriving, prepared once: the head's bytes, copied because
// the input moves on past them, and the target and request bound to that copy.
struct Session::Prepared {
    std::string head;
    Target target;
    Request request;
};

// Everything a request needs that must outlive one call. Views never point into it from
// outside: the request's views are bound from the parser's offsets when it is prepared.
struct Session::Exchange {
    HeadParser parser;
    std::size_t head_length = 0;
    const Handler* handler = nullptr;    // who answers, from the head on
    std::unique_ptr<Prepared> prepared;  // only while the body is still arriving
    bool head_request = false;
    BodyDecoder decoder;
    std::string body;  // the body read for the handler
    MustClose must_close = MustClose::No;
    // The client may hold its body back for a go-ahead it never got, so it is not drained.
    bool body_withheld = false;
    bool drained = false;    // the unread body was drained, or gave up on
    ReplyDecision decision;  // from the reply head on
    // Drain phase: the held reply and where the unread part of the body began.
    std::unique_ptr<ReplyWriter> reply;
    std::uint64_t drain_start = 0;
    // Stream phase.
    std::unique_ptr<BodySource> source;

    // Causes only add up: a quiet one never hides one the reply must announce.
    void Close(MustClose why) { must_close = std::max(must_close, why); }

    // Ready for the next request on the same connection, as a fresh Exchange would be. Field
    // by field, since on a pipelined connection this runs for every request: the owners are
    // already empty by now (the prepared head and the body source are dropped as soon as
    // they are used), and building a whole Exchange only to move it over showed up as a
    // real share of a pipelined request's time.
    void Reset() {
        parser.Reset();
        head_length = 0;
        handler = nullptr;
        prepared.reset();
        head_request = false;
        decoder = BodyDecoder();
        if (body.capacity() > std::string().capacity()) {
            std::string().swap(body);  // a body read for a handler leaves no room held
        } else {
            body.clear();
        }
        must_close = MustClose::No;
        body_withheld = false;
        drained = false;
        decision = ReplyDecision();
        reply.reset();
        drain_start = 0;
        source.reset();
    }
};

struct Session::Progress {
    // Bytes that arrived and are not consumed yet: part of a request, or requests held back
    // while the output was over its bound. The current request's first byte is at the front.
    std::string input;
    std::size_t input_begin = 0;  // input before this was consumed already
    Exchange ex;
};

Session::Session(const Dispatcher& dispatcher, DateSource date)
    : dispatcher_(&dispatcher), date_(date), phase_(Phase::Head) {}
Session::~Session() = default;

Session::Progress& Session::progress() {
    if (progress_ == nullptr) {
        progress_ = std::make_unique<Progress>();
    }
    return *progress_;
}

std::string& Session::Out() {
    if (out_ == nullptr) {
        out_ = std::make_unique<std::string>();
    }
    if (sent_ != 0) {
        // A reader that keeps up only just never empties the buffer: what went out is dropped
        // before more is added, or the buffer would grow by everything ever sent while the
        // bound counts only what waits. Moves at most the bound's worth per step.
        out_->erase(0, sent_);
        sent_ = 0;
    }
    return *out_;
}

std::size_t Session::Pending() const {
    return out_ == nullptr ? 0 : out_->size() - sent_;
}

bool Session::OutputFull() const {
    return Pending() >= output_bound_;
}

std::string_view Session::Output() const {
    if (out_ == nullptr) {
        return {};
    }
    return std::string_view(*out_).substr(sent_);
}

void Session::Sent(std::size_t n) {
    sent_ += n;
    if (out_ != nullptr && sent_ >= out_->size()) {
        out_->clear();
        sent_ = 0;
    }
}

Session::Next Session::next() const {
    switch (phase_) {
        case Phase::Close:
            return Next::Close;
        case Phase::CloseAfterPause:
            return Next::CloseAfterPause;
        case Phase::Stream:
            return Next::Continue;
        default:
            return held_back_ ? Next::Continue : Next::Read;
    }
}

void Session::BorrowOutput(std::unique_ptr<std::string>& spare) {
    if (out_ == nullptr) {
        out_ = std::move(spare);
        sent_ = 0;
    }
}

void Session::ReturnOutput(std::unique_ptr<std::string>& spare) {
    if (Pending() != 0 || out_ == nullptr) {
        return;
    }
    // A buffer grown far past the bound by one long reply head is not worth keeping warm.
    if (spare == nullptr && out_->capacity() <= 2 * kOutputHighWater) {
        out_->clear();
        spare = std::move(out_);
    }
    out_.reset();
    sent_ = 0;
}

void Session::Receive(std::string_view bytes) {
    Run(bytes);
}

void Session::ReceiveEnd() {
    ended_ = true;
    Run({});
}

void Session::Continue() {
    Run({});
}

void Session::Run(std::string_view fresh) {
    if (phase_ == Phase::Close || phase_ == Phase::CloseAfterPause) {
        return;  // whatever else the client sends is not read
    }
    // Fresh bytes are served where they lie; only when earlier bytes wait are they appended.
    const bool from_kept = progress_ != nullptr && progress_->input_begin < progress_->input.size();
    if (from_kept) {
        std::string& input = progress_->input;
        // What was consumed is dropped only once it is most of the buffer, so a long
        // pipeline taken a few requests per turn is not moved again on every turn.
        if (!fresh.empty() && 2 * progress_->input_begin >= input.size()) {
            input.erase(0, progress_->input_begin);
            progress_->input_begin = 0;
        }
        input.append(fresh);
    }
    std::string_view in =
        from_kept ? std::string_view(progress_->input).substr(progress_->input_begin) : fresh;
    held_back_ = false;
    answered_ = 0;
    for (;;) {
        if (OutputFull()) {
            held_back_ = true;
            break;
        }
        if (answered_ >= kRequestsPerTurn) {
            // The turn is up; the rest waits for the next call, which the socket layer makes
            // after the other connections of its loop had theirs.
            held_back_ = !in.empty() || phase_ == Phase::Stream;
            break;
        }
        if (!Step(in)) {
            break;
        }
    }
    Keep(in, from_kept);
}

void Session::Keep(std::string_view rest, bool from_kept) {
    if (phase_ == Phase::Close || phase_ == Phase::CloseAfterPause) {
        unread_ = !ended_ && (unread_ || !rest.empty());
        progress_.reset();
        return;
    }
    if (from_kept) {
        std::string& input = progress_->input;
        progress_->input_begin = input.size() - rest.size();
        if (rest.empty()) {
            input.clear();
            progress_->input_begin = 0;
        }
    } else if (!rest.empty()) {
        progress().input.assign(rest);
        progress_->input_begin = 0;
    }
    // Between requests with nothing left over, the connection holds no request state at all.
    if (phase_ == Phase::Head && progress_ != nullptr && progress_->input.empty()) {
        progress_.reset();
        return;
    }
    if (progress_ != nullptr && progress_->input.capacity() > 2 * progress_->input.size() + 64) {
        progress_->input.shrink_to_fit();  // a long burst consumed: give the room back
    }
}

bool Session::Step(std::string_view& in) {
    switch (phase_) {
        case Phase::Head:
            return StepHead(in);
        case Phase::Body:
            return StepBody(in);
        case Phase::Drain:
            return StepDrain(in);
        case Phase::Stream:
            return StepStream();
        case Phase::Close:
        case Phase::CloseAfterPause:
            return false;
    }
    return false;
}

bool Session::Prepare(std::string_view head_bytes, Target& target, Request& request) {
    Exchange& p = progress_->ex;
    // The head's views are bound to the bytes the parser last saw; only a copy of them, made
    // for a body still to come, needs them bound anew.
    if (p.parser.head().method.data() != head_bytes.data()) {
        (void)p.parser.Parse(head_bytes);
    }
    const RequestHead& head = p.parser.head();
    if (!ParseTarget(head.target, target)) {
        return false;
    }
    request.method = head.method;
    BindTarget(head.target, target, request);
    if (head.expect_present && !head.expect_continue) {
        p.handler = &kExpectationFailed;
        p.Close(MustClose::Saying);
    } else if (IsOptionsStar(head)) {
        p.handler = &kOptionsStar;  // the dispatcher never sees it
    } else {
        p.handler = dispatcher_->Find(request);
    }
    return true;
}

bool Session::StepHead(std::string_view& in) {
    if (in.empty() && progress_ == nullptr) {
        if (ended_) {
            phase_ = Phase::Close;  // the client is done; nothing half-sent to answer
        }
        return false;
    }
    Exchange& p = progress().ex;
    const HeadParser::Result parsed = p.parser.Parse(in);
    if (parsed.status == HeadParser::Status::NeedMore) {
        if (ended_) {
            phase_ = Phase::Close;  // gone before a complete head: nobody to answer
        }
        return false;
    }
    if (parsed.status == HeadParser::Status::Error) {
        Refuse(parsed.error);
        return false;
    }
    p.head_length = parsed.head_length;
    const RequestHead& head = p.parser.head();
    p.head_request = head.method == "HEAD";
    p.decoder = BodyDecoder(head.framing, head.content_length);
    if (head.length_conflict) {
        p.Close(MustClose::Quietly);  // RFC 9112 6.3: no further request is trusted
    }
    const bool send_continue = head.expect_continue && head.AtLeast11();

    // The request's views may stay on the arrived bytes only when its handler runs before
    // this call returns, which is certain when the whole body (or none) came with the head.
    // Otherwise the head's bytes are copied first and the request is prepared from the copy,
    // once, whether the handler then reads the body or not.
    const bool body_here = head.framing == BodyFraming::None ||
                           (head.framing == BodyFraming::ContentLength && !send_continue &&
                            in.size() - p.head_length >= head.content_length);
    Prepared here;
    Prepared* prepared = &here;
    std::string_view head_bytes = in.substr(0, p.head_length);
    if (!body_here) {
        p.prepared = std::make_unique<Prepared>();
        prepared = p.prepared.get();
        prepared->head.assign(head_bytes);
        head_bytes = prepared->head;
    }
    Request& request = prepared->request;
    if (!Prepare(head_bytes, prepared->target, request)) {
        Refuse(HeadError::BadRequest);
        return false;
    }
    in.remove_prefix(p.head_length);

    const Handler& handler = *p.handler;
    p.body_withheld = p.handler == &kExpectationFailed || (send_continue && !handler.reads_body);
    if (!handler.reads_body || head.framing == BodyFraming::None) {
        // The body, if any, is nobody's: it is drained after the reply is written. A handler
        // that reads an absent body gets it empty.
        if (handler.reads_body) {
            request.body = std::string_view();
        }
        Dispatch(request);
        return true;
    }
    if (body_here && head.content_length <= handler.max_body) {
        // The whole body came with the head: it is handed over where it lies.
        const auto length = static_cast<std::size_t>(head.content_length);
        request.body = in.substr(0, length);
        (void)p.decoder.Feed(*request.body, nullptr);
        in.remove_prefix(length);
        Dispatch(request);
        return true;
    }
    if (send_continue) {
        Out().append(kContinueReply);
    }
    phase_ = Phase::Body;
    // A body that is here but over the handler's bound fails at once, on the arrived bytes.
    return TakeBody(in, request);
}

bool Session::StepBody(std::string_view& in) {
    return TakeBody(in, progress_->ex.prepared->request);
}

bool Session::TakeBody(std::string_view& in, Request& request) {
    Exchange& p = progress_->ex;
    const BodyRead read = ReadBody(in, 0, p.handler->max_body, &p.body);
    if (read == BodyRead::NeedMore) {
        return false;
    }
    if (read == BodyRead::Complete) {
        request.body = std::string_view(p.body);
    } else if (p.handler == &kOptionsStar) {
        p.Close(MustClose::Saying);
    }
    Dispatch(request);
    return true;
}

Session::BodyRead Session::ReadBody(std::string_view& in, std::uint64_t start, std::uint64_t limit,
                                    std::string* out) {
    BodyDecoder& decoder = progress_->ex.decoder;
    for (;;) {
        // Never take more than one byte past the limit, whatever arrived.
        const std::uint64_t room = limit + 1 - (decoder.decoded() - start);
        const BodyDecoder::Result r =
            decoder.Feed(in.substr(0, static_cast<std::size_t>(room)), out);
        in.remove_prefix(r.consumed);
        // More than the limit means more remained than we are willing to take, even when it
        // happens to have arrived already.
        if (r.status == BodyDecoder::Status::Error || decoder.decoded() - start > limit) {
            return BodyRead::Failed;
        }
        if (r.status == BodyDecoder::Status::Done) {
            return BodyRead::Complete;
        }
        if (in.empty()) {
            // The client stopped before the end of the body, or more is to come.
            return ended_ ? BodyRead::Failed : BodyRead::NeedMore;
        }
    }
}

void Session::Dispatch(Request& request) {
    ++answered_;
    ReplyWriter writer;
    Exchange& p = progress_->ex;
    p.handler->serve(writer, request);
    // The request's views are dead from here on; only the body framing still matters.
    p.body.clear();
    p.prepared.reset();
    SendReply(writer);
}

void Session::SendReply(ReplyWriter& writer) {
    Exchange& p = progress_->ex;
    if (!p.decoder.done() && !p.drained) {
        if (p.body_withheld) {
            // The body may never come, and whatever does cannot be told apart from a next
            // request: the connection cannot carry another one.
            p.Close(MustClose::Quietly);
        } else {
            p.drain_start = p.decoder.decoded();
            p.reply = std::make_unique<ReplyWriter>(std::move(writer));
            phase_ = Phase::Drain;
            return;
        }
    }
    FrameReply(writer);
}

bool Session::StepDrain(std::string_view& in) {
    Exchange& p = progress_->ex;
    const RequestHead& head = p.parser.head();
    const std::uint64_t limit = kUnreadBodyDrainBytes;
    BodyRead drained = BodyRead::Failed;
    // A counted remainder known to be too long is not read at all: it would be wasted.
    if (head.framing != BodyFraming::ContentLength ||
        head.content_length - p.drain_start <= limit) {
        drained = ReadBody(in, p.drain_start, limit, nullptr);
        if (drained == BodyRead::NeedMore) {
            return false;
        }
    }
    if (drained == BodyRead::Failed) {
        p.Close(MustClose::Saying);
    }
    p.drained = true;
    const std::unique_ptr<ReplyWriter> writer = std::move(p.reply);
    SendReply(*writer);
    return true;
}

void Session::FrameReply(ReplyWriter& writer) {
    Exchange& p = progress_->ex;
    writer.FillFromSource();
    // Only the head's flags are read: its views may be bound to bytes long gone by now.
    const RequestHead& head = p.parser.head();
    ReplyFacts facts;
    facts.http10 = head.major == 1 && head.minor == 0;
    facts.head_request = p.head_request;
    facts.close_token = head.connection_close;
    facts.keep_alive_token = head.connection_keep_alive;
    facts.must_close = p.must_close;
    facts.body_complete = writer.body_complete();
    facts.body_bytes = writer.held_total();
    p.decision = DecideReply(facts);
    const ReplyDecision& decision = p.decision;

    std::string& out = Out();
    ReplyHead reply{};
    reply.status = writer.status();
    reply.http10 = facts.http10;
    reply.fields = &writer.header();
    reply.date = date_();
    reply.framing = decision.framing;
    reply.content_length = writer.held_total();
    reply.connection = decision.connection;
    AppendReplyHead(reply, out);
    if (p.head_request) {
        FinishRequest(decision.keep_alive);
        return;
    }
    switch (decision.framing) {
        case Framing::ContentLength:
        case Framing::NoLength:
            out.append(writer.held());
            FinishRequest(decision.keep_alive);
            return;
        case Framing::UntilClose:
            out.append(writer.held());
            out.append(writer.overflow());
            break;
        case Framing::Chunked: {
            std::string first;
            first.reserve(writer.held_total());
            first.append(writer.held());
            first.append(writer.overflow());
            AppendChunk(first, out);
            break;
        }
    }
    p.source = writer.TakeSource();
    phase_ = Phase::Stream;
}

bool Session::StepStream() {
    Exchange& p = progress_->ex;
    std::string& out = Out();
    const bool chunked = p.decision.framing == Framing::Chunked;
    // One slice at a time, and only while the client keeps up: a long body is never held
    // whole, and a reader that stalls holds at most the output bound.
    while (p.source != nullptr && !OutputFull()) {
        std::array<char, kStreamSliceBytes> slice;
        const std::size_t n = p.source->Read(slice);
        if (n == 0) {
            p.source.reset();
            break;
        }
        // A full slice: the body goes on, and fills the buffer up to the bound. Room for that
        // at once (pages of its own), rather than a buffer grown through every size below it
        // in the heap. A body that ends within its first slice, the usual streamed reply,
        // stays in the heap: pages of its own would be mapped and unmapped for every such
        // reply, and on a ring each connection whose send is on its way holds its own.
        if (n == slice.size()) {
            out.reserve(output_bound_ + 2 * kStreamSliceBytes);
        }
        if (chunked) {
            AppendChunk(std::string_view(slice.data(), n), out);
        } else {
            out.append(slice.data(), n);
        }
    }
    if (p.source != nullptr) {
        return false;  // more once the output has gone
    }
    if (chunked) {
        out.append(kLastChunk);
    }
    FinishRequest(p.decision.keep_alive);  // never kept after a body delimited by the close
    return true;
}

void Session::FinishRequest(bool keep_alive) {
    if (!keep_alive) {
        // Whatever of the body nobody read may still be on its way.
        unread_ = !progress_->ex.decoder.done();
        phase_ = Phase::Close;
        return;
    }
    phase_ = Phase::Head;
    progress_->ex.Reset();
}

void Session::Refuse(HeadError error) {
    Out().append(RefusalReply(error));
    unread_ = true;  // the rest of a head we could not take, and whatever follows it
    // After a 431 the client gets half a second to read the reply before the close.
    phase_ = error == HeadError::TooLarge ? Phase::CloseAfterPause : Phase::Close;
}

}  // namespace http
