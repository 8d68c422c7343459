// Cost of reading an adder body: a typical small object, and a large one full of members the
// reader only validates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace {

void Read(benchmark::State& state, std::string_view text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(json::ReadMember(text, "Wert"));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void TypicalBody(benchmark::State& state) {
    Read(state, R"({"Wert":12.5})");
}
BENCHMARK(TypicalBody);

void LargeBody(benchmark::State& state) {
    std::string text = "{";
    for (int i = 0; i < 2000; ++i) {
        text += R"("name)" + std::to_string(i) + R"(":[1.25e3,-7,"some text\n",true,null,{}],)";
    }
    text += R"("Wert":5})";
    Read(state, text);
}
BENCHMARK(LargeBody);

}  // namespace
