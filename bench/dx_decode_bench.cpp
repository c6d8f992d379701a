// DXtrade stream decoding against a bare JSON parse of the same text.
//
// The mix is what a busy session sees: mostly quotes, then account figures,
// order updates and positions, each frame as message-size tracking sends it
// ("len|{...}"). BM_DxDecodeFrames runs the whole path a stream thread runs
// (frame split, envelope parse with duplicate-key tracking, body records,
// fix-ups, broker events); BM_BareNlohmannParse parses the same JSON texts
// with nlohmann::json::parse and nothing else. The program ends with the ratio
// of the two; the goal is at most 1.5.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dxtrade/types/frame.hpp"

namespace {

using quillterm::dxtrade::types::parse_atmosphere_frame;

std::string quote(int i, const char* symbol) {
  double bid = 100.0 + i * 0.37;
  return fmt::format(R"({{"symbol":"{}","bid":{:.2f},"ask":{:.2f},"markPrice":{:.3f},"date":{},)"
                     R"("currency":"USD","priceIncrement":0.01}})",
                     symbol, bid, bid + 0.02, bid + 0.01, 1700000000000LL + i * 250);
}

std::string order(int i) {
  return fmt::format(
      R"({{"account":"default:ACC-1234","orderId":{},"orderCode":"dxt-ord-{:04}","version":3,)"
      R"("clientOrderId":"c-88f1e2-{}","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
      R"("status":"WORKING","finalStatus":false,)"
      R"("legs":[{{"instrument":"AAPL","positionEffect":"OPENING","price":189.25,"legRatio":1,)"
      R"("quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],)"
      R"("orderChainId":{},"quantity":{},"limitPrice":189.25,"averagePrice":0,)"
      R"("filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY",)"
      R"("instruments":{{"AAPL":{{"symbol":"AAPL","type":"STOCK"}}}},)"
      R"("createdTime":{},"modifiedTime":{},"rejectReason":null}})",
      123456789 + i, i, i, 123456700 + i, i % 2 ? 100 : -100, 1700000000123LL + i,
      1700000001456LL + i);
}

std::string position(int i, const char* symbol) {
  return fmt::format(
      R"({{"uid":"p-{}","accountId":"default:ACC-1234",)"
      R"("positionKey":{{"instrumentId":{},"positionCode":"{}"}},"quantity":{},"cost":18925.0,)"
      R"("costBasis":189.25,"openCost":18925.0,"marginRate":0.25,"time":1700000000000,)"
      R"("modifiedTime":1700000000500,"userLogin":"trader1","takeProfit":null,)"
      R"("stopLoss":null,"symbol":"{}"}})",
      i, 3456 + i, symbol, 100 * (i + 1), symbol);
}

std::string metrics(int i) {
  return fmt::format(
      R"({{"allMetrics":{{"availableFunds":{:.2f},"openPl":-12.5,"equity":100250.75,)"
      R"("initialMargin":2500.0,"maintenanceMargin":2000.0,"netLiquidation":100250.75,)"
      R"("cashWithoutLoan":97750.75,"stockBuyingPower":390000.0,"settledFunds":97000.0,)"
      R"("dayClosedPl":15.0,"dayNetPl":2.5,"dayOpenPl":-12.5}}}})",
      97750.75 + i);
}

std::string envelope(const char* type, const std::string& body) {
  return fmt::format(R"({{"type":"{}","accountId":"default:ACC-1234","body":{}}})", type, body);
}

struct Mix {
  std::vector<std::string> json;    // the envelopes' JSON texts
  std::vector<std::string> frames;  // the same, as tracked frames
  size_t bytes = 0;
};

Mix make_mix() {
  static const char* const kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META"};
  Mix m;
  for (int i = 0; i < 100; ++i) {
    std::string e;
    if (i % 20 < 12) {  // 60 % quotes of one to three symbols
      std::string body = "[";
      for (int k = 0; k <= i % 3; ++k) body += (k ? "," : "") + quote(i + k, kSymbols[(i + k) % 6]);
      e = envelope("QUOTE", body + "]");
    } else if (i % 20 < 15) {  // 15 % account figures
      e = envelope("ACCOUNT_METRICS", metrics(i));
    } else if (i % 20 < 18) {  // 15 % order updates of one or two orders
      e = envelope("ORDERS", "[" + order(i) + (i % 2 ? "," + order(i + 1) : "") + "]");
    } else {  // 10 % position lists
      std::string body = "[";
      for (int k = 0; k < 4; ++k) body += (k ? "," : "") + position(k, kSymbols[k]);
      e = envelope("POSITIONS", body + "]");
    }
    m.bytes += e.size();
    m.frames.push_back(fmt::format("{}|{}", e.size(), e));  // ASCII: bytes are code units
    m.json.push_back(std::move(e));
  }
  return m;
}

