// Cost of the divisor endpoint: factorising the hardest kinds of input, and producing the
// whole reply body for small, long-listed and prime numbers.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "endpoints/factorize.h"
#include "endpoints/teiler.h"
#include "http/handler.h"

namespace {

// Products of two primes near sqrt(2^63), the slowest case for rho, and large primes,
// which only the primality test sees.
constexpr std::uint64_t kHardNumbers[] = {
    9215812603984517963,  // 2986928201 * 3085381363
    9220936753424943377,  // 3005984627 * 3067526251
    9197124361879122931,  // 2919444551 * 3150299381
    9205424790688309517,  // 2925267847 * 3146865611
    9198550740640054331,  // 2915568977 * 3154976203
    9221511433070145613,  // 2957632627 * 3117869119
    9202105487830364419,  // 2923071293 * 3148094783
    9219841712323896139,  // 3012252239 * 3060780101
    4611685975477714963,  // 2147483629 * 2147483647
    9223371994482243049,  // 3037000493^2
    9223372036854775783,  // the largest prime below 2^63
    4611685283988009527,  // prime
};

void BM_Factorize(benchmark::State& state) {
    const std::uint64_t n = kHardNumbers[state.range(0)];
    for (auto _ : state) {
        benchmark::DoNotOptimize(endpoints::Factorize(n));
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
    ->Arg(9200527969062830400)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
