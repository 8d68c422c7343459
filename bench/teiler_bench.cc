// Cost of the divisor endpoint: factorising the hardest kinds of input, and producing the
// whole reply body for small, long-listed and prime numbers.
#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoints/decimal.h"
#include "endpoints/teiler.h"
#include "factor/divisors.h"
#include "factor/factorize.h"
#include "http/handler.h"

namespace {

// Products of two primes near sqrt(2^63), the slowest case for factorisation, products of
// unequal primes, and large primes, which only the primality test sees. Factors checked
// independently with plain integer arithmetic.
constexpr std::uint64_t kHardNumbers[] = {
    9215812603984517963u,  // 2986928201 * 3085381363
    9220936753424943377u,  // 3005984627 * 3067526251
    9197124361879122931u,  // 2919444551 * 3150299381
    9205424790688309517u,  // 2925267847 * 3146865611
    9198550740640054331u,  // 2915568977 * 3154976203
    9221511433070145613u,  // 2957632627 * 3117869119
    9202105487830364419u,  // 2923071293 * 3148094783
    9219841712323896139u,  // 3012252239 * 3060780101
    4611685975477714963u,  // 2147483629 * 2147483647
    9223371994482243049u,  // 3037000493^2
    8675048337446132557u,  // 2915819867 * 2975166071
    7206472083297661817u,  // 2668535911 * 2700534047
    9219379702702953097u,  // 2991831061 * 3081517477
    7317046284880223669u,  // 2550155287 * 2869255187
    8966367316495983593u,  // 2881051337 * 3112185889
    6893241832001737319u,  // 2555915071 * 2696976089
    9211128623394309371u,  // 2916651313 * 3158117867
    7236512108969057437u,  // 2533649023 * 2856162019
    8211647242157926009u,  // 2857828447 * 2873387047
    8080471538559843161u,  // 2842104809 * 2843129329
    8969952121232186209u,  // 2981641603 * 3008393803
    9013965057189685547u,  // 2980094681 * 3024724387
    9223372037000249951u,  // 3037000493 * 3037000507, above 2^63 (the API takes 64 bits)
    9223381931729616113u,  // 8388617 * 1099511627689
    9223156534167466489u,  // 2097131 * 2097133 * 2097143
    9223253290108583207u,  // 2097143^3
    4611686018403271867u,  // 1048583 * 4398017151149
    4611686018427301343u,  // 2053 * 2246315644630931
    9223372036854775783u,  // the largest prime below 2^63
    4611685283988009527u,  // prime
};

// True when the powers multiply back to n from primes, so that a fast wrong answer cannot
// pass for a result.
bool MultipliesBack(std::uint64_t n, const factor::Factorization& f) {
    __extension__ unsigned __int128 product = 1;
    for (std::size_t i = 0; i < f.count; ++i) {
        if (!factor::IsPrime(f.powers[i].prime)) {
            return false;
        }
        for (int e = 0; e < f.powers[i].exponent; ++e) {
            product *= f.powers[i].prime;
        }
    }
    return product == n;
}

void BM_Factorize(benchmark::State& state) {
    const std::uint64_t n = kHardNumbers[state.range(0)];
    if (!MultipliesBack(n, factor::Factorize(n))) {
        state.SkipWithError("wrong factorisation");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(factor::Factorize(n));
    }
    state.SetLabel(std::to_string(n));
}
BENCHMARK(BM_Factorize)->DenseRange(0, std::size(kHardNumbers) - 1)->Unit(benchmark::kMicrosecond);

// Takes the body the way the engine does, a buffer at a time, and keeps only its length.
class DrainingWriter : public http::ResponseWriter {
public:
    http::HeaderMap& Header() override { return header_; }
    void WriteStatus(int) override {}
    void Write(std::string_view bytes) override { size += bytes.size(); }
    bool TryHold(http::BodySource& source) override {
        if (const auto length = source.Length(); length && *length > http::kReplyBufferBytes) {
            return false;
        }
        std::size_t held = 0;
        while (held <= http::kReplyBufferBytes) {
            // No more room than the engine's reply buffer, so a long body costs what it does
            // there.
            const std::size_t n =
                source.Read(std::span(buffer_).subspan(held, http::kReplyBufferBytes + 1 - held));
            if (n == 0) {
                size += held;
                return true;
            }
            held += n;
        }
        return false;
    }
    void WriteFrom(std::unique_ptr<http::BodySource> source) override {
        while (const std::size_t n = source->Read(buffer_)) {
            size += n;
        }
    }
    std::size_t size = 0;

private:
    http::HeaderMap header_;
    std::array<char, 16384> buffer_;
};

void BM_WholeReply(benchmark::State& state) {
    const std::string zahl = std::to_string(state.range(0));
    http::Request request;
    request.path_vars[0] = {"zahl", zahl};
    request.path_var_count = 1;
    const http::Handler handler = endpoints::GetTeilerHandler();
    std::size_t bytes = 0;
    for (auto _ : state) {
        DrainingWriter w;
        handler.serve(w, request);
        bytes = w.size;
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetLabel(std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_WholeReply)
    ->Arg(12)
    ->Arg(7207200)
    ->Arg(9223372036854775783)
    ->Arg(897612484786617600)
    ->Arg(9200527969062830400)
    ->Unit(benchmark::kMicrosecond);

// The two halves of a long reply on their own: the divisors in order, block by block, without
// text, and the text of a ready list written with the standard library, comma-separated.
void BM_DivisorBlocks(benchmark::State& state) {
    const factor::Factorization f = factor::Factorize(static_cast<std::uint64_t>(state.range(0)));
    std::size_t count = 0;
    for (auto _ : state) {
        factor::DivisorBlocks blocks(f);
        count = 0;
        for (auto b = blocks.Next(); !b.empty(); b = blocks.Next()) {
            count += b.size();
            benchmark::DoNotOptimize(b.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DivisorBlocks)
    ->Arg(897612484786617600)
    ->Arg(9200527969062830400)
    ->Unit(benchmark::kMicrosecond);

void BM_ToChars(benchmark::State& state) {
    const std::vector<std::int64_t> divisors = factor::Divisors(state.range(0));
    std::vector<char> text(divisors.size() * 21);
    for (auto _ : state) {
        char* end = text.data();
        for (const std::int64_t d : divisors) {
            end = std::to_chars(end, end + 20, d).ptr;
            *end++ = ',';
        }
        benchmark::DoNotOptimize(end);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * divisors.size()));
}
BENCHMARK(BM_ToChars)
    ->Arg(897612484786617600)
    ->Arg(9200527969062830400)
    ->Unit(benchmark::kMicrosecond);

// The same text with the reply's own writer.
void BM_PutDecimal(benchmark::State& state) {
    const std::vector<std::int64_t> divisors = factor::Divisors(state.range(0));
    std::vector<char> text(divisors.size() * 21);
    for (auto _ : state) {
        char* end = text.data();
        for (const std::int64_t d : divisors) {
            end = endpoints::PutDecimal(end, static_cast<std::uint64_t>(d));
            *end++ = ',';
        }
        benchmark::DoNotOptimize(end);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * divisors.size()));
}
BENCHMARK(BM_PutDecimal)
    ->Arg(897612484786617600)
    ->Arg(9200527969062830400)
    ->Unit(benchmark::kMicrosecond);

// The same text as the reply writes it: a list at a time, runs of one length, several numbers
// at a time where the processor allows (1) or one at a time (0).
void BM_DecimalList(benchmark::State& state) {
    const std::vector<std::int64_t> divisors = factor::Divisors(state.range(0));
    const auto put =
        state.range(1) != 0 ? &endpoints::PutDecimalList : &endpoints::PutDecimalListSingly;
    std::vector<char> text(divisors.size() * 21);
    for (auto _ : state) {
        const std::int64_t* next = divisors.data();
        char* const end =
            put(next, next + divisors.size(), text.data(), text.data() + text.size() - 21);
        benchmark::DoNotOptimize(end);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * divisors.size()));
}
BENCHMARK(BM_DecimalList)
    ->Args({897612484786617600, 1})
    ->Args({9200527969062830400, 1})
    ->Args({9200527969062830400, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
