// Reading and writing the reply form of SuperValue against RapidJSON (DOM
// read, Writer) and nlohmann::json, and reading against simdjson's DOM parser,
// on the two documents the service meets most: a DB-resource answer of 3000
// rows of 15 members and a 300-byte body. Prints MB/s per run and, at the
// end, the ratios to the other libraries.
#include <benchmark/benchmark.h>

#include "rate_reporter.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/super_value.h"
#include "foundation/format.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "simdjson.h"

namespace {

using gnss::SuperValue;

// Rows as the DB-resource API answers them: lower-cased column names, every
// cell a text, a Chinese station name and a date-time text among them.
SuperValue BuildRows(int count) {
  SuperValue reply;
  reply.SetKeyValue("code", 0);
  SuperValue data = reply.ForceArrayByPath("data");
  for (int i = 0; i < count; ++i) {
    SuperValue row = data.AppendObject();
    row.SetKeyString("fid", std::to_string(100000 + i));
    row.SetKeyString("fmountpoint", gnss::Sprintf("RTCM32_GRCE_%04d", i));
    row.SetKeyString("fname", gnss::Sprintf("北京基准站%d号", i));
    row.SetKeyString("fip", gnss::Sprintf("10.%d.%d.%d", i % 200, i % 100, i % 250));
    row.SetKeyString("fport", std::to_string(2101 + i % 7));
    row.SetKeyString("fstate", i % 3 == 0 ? "1" : "0");
    row.SetKeyString("flat", gnss::Sprintf("%.8f", 39.9 + i * 0.0001));
    row.SetKeyString("flon", gnss::Sprintf("%.8f", 116.3 + i * 0.0001));
    row.SetKeyString("fheight", gnss::Sprintf("%.4f", 52.1234 + i));
    row.SetKeyString("fecefx", gnss::Sprintf("%.4f", -2148744.1234 + i));
    row.SetKeyString("fecefy", gnss::Sprintf("%.4f", 4426641.5678 - i));
    row.SetKeyString("fecefz", gnss::Sprintf("%.4f", 4044655.9012 + i));
    row.SetKeyString("fcreatetime", "2024-03-05 07:08:09");
    row.SetKeyString("fmemo", i % 10 == 0 ? "接收机 \"A\" 更换\\天线" : "receiver ok");
    row.SetKeyString("fproject", gnss::Sprintf("proj-%d", i % 12));
  }
  return reply;
}

const std::string& RowsText() {
  static const std::string text = BuildRows(3000).AsJSONBytes(true);
  return text;
}

const std::string& BodyText() {
  static const std::string text =
      R"({"token":"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJlIjo4MjM0NTY3LCJ1IjoxMn0.c2lnbmF0dXJl",)"
      R"("fid":"1024","fmountpoint":"RTCM32_GRCE","fname":"\u5317\u4eac\u57fa\u51c6\u7ad9",)"
      R"("flat":39.90421234,"flon":116.40741234,"fheight":52.1234,"enabled":true,"num":3,)"
      R"("data":{"page":1,"rows":20},"isnone":"0"})";
  return text;
}

// ---- reading ----

void ReadSV(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = gnss::NewSVFromBuf(text);
    benchmark::DoNotOptimize(r.value.node());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ReadRapid(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ReadNlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// simdjson as its documentation has it used: one parser kept across
// documents (its buffers reused) and the input already padded.
void ReadSimdjson(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto err = parser.parse(padded).get(doc);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(doc.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reading and then looking at every text, so the deferred decoding is paid.
void ReadSVAndTouch(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = gnss::NewSVFromBuf(text);
    size_t total = 0;
    auto data = r.value.ValueByName("data");
    if (data) {
      data->Range([&](std::string_view, SuperValue& row) {
        row.Range([&](std::string_view, SuperValue& cell) {
          total += cell.String().size();
          return true;
        });
        return true;
      });
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---- writing the reply form (non-ASCII as \u escapes in all three) ----

void WriteSV(benchmark::State& state, const SuperValue& v) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = v.AsJSONBytes(true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void WriteRapid(benchmark::State& state, const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>> w(sb);
    d.Accept(w);
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void WriteNlohmann(benchmark::State& state, const std::string& text) {
  auto j = nlohmann::json::parse(text);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = j.dump(-1, ' ', true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ReadRows_SuperValue(benchmark::State& s) {
  ReadSV(s, RowsText());
}
void BM_ReadRows_RapidJSON(benchmark::State& s) {
  ReadRapid(s, RowsText());
}
void BM_ReadRows_Nlohmann(benchmark::State& s) {
  ReadNlohmann(s, RowsText());
}
void BM_ReadRows_Simdjson(benchmark::State& s) {
  ReadSimdjson(s, RowsText());
}
void BM_ReadBody_Simdjson(benchmark::State& s) {
  ReadSimdjson(s, BodyText());
}
void BM_ReadRowsAndTouch_SuperValue(benchmark::State& s) {
  ReadSVAndTouch(s, RowsText());
}
void BM_ReadBody_SuperValue(benchmark::State& s) {
  ReadSV(s, BodyText());
}
void BM_ReadBody_RapidJSON(benchmark::State& s) {
  ReadRapid(s, BodyText());
}
void BM_ReadBody_Nlohmann(benchmark::State& s) {
  ReadNlohmann(s, BodyText());
}

void BM_WriteRows_SuperValue(benchmark::State& s) {
  static const SuperValue rows = BuildRows(3000);
  WriteSV(s, rows);
}
void BM_WriteRowsAsRead_SuperValue(benchmark::State& s) {
  static const SuperValue rows = gnss::NewSVFromBuf(RowsText()).value;
  WriteSV(s, rows);
}
void BM_WriteRows_RapidJSON(benchmark::State& s) {
  WriteRapid(s, RowsText());
}
void BM_WriteRows_Nlohmann(benchmark::State& s) {
  WriteNlohmann(s, RowsText());
}
void BM_WriteBody_SuperValue(benchmark::State& s) {
  // The body as the program builds it: texts decoded, keys set.
  static const SuperValue body = [] {
    SuperValue v = gnss::NewSVFromBuf(BodyText()).value;
    v.Range([](std::string_view, SuperValue& c) {
      c.String();
      return true;
    });
    v.SetKeyValue("isnone", "0");
    return v;
  }();
  WriteSV(s, body);
}
void BM_WriteBody_RapidJSON(benchmark::State& s) {
  WriteRapid(s, BodyText());
}
void BM_WriteBody_Nlohmann(benchmark::State& s) {
  WriteNlohmann(s, BodyText());
}

BENCHMARK(BM_ReadRows_SuperValue);
BENCHMARK(BM_ReadRows_RapidJSON);
BENCHMARK(BM_ReadRows_Nlohmann);
BENCHMARK(BM_ReadRows_Simdjson);
BENCHMARK(BM_ReadRowsAndTouch_SuperValue);
BENCHMARK(BM_ReadBody_SuperValue);
BENCHMARK(BM_ReadBody_RapidJSON);
BENCHMARK(BM_ReadBody_Nlohmann);
BENCHMARK(BM_ReadBody_Simdjson);
BENCHMARK(BM_WriteRows_SuperValue);
BENCHMARK(BM_WriteRowsAsRead_SuperValue);
BENCHMARK(BM_WriteRows_RapidJSON);
BENCHMARK(BM_WriteRows_Nlohmann);
BENCHMARK(BM_WriteBody_SuperValue);
BENCHMARK(BM_WriteBody_RapidJSON);
BENCHMARK(BM_WriteBody_Nlohmann);

// MB/s of each case for each library, and our ratios to the other two.
void PrintRatios(const gnss::bench::RateReporter& reporter) {
  auto mbps = [&](const std::string& name) { return reporter.Rate(name) / 1e6; };
  std::printf("\n%-22s %10s %10s %10s %12s %12s\n", "case", "SV MB/s", "Rapid", "nlohmann", "SV/Rapid", "SV/nlohmann");
  for (const char* c : {"ReadRows", "ReadBody", "WriteRows", "WriteBody"}) {
    double sv = mbps(std::string("BM_") + c + "_SuperValue");
    double rj = mbps(std::string("BM_") + c + "_RapidJSON");
    double nl = mbps(std::string("BM_") + c + "_Nlohmann");
    std::printf("%-22s %10.1f %10.1f %10.1f %12.2f %12.2f\n", c, sv, rj, nl, rj > 0 ? sv / rj : 0,
                nl > 0 ? sv / nl : 0);
  }
  std::printf("\n%-22s %10s %10s %12s\n", "case", "SV MB/s", "simdjson", "SV/simdjson");
  for (const char* c : {"ReadRows", "ReadBody"}) {
    double sv = mbps(std::string("BM_") + c + "_SuperValue");
    double sj = mbps(std::string("BM_") + c + "_Simdjson");
    std::printf("%-22s %10.1f %10.1f %12.2f\n", c, sv, sj, sj > 0 ? sv / sj : 0);
  }
  std::printf("(ratios above 1: SuperValue is faster)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One read and write with each library first, so that every run meets the
  // allocator in the steady state of a long-running process (the first large
  // free raises glibc's mmap and trim thresholds) rather than the first run
  // paying the page faults of a fresh process.
  for (int i = 0; i < 2; ++i) {
    benchmark::DoNotOptimize(gnss::NewSVFromBuf(RowsText()).value.AsJSONBytes(true).size());
    rapidjson::Document d;
    d.Parse(RowsText().data(), RowsText().size());
    benchmark::DoNotOptimize(nlohmann::json::parse(RowsText()).dump().size());
  }
  gnss::bench::RateReporter reporter("bytes_per_second", /*by_function=*/true);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRatios(reporter);
  benchmark::Shutdown();
  return 0;
}
