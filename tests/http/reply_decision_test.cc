// The reply decision: how a reply's body is framed, whether the connection carries another
// request, and what the reply's "Connection" field says, from the request's version, method
// and tokens, the session's reasons to close, and the body's length.
#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "http/reply_framer.h"

namespace http {
namespace {

// One combination of the two Connection tokens a request can carry. Both flags are set on their
// own, because a request may send both tokens and the decision then has to choose between them.
struct Tokens {
    std::string_view name;
    bool close;
    bool keep_alive;
};
// The order is part of the contract: PersistenceCase rows select an entry by its position, 0 for
// no token, 1 for close, 2 for keep-alive, 3 for both. Inserting or moving an entry silently
// changes what those rows test; append new ones at the end.
constexpr Tokens kTokens[] = {
    {"no Connection", false, false},
    {"close", true, false},
    {"keep-alive", false, true},
    {"keep-alive, close", true, true},
};
// The framing test crosses its rows with these causes, while the persistence table spells the
// cause out in each row.
constexpr MustClose kCauses[] = {MustClose::No, MustClose::Quietly, MustClose::Saying};

// A reply body as the decision sees it: the bytes present so far and whether more may follow. With
// complete set to false, the count is no final length and cannot be announced.
struct Body {
    std::size_t bytes;
    bool complete;
};
// Nothing, exactly the 2048 bytes a reply holds, and one byte more, whole or still coming.
constexpr Body kBodies[] = {{0, true}, {2048, true}, {2049, true}, {2049, false}};

// The facts that decide framing, and the framing they must give. Tokens and close causes are
// absent on purpose, because the test varies them itself and expects the same answer.
struct FramingCase {
    std::string_view name;
    bool http10;
    bool head_request;
    bool body_complete;
    std::size_t bytes;
    Framing want;
};

// The limit is inclusive: a whole body of 2048 bytes is counted, while 2049 becomes Chunked on
// HTTP/1.1 and UntilClose on HTTP/1.0, which has no chunked coding. An unfinished body is never
// counted, even at 2048 bytes. HEAD differs at zero: nothing written gives NoLength instead of a
// length of 0, since an empty HEAD reply does not show how long the GET body would be.
constexpr FramingCase kFramingCases[] = {
    {"1.1 empty body", false, false, true, 0, Framing::ContentLength},
    {"1.1 one byte", false, false, true, 1, Framing::ContentLength},
    {"1.1 exactly the buffer", false, false, true, 2048, Framing::ContentLength},
    {"1.1 one past the buffer", false, false, true, 2049, Framing::Chunked},
    {"1.1 body still coming", false, false, false, 2048, Framing::Chunked},
    {"1.1 long body still coming", false, false, false, 2049, Framing::Chunked},
    {"1.0 empty body", true, false, true, 0, Framing::ContentLength},
    {"1.0 one byte", true, false, true, 1, Framing::ContentLength},
    {"1.0 exactly the buffer", true, false, true, 2048, Framing::ContentLength},
    {"1.0 one past the buffer", true, false, true, 2049, Framing::UntilClose},
    {"1.0 body still coming", true, false, false, 2048, Framing::UntilClose},
    {"1.0 long body still coming", true, false, false, 2049, Framing::UntilClose},
    {"1.1 HEAD, nothing written", false, true, true, 0, Framing::NoLength},
    {"1.1 HEAD, one byte", false, true, true, 1, Framing::ContentLength},
    {"1.1 HEAD, exactly the buffer", false, true, true, 2048, Framing::ContentLength},
    {"1.1 HEAD, one past the buffer", false, true, true, 2049, Framing::NoLength},
    {"1.1 HEAD, body still coming", false, true, false, 2049, Framing::NoLength},
    {"1.0 HEAD, nothing written", true, true, true, 0, Framing::NoLength},
    {"1.0 HEAD, one byte", true, true, true, 1, Framing::ContentLength},
    {"1.0 HEAD, exactly the buffer", true, true, true, 2048, Framing::ContentLength},
    {"1.0 HEAD, one past the buffer", true, true, true, 2049, Framing::NoLength},
    {"1.0 HEAD, body still coming", true, true, false, 2049, Framing::NoLength},
};

TEST(ReplyDecision, FramingFollowsVersionMethodAndLength) {
    for (const FramingCase& c : kFramingCases) {
        SCOPED_TRACE(c.name);
        // Whether the connection stays open never changes how the body is framed.
        for (const Tokens& t : kTokens) {
            // Four token sets times three causes give twelve decisions for each framing row, all
            // with the same expected framing.
            for (const MustClose cause : kCauses) {
                SCOPED_TRACE(t.name);
                // The cast gives the trace a plain number to stream, so a failure names the cause
                // by its numeric value.
                SCOPED_TRACE(static_cast<int>(cause));
                ReplyFacts f;
                f.http10 = c.http10;
                f.head_request = c.head_request;
                f.close_token = t.close;
                f.keep_alive_token = t.keep_alive;
                f.must_close = cause;
                f.body_complete = c.body_complete;
                f.body_bytes = c.bytes;
                // Only the framing is compared here; the other two parts of the decision depend on
                // the tokens and causes and are checked by the persistence test.
                EXPECT_EQ(DecideReply(f).framing, c.want);
            }
        }
    }
}

// What happens to the connection and what the reply says about it. The two are checked together
// because one does not fix the other: a connection may stay open with or without a field, and
// close with or without one.
struct Outcome {
    bool keep_alive;
    ConnectionField field;
};
// Staying open without a field is expected only in HTTP/1.1 rows, where persistence is the
// default.
constexpr Outcome kKeep{true, ConnectionField::None};
// HTTP/1.0 closes by default, so a client that asked for keep-alive has to be told that it was
// granted.
constexpr Outcome kKeepSaying{true, ConnectionField::KeepAlive};
// Closing without a field is expected only in HTTP/1.0 rows, where the client already assumes it.
constexpr Outcome kClose{false, ConnectionField::None};
constexpr Outcome kCloseSaying{false, ConnectionField::Close};

// One version, token set and cause, with two expected outcomes, because the body's framing can
// take away a persistence that the other facts would allow.
struct PersistenceCase {
    std::string_view name;
    bool http10;
    std::size_t tokens;  // index into kTokens
    MustClose cause;
    // With a body the client can delimit: a counted one (0 and 2048 bytes), any HEAD reply,
    // and on HTTP/1.1 a chunked one too.
    Outcome delimited;
    // With a body of 2049 bytes or more to a request other than HEAD, chunked on HTTP/1.1,
    // unframed on HTTP/1.0.
    Outcome long_body;
};

// Two versions, four token sets and three causes make 24 rows, one for each combination. The
// outcomes differ only in "1.0 keep-alive asked for": a long body without framing ends where the
// connection ends, so keep-alive cannot be granted. Close beats keep-alive when both are sent. A
// quiet cause is still announced on HTTP/1.1, whose client would otherwise expect the connection
// to stay open, but not on HTTP/1.0.
constexpr PersistenceCase kPersistence[] = {
    {"1.1 stays open", false, 0, MustClose::No, kKeep, kKeep},
    {"1.1 close asked for", false, 1, MustClose::No, kCloseSaying, kCloseSaying},
    {"1.1 keep-alive changes nothing", false, 2, MustClose::No, kKeep, kKeep},
    {"1.1 close beside keep-alive", false, 3, MustClose::No, kCloseSaying, kCloseSaying},
    {"1.1 quiet cause", false, 0, MustClose::Quietly, kCloseSaying, kCloseSaying},
    {"1.1 quiet cause, close", false, 1, MustClose::Quietly, kCloseSaying, kCloseSaying},
    {"1.1 quiet cause, keep-alive", false, 2, MustClose::Quietly, kCloseSaying, kCloseSaying},
    {"1.1 quiet cause, both", false, 3, MustClose::Quietly, kCloseSaying, kCloseSaying},
    {"1.1 announced cause", false, 0, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.1 announced cause, close", false, 1, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.1 announced cause, keep-alive", false, 2, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.1 announced cause, both", false, 3, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.0 closes", true, 0, MustClose::No, kClose, kClose},
    {"1.0 close asked for", true, 1, MustClose::No, kClose, kClose},
    {"1.0 keep-alive asked for", true, 2, MustClose::No, kKeepSaying, kClose},
    {"1.0 close beside keep-alive", true, 3, MustClose::No, kClose, kClose},
    {"1.0 quiet cause", true, 0, MustClose::Quietly, kClose, kClose},
    {"1.0 quiet cause, close", true, 1, MustClose::Quietly, kClose, kClose},
    {"1.0 quiet cause, keep-alive", true, 2, MustClose::Quietly, kClose, kClose},
    {"1.0 quiet cause, both", true, 3, MustClose::Quietly, kClose, kClose},
    {"1.0 announced cause", true, 0, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.0 announced cause, close", true, 1, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.0 announced cause, keep-alive", true, 2, MustClose::Saying, kCloseSaying, kCloseSaying},
    {"1.0 announced cause, both", true, 3, MustClose::Saying, kCloseSaying, kCloseSaying},
};

TEST(ReplyDecision, PersistenceFollowsVersionTokensCausesAndFraming) {
    for (const PersistenceCase& c : kPersistence) {
        SCOPED_TRACE(c.name);
        // Two methods and four bodies give eight decisions for each row.
        for (const bool head_request : {false, true}) {
            for (const Body& body : kBodies) {
                SCOPED_TRACE(head_request ? "HEAD" : "GET");
                SCOPED_TRACE(body.bytes);
                SCOPED_TRACE(body.complete ? "whole" : "still coming");
                ReplyFacts f;
                f.http10 = c.http10;
                f.head_request = head_request;
                f.close_token = kTokens[c.tokens].close;
                f.keep_alive_token = kTokens[c.tokens].keep_alive;
                f.must_close = c.cause;
                f.body_complete = body.complete;
                f.body_bytes = body.bytes;
                // In the row "1.0 keep-alive asked for", a GET with 2049 bytes expects kClose, but
                // a HEAD with 2049 expects kKeepSaying, as its reply carries no body to delimit.
                // The test is for equality, so another oversized length added to kBodies would
                // wrongly be matched with the delimited outcome unless this condition changes too.
                const Outcome want =
                    !head_request && body.bytes == 2049 ? c.long_body : c.delimited;
                const ReplyDecision d = DecideReply(f);
                EXPECT_EQ(d.keep_alive, want.keep_alive);
                EXPECT_EQ(d.connection, want.field);
            }
        }
    }
}

}  // namespace
}  // namespace http
