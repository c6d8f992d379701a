// A day's orders in one ORDERS message, decoded from the bytes the socket reads against a bare
// parse of the same JSON.
//
//   BM_OrdersFrameVsBareParse   per iteration, side by side (their order alternating): one
//                               10,000-order ORDERS frame read from the fake platform's
//                               WebSocket over loopback by our client (frame header, Beast's
//                               UTF-8 check, the socket's read buffer), split as an Atmosphere
//                               frame and decoded into the broker event, as the stream thread
//                               does; and nlohmann::json::parse of the same envelope text,
//                               already in memory, and nothing else. Reported: "ratio", socket
//                               path time / bare parse time over all pairs, and the MB of the
//                               frame. The goal is at most 1.3. A third pass decodes the same
//                               frame's text from memory ("memory_ms"): the socket's share is
//                               socket_ms - memory_ms.
//
// The platform's side writes on its own thread while the client reads, as a platform does; the
// next frame is queued before the timed read starts, so that the read waits on the network no
// more than a real one on loopback would.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/dx_orders.hpp"
#include "dxtrade/types/frame.hpp"
#include "dxtrade/ws.hpp"
#include "malloc_tuning.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"

namespace {

using namespace quillterm;
using namespace std::chrono_literals;
using quillterm::testing::FakeWsStep;

std::string orders_envelope(int n) {
  std::string env = R"({"type":"ORDERS","accountId":"default:ACC-1234","body":[)";
  for (int i = 0; i < n; ++i) {
    if (i) env += ',';
    env += quillterm::bench::dx_order_json(i, "default:ACC-1234");
  }
  return env + "]}";
}

void BM_OrdersFrameVsBareParse(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  const std::string json = orders_envelope(n);
  const std::string frame = fmt::format("{}|{}", json.size(), json);  // ASCII: bytes are units
  // The allocator as the program sets it up.
  tune_malloc();

  quillterm::testing::FakeDxTradeHttp platform;
  platform.ws().script({.steps = {FakeWsStep::text(frame)}});
  auto request = dxtrade::ws::build_upgrade_request(platform.base_url(), "SID=bench");
  if (!request) return state.SkipWithError("no upgrade request");
  auto socket = dxtrade::ws::Socket::connect(*request);
  if (!socket) return state.SkipWithError("the WebSocket did not connect");
  socket->set_read_timeout(30s);

  Clock::duration bare{}, wire{};
  std::size_t orders = 0;
  // Both sides free the JSON document they built, within their time; the decoded orders go on
  // to the UI thread in the program, so they are freed here after the clock stops.
  auto bare_pass = [&] {
    const auto t0 = Clock::now();
    {
      auto v = nlohmann::json::parse(json);
      benchmark::DoNotOptimize(v);
    }
    bare += Clock::now() - t0;
  };
  std::vector<BrokerEvent> sent;
  auto decode = [&](std::string_view text) {
    auto f = dxtrade::types::parse_atmosphere_frame(text);
    for (auto& m : f.messages)
      for (auto& ev : std::move(m).into_broker_events()) {
        if (const auto* o = ev.get_if<BrokerEvent::Orders>()) orders += o->orders.size();
        sent.push_back(std::move(ev));
      }
  };
  bool failed = false;
  auto wire_pass = [&] {
    const auto t0 = Clock::now();
    auto msg = socket->read();
    if (!msg || msg->kind != dxtrade::ws::WsMessage::Kind::Text) {
      failed = true;
      return;
    }
    decode(msg->data);
    wire += Clock::now() - t0;
    sent.clear();
  };
  // The same decode of the frame's text in memory: what the socket adds is the difference.
  Clock::duration memory{};
  std::size_t memory_orders = 0;
  auto memory_pass = [&] {
    const std::size_t before = orders;
    const auto t0 = Clock::now();
    decode(frame);
    memory += Clock::now() - t0;
    sent.clear();
    memory_orders += orders - before;
    orders = before;
  };
  const std::function<void()> passes[] = {bare_pass, wire_pass, memory_pass};
  std::size_t turn = 0;
  for (auto _ : state) {
    // The frame after this one, on its way while this one is read.
    platform.ws().push(0, FakeWsStep::text(frame));
    for (std::size_t k = 0; k < 3; ++k) passes[(turn + k) % 3]();
    ++turn;
    if (failed) return state.SkipWithError("the frame did not come");
  }
  if (memory_orders != orders) return state.SkipWithError("the frame in memory decoded otherwise");
  if (orders != static_cast<std::size_t>(n) * state.iterations())
    return state.SkipWithError("the frames did not decode into every order");
  state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
  state.counters["bare_ms"] = std::chrono::duration<double, std::milli>(bare).count() /
                              static_cast<double>(state.iterations());
  state.counters["memory_ms"] = std::chrono::duration<double, std::milli>(memory).count() /
                                static_cast<double>(state.iterations());
  state.counters["socket_ms"] = std::chrono::duration<double, std::milli>(wire).count() /
                                static_cast<double>(state.iterations());
  if (bare.count() > 0)
    state.counters["ratio"] = static_cast<double>(wire.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_OrdersFrameVsBareParse)->Arg(10'000)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
