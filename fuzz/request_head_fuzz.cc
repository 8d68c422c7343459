// Fuzzes the request-head parser and the body decoder: any input must give the same outcome
// whole as split in two, and a parsed head's body must decode the same either way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/body_decoder.h"
#include "http/request_head.h"
#include "support/fuzz_check.h"
#include "support/split_feed.h"

namespace {

using testing_support::Check;

using testing_support::ExactCopy;

// Owns copies of the method and target, because the views in a parsed head point into a buffer
// that ParseHead destroys on return.
struct HeadOutcome {
    http::HeadParser::Result result;
    http::RequestHead head;
    std::string method, target;
};

// Parses input, first giving the parser only the first `first` bytes when first is less
// than the whole.
HeadOutcome ParseHead(std::string_view input, std::size_t first) {
    // The same parser serves every call below, so whatever it remembers from the short prefix is
    // carried into the parse of the longer input. That carried state is what the split run puts to
    // the test.
    http::HeadParser parser;
    HeadOutcome out;
    if (first < input.size()) {
        const ExactCopy part(input.substr(0, first));
        out.result = parser.Parse(part.view());
        if (out.result.status == http::HeadParser::Status::Done) {
            // A head that is complete within the prefix cannot reach past it. An Error from the
            // prefix is kept as the outcome, so the caller also finds out whether an early refusal
            // matches the one for the whole input.
            Check(out.result.head_length <= first, "head longer than the bytes given");
        }
    }
    const ExactCopy whole(input);
    // The second call gets the input again from its first byte, not just the remainder. When first
    // equals the input size no prefix was parsed, so this relies on a default-constructed result
    // having the status NeedMore.
    if (out.result.status == http::HeadParser::Status::NeedMore) {
        out.result = parser.Parse(whole.view());
    }
    if (out.result.status == http::HeadParser::Status::Done) {
        // Ask again with the whole input so the views point into a live buffer.
        out.result = parser.Parse(whole.view());
        const http::RequestHead& head = parser.head();
        const char* begin = whole.view().data();
        Check(out.result.head_length > 0 && out.result.head_length <= input.size(),
              "head_length within the input");
        Check(!head.method.empty() && !head.target.empty(), "method and target present");
        Check(head.method.data() >= begin &&
                  head.target.data() + head.target.size() <= begin + out.result.head_length,
              "views inside the head");
        // A counted body of length zero must be reported under some other framing, so
        // ContentLength always means that there are bytes to wait for.
        Check(head.framing != http::BodyFraming::ContentLength || head.content_length > 0,
              "counted body has a length");
        out.head = head;
        out.method = std::string(head.method);
        out.target = std::string(head.target);
        // These views would dangle once the local copy of the input is gone; callers compare the
        // owned strings instead.
        out.head.method = {};
        out.head.target = {};
    }
    return out;
}

struct BodyOutcome {
    http::BodyDecoder::Status status = http::BodyDecoder::Status::NeedMore;
    std::size_t consumed = 0;
    std::string body;
};

BodyOutcome DecodeBody(const http::RequestHead& head, std::string_view rest, std::size_t first) {
    http::BodyDecoder decoder(head.framing, head.content_length);
    BodyOutcome out;
    std::size_t start = 0;
    // first <= rest.size(); an empty second piece is a fair input too.
    for (std::size_t end : {first, rest.size()}) {
        // With 10 bytes and first = 4 the pieces are [0, 4) and [4, 10). With first equal to the
        // size, the second piece is empty.
        const ExactCopy piece(rest.substr(start, end - start));
        const http::BodyDecoder::Result r = decoder.Feed(piece.view(), &out.body);
        Check(r.consumed <= piece.view().size(), "consumed within the piece");
        out.status = r.status;
        // Counted from the start of rest and not of the piece: 5 bytes taken from a piece that
        // starts at 4 give 9. This makes the figure comparable between different splits.
        out.consumed = start + r.consumed;
        if (r.status != http::BodyDecoder::Status::NeedMore) {
            break;
        }
        // The next piece starts at end, so a byte left over here would never be offered to the
        // decoder again.
        Check(r.consumed == piece.view().size(), "NeedMore takes every byte");
        start = end;
    }
    Check(decoder.decoded() == out.body.size(), "decoded() counts the body");
    Check(decoder.done() == (out.status == http::BodyDecoder::Status::Done), "done() agrees");
    if (out.status == http::BodyDecoder::Status::Done &&
        head.framing == http::BodyFraming::ContentLength) {
        // The decoder may not report Done early or append bytes beyond the announced length, even
        // when more input follows the body.
        Check(out.body.size() == head.content_length, "counted body has its length");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A split point that the fuzzer can steer through the input's first and last bytes.
    const std::size_t split = size == 0 ? 0 : (data[0] * 131u + data[size - 1]) % (size + 1);

    const HeadOutcome whole = ParseHead(input, size);
    // The split lies between 0 and size inclusive, so an empty prefix and the undivided input both
    // occur. For 10 bytes whose first is 1 and last is 5, it is (131 + 5) % 11 = 4.
    const HeadOutcome split_head = ParseHead(input, split);
    Check(whole.result.status == split_head.result.status, "same status whole and split");
    if (whole.result.status == http::HeadParser::Status::Error) {
        Check(whole.result.error == split_head.result.error, "same error whole and split");
    }
    // Without a finished head there are no fields to compare and no known start of the body; the
    // status, and for an Error its kind, has already been matched.
    if (whole.result.status != http::HeadParser::Status::Done) {
        return 0;
    }
    const http::RequestHead& a = whole.head;
    const http::RequestHead& b = split_head.head;
    // Method and target come from the owned copies, since ParseHead emptied the views inside a and
    // b.
    Check(whole.result.head_length == split_head.result.head_length &&
              whole.method == split_head.method && whole.target == split_head.target &&
              a.major == b.major && a.minor == b.minor && a.framing == b.framing &&
              a.content_length == b.content_length && a.length_conflict == b.length_conflict &&
              a.connection_close == b.connection_close &&
              a.connection_keep_alive == b.connection_keep_alive &&
              a.expect_present == b.expect_present && a.expect_continue == b.expect_continue,
          "same head whole and split");

    // ParseHead has checked that head_length is no larger than the input, so substr stays in
    // range; rest is empty when nothing follows the head.
    const std::string_view rest = input.substr(whole.result.head_length);
    const BodyOutcome body_whole = DecodeBody(a, rest, rest.size());
    // Reduces the same split to 0 through rest.size(): a split of 10 with 5 bytes left becomes 10
    // % 6 = 4. Both runs use head a, so only the division into pieces differs.
    const BodyOutcome body_split = DecodeBody(a, rest, split % (rest.size() + 1));
    Check(body_whole.status == body_split.status, "same body status whole and split");
    // For NeedMore or an error only the statuses have to match; the consumed count and the decoded
    // bytes are compared for finished bodies alone.
    if (body_whole.status == http::BodyDecoder::Status::Done) {
        Check(body_whole.consumed == body_split.consumed && body_whole.body == body_split.body,
              "same body whole and split");
    }
    return 0;
}
