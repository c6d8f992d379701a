// The fake DXtrade platform as the end-to-end runs script it: a snapshot per stream, quotes for
// what the program subscribes, and order, cancel and close calls that answer and report on the
// stream like the real one; and the configuration of a run against it.
#pragma once

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"

namespace quillterm::e2e {

using namespace std::chrono_literals;
using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::FakeHttpResponse;
using quillterm::testing::FakeWsStep;

// "len|text", the way the platform tracks message sizes.
inline std::string tracked(const std::string& text) {
  return fmt::format("{}|{}", text.size(), text);
}

inline std::string envelope(std::string_view type, const nlohmann::json& body,
                            std::string_view account = "PAPER1") {
  return tracked(nlohmann::json{{"type", type}, {"accountId", account}, {"body", body}}.dump());
}

inline nlohmann::json order_json(const std::string& id, const std::string& symbol,
                                 const std::string& side, const std::string& type, double qty) {
  return {{"orderId", id},        {"orderChainId", id}, {"account", "PAPER1"},
          {"instrument", symbol}, {"side", side},       {"type", type},
          {"status", "WORKING"},  {"quantity", qty},    {"tif", "DAY"}};
}

// A configuration file for a run against `base_url` with the tests' credentials.
inline void write_dxtrade_config(const std::filesystem::path& path, const std::string& base_url) {
  std::ofstream(path) << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << base_url
                      << "\"\nusername = \"alice\"\npassword = \"s3cret\"\n"
                      << "[account]\nallow_live = false\n[tui]\nrefresh_ms = 50\n";
}

// The platform's side of the session: a snapshot per stream, quotes for what
// the program subscribes, and order, cancel and close calls that answer and
// report on the stream like the real one.
class Platform {
 public:
  explicit Platform(FakeDxTradeHttp& fake) : fake_(fake) {
    fake.route("GET", "/",
               FakeHttpResponse::html(
                   200, R"(<html><head><meta name="csrf" content="tok-e2e"></head></html>)")
                   .header("Set-Cookie", "SID=page; Path=/"));
    fake.route("POST", "/api/auth/login",
               FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
                   .header("Set-Cookie", "AUTH=ok; Path=/"));
    fake.route("POST", "/api/accounts/switch", FakeHttpResponse::json(200, "{}"));
    fake.route("PUT", "/api/users/settings", FakeHttpResponse::json(200, "{}"));
    fake.route("POST", "/api/orders/historyToOrders", FakeHttpResponse::json(200, "{}"));
    fake.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
               FakeHttpResponse::json(200, "{}"));
    fake.route("PUT", "/api/marketdata", [this](const FakeHttpRequest& r) {
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& s : body.at("symbolsToAdd"))
        if (s == "AAPL")
          push(envelope("QUOTE", nlohmann::json::array(
                                     {{{"symbol", "AAPL"}, {"bid", 187.20}, {"ask", 187.25}}})));
      return FakeHttpResponse::json(200, "{}");
    });
    fake.route("POST", "/api/prospectiveMetrics/orders/single",
               FakeHttpResponse::json(200, R"({"resultingBP":1000.5})"));
    fake.route("POST", "/api/orders/single", [this](const FakeHttpRequest& r) {
      auto p = nlohmann::json::parse(r.body);
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = fmt::format("O{}", orders_.size() + 1);
        orders_.push_back(order_json(id, p["legs"][0]["symbol"], p["orderSide"], p["orderType"],
                                     p["quantity"].get<double>()));
      }
      push(orders_frame());
      return FakeHttpResponse::json(200, fmt::format(R"({{"orderId":"{}"}})", id));
    });
    fake.route("DELETE", "/api/orders/cancel", FakeHttpResponse::json(200, R"({"ok":true})"));
    fake.route("POST", "/api/positions/close", FakeHttpResponse::json(200, R"({"ok":true})"));
    orders_.push_back(order_json("O1", "MSFT", "BUY", "LIMIT", 5));
  }

  // The snapshot of the next stream; with `msft`, a second position.
  void script_snapshot(bool msft = false) {
    nlohmann::json paper1 = {{"id", "PAPER1"}, {"accountCode", "PAPER1"}, {"paperMoney", true}};
    nlohmann::json accounts = {
        {"currentAccount", paper1},
        {"availableAccounts",
         {paper1,
          {{"id", "PAPER2"}, {"accountCode", "PAPER2"}, {"paperMoney", true}},
          {{"id", "LIVE1"}, {"accountCode", "LIVE1"}, {"paperMoney", false}}}}};
    nlohmann::json positions = nlohmann::json::array(
        {{{"uid", "POS-AAPL"},
          {"accountId", "PAPER1"},
          {"positionKey", {{"instrumentId", 1}, {"positionCode", "POS-AAPL"}}},
          {"quantity", 10},
          {"symbol", "AAPL"}}});
    if (msft)
      positions.push_back({{"uid", "POS-MSFT"},
                           {"accountId", "PAPER1"},
                           {"positionKey", {{"instrumentId", 2}, {"positionCode", "POS-MSFT"}}},
                           {"quantity", 5},
                           {"symbol", "MSFT"}});
    std::string frame = "aaaaaaaa-0000-0000-0000-00000000e2e0|" + envelope("ACCOUNTS", accounts) +
                        envelope("POSITIONS", positions) + orders_frame() +
                        envelope("ACCOUNT_METRICS", {{"allMetrics", {{"equity", 100000.0}}}});
    // Then the heartbeats a live stream carries: the snapshot's reads end
    // with them rather than with their fifteen-second time-out.
    std::vector<FakeWsStep> steps = {FakeWsStep::text(frame)};
    for (int i = 0; i < 10; ++i) {
      steps.push_back(FakeWsStep::wait(500ms));
      steps.push_back(FakeWsStep::text(tracked("X")));
    }
    fake_.ws().script({.steps = std::move(steps)});
  }

  std::vector<FakeHttpRequest> requests(std::string_view path) const {
    return fake_.requests_to(path);
  }

  // Adds `n` working orders, each with a note of `note_bytes`, and sends the whole list in one
  // message on the stream.
  void push_many_orders(std::size_t n, std::size_t note_bytes) {
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < n; ++i) {
        auto o = order_json(fmt::format("M{}", i), "MSFT", "BUY", "LIMIT", 1);
        o["text"] = std::string(note_bytes, 'n');
        orders_.push_back(std::move(o));
      }
    }
    push(orders_frame());
  }

  // A platform that takes an order at once but answers its request only after `delay`, and
  // tells of it on the stream only when the order history is asked for.
  void answer_orders_late(std::chrono::milliseconds delay) {
    fake_.route("POST", "/api/orders/single", [this, delay](const FakeHttpRequest& r) {
      auto p = nlohmann::json::parse(r.body);
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = fmt::format("O{}", orders_.size() + 1);
        orders_.push_back(order_json(id, p["legs"][0]["symbol"], p["orderSide"], p["orderType"],
                                     p["quantity"].get<double>()));
      }
      auto answer = FakeHttpResponse::json(200, fmt::format(R"({{"orderId":"{}"}})", id));
      answer.delay = delay;
      return answer;
    });
    fake_.route("POST", "/api/orders/historyToOrders", [this](const FakeHttpRequest&) {
      push(orders_frame());
      return FakeHttpResponse::json(200, "{}");
    });
  }

 private:
  std::string orders_frame() {
    std::lock_guard lock(mu_);
    return envelope("ORDERS", orders_);
  }
  void push(std::string frame) {
    std::size_t n = fake_.ws().count();
    if (n > 0) fake_.ws().push(n - 1, FakeWsStep::text(std::move(frame)));
  }

  FakeDxTradeHttp& fake_;
  std::mutex mu_;
  nlohmann::json orders_ = nlohmann::json::array();
};

}  // namespace quillterm::e2e