const Mix& mix() {
  static const Mix m = make_mix();
  return m;
}

void BM_BareNlohmannParse(benchmark::State& state) {
  const Mix& m = mix();
  for (auto _ : state) {
    for (const auto& text : m.json) {
      auto v = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareNlohmannParse);

void BM_DxDecodeFrames(benchmark::State& state) {
  const Mix& m = mix();
  size_t events = 0;
  for (auto _ : state) {
    for (const auto& frame : m.frames) {
      auto f = parse_atmosphere_frame(frame);
      for (auto& msg : f.messages) {
        auto evs = std::move(msg).into_broker_events();
        events += evs.size();
        benchmark::DoNotOptimize(evs);
      }
    }
  }
  if (events == 0) state.SkipWithError("the mix decoded into no events");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.bytes));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DxDecodeFrames);

// Frames off the network may be built to hurt: each of these grows with
// state.range(0) and must cost time in proportion (the fitted complexity is
// printed as "BigO"; anything above N means a super-linear path).
enum Hostile { kRepeatedKeys, kBars, kPrefixes, kWidePrefixes, kNesting };

std::string hostile_frame(Hostile kind, int n) {
  std::string f;
  switch (kind) {
    case kRepeatedKeys:  // an object that repeats many distinct keys
      f = R"({"type":"ORDERS","body":[{)";
      for (int i = 0; i < n; ++i) f += fmt::format(R"({}"k{}":1,"k{}":1)", i ? "," : "", i, i);
      return f + "}]}";
    case kBars:
      return std::string(static_cast<size_t>(n) * 8, '|');
    case kPrefixes:  // prefixes that never fit, one every few bytes
      for (int i = 0; i < n; ++i) f += "99999|abc";
      return f;
    case kWidePrefixes:  // the same in text that is not ASCII
      for (int i = 0; i < n; ++i) f += "99999|\xC3\xA9\xF0\x9F\x98\x80";
      return f;
    case kNesting:  // runs of nesting as deep as the reader allows
      for (int i = 0; i < n / 64; ++i) f += std::string(200, '[') + "|";
      return f;
  }
  return f;
}

void BM_DxDecodeHostile(benchmark::State& state) {
  auto kind = static_cast<Hostile>(state.range(0));
  const std::string frame = hostile_frame(kind, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto f = parse_atmosphere_frame(frame);
    benchmark::DoNotOptimize(f);
  }
  state.SetComplexityN(static_cast<int64_t>(frame.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DxDecodeHostile)
    ->ArgsProduct({{kRepeatedKeys}, {1 << 10, 1 << 12, 1 << 14, 1 << 16}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_DxDecodeHostile)
    ->ArgsProduct({{kBars}, {1 << 10, 1 << 12, 1 << 14, 1 << 16}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_DxDecodeHostile)
    ->ArgsProduct({{kPrefixes}, {1 << 10, 1 << 12, 1 << 14, 1 << 16}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_DxDecodeHostile)
    ->ArgsProduct({{kWidePrefixes}, {1 << 10, 1 << 12, 1 << 14, 1 << 16}})
    ->Complexity(benchmark::oAuto);
BENCHMARK(BM_DxDecodeHostile)
    ->ArgsProduct({{kNesting}, {1 << 10, 1 << 12, 1 << 14, 1 << 16}})
    ->Complexity(benchmark::oAuto);

// Prints the usual table, then the decode time as a multiple of the bare parse
// (from the medians when --benchmark_repetitions asks for several runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      note(r, "BM_BareNlohmannParse", bare_, median);
      note(r, "BM_DxDecodeFrames", decode_, median);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (bare_.time > 0 && decode_.time > 0)
      std::cout << fmt::format("decode / bare parse = {:.2f}x (goal: at most 1.5x)\n",
                               decode_.time / bare_.time);
  }

 private:
  struct Seen {
    double time = 0;
    bool from_median = false;
  };
  static void note(const Run& r, std::string_view name, Seen& seen, bool median) {
    if (!r.benchmark_name().starts_with(name) || (seen.from_median && !median)) return;
    seen = {r.GetAdjustedRealTime(), median};
  }
  Seen bare_, decode_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
