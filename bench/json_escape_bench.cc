#include "foundation/json_escape.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A typical station record text: mostly ASCII with some Chinese and quotes.
std::string SampleText(size_t repeat) {
  std::string unit = "{\"name\":\"基准站-01\",\"addr\":\"116.3,39.9\",\"note\":\"tab\there\\n\"} plain ascii run ";
  std::string text;
  for (size_t i = 0; i < repeat; ++i) text += unit;
  return text;
}

void BM_AppendJsonEscaped(benchmark::State& state) {
  const std::string text = SampleText(static_cast<size_t>(state.range(0)));
  const gnss::JsonNonAscii non_ascii = state.range(1) != 0 ? gnss::JsonNonAscii::kEscape : gnss::JsonNonAscii::kUtf8;
  std::string out;
  for (auto _ : state) {
    out.clear();
    gnss::AppendJsonEscaped(out, text, non_ascii);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonEscaped)->Args({1, 1})->Args({1, 0})->Args({64, 1})->Args({64, 0});

void BM_AppendJsonEscapedAscii(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    gnss::AppendJsonEscaped(out, text, gnss::JsonNonAscii::kEscape);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonEscapedAscii)->Arg(16)->Arg(4096);

void BM_AppendSqlEscaped(benchmark::State& state) {
  const std::string text = SampleText(static_cast<size_t>(state.range(0))) + "O'Brien\\";
  std::string out;
  for (auto _ : state) {
    out.clear();
    gnss::AppendSqlEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendSqlEscaped)->Arg(1)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
