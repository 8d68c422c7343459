// The contract between the connection engine and whatever answers a request: the reply
// writer a handler fills, the request it reads, and the handler type itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace http {

// Reply header fields a handler sets. Setting a name again replaces its value. Names are
// compared exactly and must be text with static storage (every caller passes a literal);
// values are copied, so they may be temporaries.
class HeaderMap {
public:
    struct Field {
        std::string_view name;
        std::string_view value;
    };

    HeaderMap() = default;
    // Copies only what was set: the unset rest of the arrays has no value to copy.
    HeaderMap(const HeaderMap& other) { *this = other; }
    HeaderMap& operator=(const HeaderMap& other);

    void Set(std::string_view name, std::string_view value);
    // Empty when the name was never set.
    [[nodiscard]] std::string_view Get(std::string_view name) const;
    // The fields sorted by ascending name (byte order), as they go on the wire. The views
    // live until the next Set or Clear.
    [[nodiscard]] std::size_t SortedFields(std::span<Field> out) const;
    // The i-th field in that order, i below size(); the same views.
    [[nodiscard]] Field SortedField(std::size_t i) const {
        const Entry& e = entries_[i];
        return {{e.name, e.name_length}, ValueOf(e)};
    }
    [[nodiscard]] std::size_t size() const { return count_; }
    void Clear();

    static constexpr std::size_t kMaxFields = 8;

private:
    // Plain members without initialisers, and arrays left unset: a map is made for every
    // reply, and only the first count_ entries and inline_used_ bytes are ever read.
    struct Entry {
        const char* name;
        std::size_t name_length;
        std::size_t offset;
        std::size_t length;
    };
    [[nodiscard]] std::string_view ValueOf(const Entry& e) const {
        if (e.offset < inline_.size()) {
            return {inline_.data() + e.offset, e.length};
        }
        return std::string_view(overflow_).substr(e.offset - inline_.size(), e.length);
    }

    // Kept in ascending order of name as fields are set, so the framer reads them in wire
    // order with no sorting per reply.
    std::array<Entry, kMaxFields> entries_;
    std::size_t count_ = 0;
    // Values live here: short ones in the inline array (no allocation for the usual
    // "application/json"), anything that does not fit in the string.
    std::array<char, 128> inline_;
    std::size_t inline_used_ = 0;
    std::string overflow_;
};

// A reply body up to this size is held back until the handler is done, so it goes out with
// an exact Content-Length; a longer one is sent as it is produced.
inline constexpr std::size_t kReplyBufferBytes = 2048;

// A reply body too long to hold whole, handed out piece by piece as the client takes it.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Copies the next bytes of the body into out and returns how many; 0 means the body is
    // complete. Never returns 0 before the end while out is non-empty.
    virtual std::size_t Read(std::span<char> out) = 0;
    // The whole body's length when the source knows it without rendering the body, so a body
    // too long to hold is told before any of it is rendered; nullopt when it does not.
    [[nodiscard]] virtual std::optional<std::size_t> Length() const { return std::nullopt; }
};

// What a handler writes its reply through.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    virtual HeaderMap& Header() = 0;
    // The first call sets the status; later calls change nothing.
    virtual void WriteStatus(int code) = 0;
    // Appends body bytes; makes the status 200 if none was written.
    virtual void Write(std::string_view bytes) = 0;
    // Takes the whole body from body, read during the call, when the reply buffer holds all
    // of it after what was written before, and returns true; the reply then goes out with
    // its exact length. Returns false and keeps nothing when the body is longer: the handler
    // then hands it over with WriteFrom. Because body is not kept, it may view the handler's
    // own data on its stack. Makes the status 200 if none was written, when it returns true.
    virtual bool TryHold(BodySource& body) = 0;
    // Hands over the rest of the body as a source that the server drains while the client
    // reads, so a long body never has to be held in memory whole. Makes the status 200 if
    // none was written. Nothing may be written after it.
    virtual void WriteFrom(std::unique_ptr<BodySource> source) = 0;
};

// A route's template variable and the run of the decoded path it matched.
struct PathVar {
    std::string_view name;
    std::string_view value;
};

// The request as the router and the handlers see it. All views point into buffers the
// connection keeps unchanged until the reply is complete.
class Request {
public:
    std::string_view method;
    std::string_view target;  // as it arrived on the request line
    std::string_view path;    // the percent-decoded path
    std::string_view raw_query;
    bool has_query = false;
    std::string_view scheme;     // absolute-form targets only
    std::string_view authority;  // absolute-form targets only

    static constexpr std::size_t kMaxPathVars = 4;
    std::array<PathVar, kMaxPathVars> path_vars{};
    std::size_t path_var_count = 0;

    // The value bound to a template variable, or empty text when there is none.
    [[nodiscard]] std::string_view PathValue(std::string_view name) const;

    // The whole body without its transfer framing, for handlers that declare they read it.
    // nullopt when it could not be read to its end (the client went away, the chunked
    // coding was malformed, or it exceeded the body bound).
    std::optional<std::string_view> body;
};

using HandlerFn = void (*)(ResponseWriter&, Request&);

// A handler holds no state, so a plain function pointer is all it is. reads_body tells the
// engine to read the whole body (after "100 Continue" where asked for) before the function
// runs, because the function itself must never wait on the network.
struct Handler {
    HandlerFn serve = nullptr;
    bool reads_body = false;
    // With reads_body: the longest body the engine reads for it; a longer one reaches the
    // function as a body that could not be read.
    std::size_t max_body = 0;
};

// Decides who answers a request. Every request gets a handler, the dispatcher's own replies
// (a redirect, a not-found) included, so the engine runs the same path for all of them. It
// only finds the handler; the engine calls it, after reading the body for a handler that
// wants it, since handlers never wait on the network.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // request.method, the decoded path and the target's parts must be set. Binds the path
    // variables for the handler; writes nothing. Never null; the handler lives as long as
    // the dispatcher.
    [[nodiscard]] virtual const Handler* Find(Request& request) const = 0;
};

}  // namespace http
