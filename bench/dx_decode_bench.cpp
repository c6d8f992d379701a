// DXtrade stream decoding against a bare JSON parse of the same text.
//
// The mix is what a busy session sees: mostly quotes, then account figures,
// order updates and positions, each frame as message-size tracking sends it
// ("len|{...}"), some frames carrying several envelopes back to back and the
// first frame of a stream its tracking id. BM_DxDecodeFrames runs the whole
// path a stream thread runs (frame split, envelope parse with duplicate-key
// tracking, body records, fix-ups, broker events); BM_BareNlohmannParse parses
// the same JSON texts with nlohmann::json::parse and nothing else.
// BM_DecodeVsBareParse runs the two side by side, one pass of each per
// iteration (their order alternating), and reports decode time / parse time
// over all its pairs as "ratio"; the program ends with that ratio (the median
// of the repetitions when --benchmark_repetitions asks for several). The goal
// is at most 1.5.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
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
  std::vector<std::string> json;    // every envelope's JSON text
  std::vector<std::string> frames;  // the frames that carry them
  size_t bytes = 0;                 // of the JSON texts
};

std::string tracked(const std::string& text) {
  return fmt::format("{}|{}", text.size(), text);  // ASCII: bytes are code units
}

Mix make_mix() {
  static const char* const kSymbols[] = {"AAPL", "MSFT", "NVDA", "AMZN", "TSLA", "META"};
  Mix m;
  auto envelope_of = [&](int i) {
    if (i % 20 < 12) {  // 60 % quotes of one to three symbols
      std::string body = "[";
      for (int k = 0; k <= i % 3; ++k) body += (k ? "," : "") + quote(i + k, kSymbols[(i + k) % 6]);
      return envelope("QUOTE", body + "]");
    }
    if (i % 20 < 15) return envelope("ACCOUNT_METRICS", metrics(i));  // 15 % account figures
    if (i % 20 < 18)  // 15 % order updates of one or two orders
      return envelope("ORDERS", "[" + order(i) + (i % 2 ? "," + order(i + 1) : "") + "]");
    std::string body = "[";  // 10 % position lists
    for (int k = 0; k < 4; ++k) body += (k ? "," : "") + position(k, kSymbols[k]);
    return envelope("POSITIONS", body + "]");
  };
  auto add = [&](const std::string& e) {
    m.bytes += e.size();
    m.json.push_back(e);
    return tracked(e);
  };
  // The stream's first frame: the tracking id and the protocol's parts, then
  // the first message.
  m.frames.push_back(tracked("0123abcd-4567-89ef-ABCD-0123456789ab|60000|X") + "|" +
                     add(envelope_of(0)));
  for (int i = 1; i < 100; ++i) {
    std::string frame = add(envelope_of(i));
    // Every tenth frame carries three envelopes back to back, as a burst does.
    if (i % 10 == 0) frame += add(envelope_of(i + 1)) + add(envelope_of(i + 2));
    m.frames.push_back(std::move(frame));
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
  state.counters["envelopes"] = benchmark::Counter(
      static_cast<double>(state.iterations() * m.json.size()), benchmark::Counter::kIsRate);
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
  state.counters["envelopes"] = benchmark::Counter(
      static_cast<double>(state.iterations() * m.json.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DxDecodeFrames);

// One pass of each per iteration, back to back on the same texts, so that both
// meet the same machine state (clock, caches, neighbours); the order swaps
// every iteration so that neither always runs on the other's warm caches.
void BM_DecodeVsBareParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Mix& m = mix();
  Clock::duration bare{}, decode{};
  size_t events = 0;
  auto bare_pass = [&] {
    const auto t0 = Clock::now();
    for (const auto& text : m.json) {
      auto v = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(v);
    }
    bare += Clock::now() - t0;
  };
  auto decode_pass = [&] {
    const auto t0 = Clock::now();
    for (const auto& frame : m.frames) {
      auto f = parse_atmosphere_frame(frame);
      for (auto& msg : f.messages) {
        auto evs = std::move(msg).into_broker_events();
        events += evs.size();
        benchmark::DoNotOptimize(evs);
      }
    }
    decode += Clock::now() - t0;
  };
  bool decode_first = false;
  for (auto _ : state) {
    if (decode_first) {
      decode_pass();
      bare_pass();
    } else {
      bare_pass();
      decode_pass();
    }
    decode_first = !decode_first;
  }
  if (events == 0) state.SkipWithError("the mix decoded into no events");
  if (bare.count() > 0)
    state.counters["ratio"] =
        static_cast<double>(decode.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_DecodeVsBareParse);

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

// Prints the usual table, then the ratio of the side-by-side pairs (the
// median's when --benchmark_repetitions asks for several runs).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred || !r.benchmark_name().starts_with("BM_DecodeVsBareParse")) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      if (from_median_ && !median) continue;
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) {
        ratio_ = it->second.value;
        from_median_ = median;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (ratio_ > 0)
      std::cout << fmt::format(
          "decode / bare parse = {:.2f}x, from pairs run side by side (goal: at most 1.5x)\n",
          ratio_);
  }

 private:
  double ratio_ = 0;
  bool from_median_ = false;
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
