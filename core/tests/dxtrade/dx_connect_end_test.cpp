// A DXtrade connect given up while it waits on the platform: wherever it waits (a request
// never answered, the stream's upgrade, its silent snapshot, the pause and the drain after
// the account switch), the stop ends it at once and every socket it opened to the platform is
// closed, as the platform sees it.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "core/tests/dxtrade/dx_connect_support.hpp"
#include "tests/fakes/holding_proxy.hpp"

namespace quillterm::dxtrade {
namespace {

using namespace stream_support;
using namespace connect_support;
using quillterm::testing::HoldingProxy;

// Where the connect is to wait: the request the platform never answers (none: nothing is
// held), the waits of the connect, and how the test sees that the connect waits there.
struct Stage {
  const char* name;
  const char* hold_at;
  ws::Timings timings;
  bool snapshot = false;  // the stream sends the account snapshot, so that it ends early
  std::function<bool(FakeDxTradeHttp&, HoldingProxy&)> waiting;
};

// The platform's own waits, but the snapshot ends soon after the accounts came.
ws::Timings quick_snapshot() {
  ws::Timings t;
  t.snapshot_read_timeout = 100ms;
  t.phase2 = 100ms;
  return t;
}

bool held(FakeDxTradeHttp&, HoldingProxy& proxy) {
  return proxy.wait_held(10s);
}

bool switched(FakeDxTradeHttp& fake, HoldingProxy&) {
  const auto end = Clock::now() + 10s;
  while (fake.requests_to("/api/accounts/switch").empty()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<Stage> stages() {
  ws::Timings after_switch_pause = quick_snapshot();
  after_switch_pause.switch_pause = 30s;
  ws::Timings drain = quick_snapshot();
  drain.switch_pause = 0ms;
  drain.drain_read_timeout = 30s;
  drain.drain = 30s;
  return {
      {"the login page", "GET / HTTP/1.1", {}, false, held},
      {"the login", "POST /api/auth/login", {}, false, held},
      {"the stream's upgrade", "GET /client/connector", {}, false, held},
      {"the silent snapshot",
       "",
       {},
       false,
       [](FakeDxTradeHttp& fake, HoldingProxy&) {
         return fake.ws().wait_until([](const auto& c) { return c.size() == 1; }, 10s);
       }},
      {"the account switch", "POST /api/accounts/switch", quick_snapshot(), true, held},
      {"the pause after the switch", "", after_switch_pause, true, switched},
      {"the drain", "", drain, true, switched},
  };
}

TEST(ConnectEnd, AStopEndsTheConnectWhereverItWaitsAndClosesItsSockets) {
  KeyringCredentials creds;
  for (const Stage& stage : stages()) {
    SCOPED_TRACE(stage.name);
    FakeDxTradeHttp fake;
    serve_login_and_switch(fake);
    if (stage.snapshot)
      fake.ws().script(
          {.steps = {FakeWsStep::text(
               kTidA + "|" + accounts_frame("A1", "true", {account_json("A1", "true")}))}});
    HoldingProxy proxy(fake.port(), stage.hold_at);

    std::stop_source stop;
    std::packaged_task<Result<BrokerSession>()> task([&] {
      return detail::connect(
          make_config(proxy.base_url(), "A1", true),
          {.keyring_service = creds.service(), .timings = stage.timings, .stop = stop.get_token()});
    });
    auto result = task.get_future();
    std::thread connecting(std::move(task));

    const bool waiting = stage.waiting(fake, proxy);
    EXPECT_TRUE(waiting) << "the connect never reached its wait";
    // Well inside the wait: each of them lasts many seconds.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout) << "the connect did not wait";

    const auto stopped = Clock::now();
    stop.request_stop();
    const bool ended = result.wait_for(1s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the connect went on " << ms_since(stopped) << " ms after the stop";
    connecting.join();
    auto r = result.get();
    ASSERT_FALSE(r) << "a connect given up is no connection";
    EXPECT_EQ(r.error().to_string(), fmt::format("IO error: {}", kConnectCancelled));
    EXPECT_TRUE(proxy.wait_closed(2s)) << proxy.open() << " socket(s) still open to the platform";
  }
}

}  // namespace
}  // namespace quillterm::dxtrade
