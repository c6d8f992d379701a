// A BrokerHandle test double for the terminal application's logic: it records
// every call with its arguments as texts and answers from a script.
//
//   auto broker = std::make_shared<RecordingBroker>();
//   broker->place_answer = std::unexpected(Error::http("rejected"));
//   app.conn.handle = broker;
//   ...
//   EXPECT_EQ(broker->calls_to("place_order"),
//             (std::vector<Args>{{"AAPL", "BUY", "10", "LIMIT", "150.25", "-", "DAY", "-", "-"}}));
//
// Optional arguments are recorded as "-" when absent; numbers as fmt's "{}".
#pragma once

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"

namespace quillterm::testing {

class RecordingBroker : public BrokerHandle {
 public:
  using Args = std::vector<std::string>;
  struct Call {
    std::string op;
    Args args;
  };

  // Scripted answers.
  Result<std::string> place_answer = std::string("order-1");
  Result<std::string> cancel_answer = std::string("cancelled");
  Result<std::string> close_answer = std::string("closed");
  Result<void> switch_answer = ok();
  Result<void> subscribe_answer = ok();
  Result<void> history_answer = ok();
  Result<Listing<Position>> positions_answer = std::vector<Position>{};
  Result<Listing<Order>> orders_answer = std::vector<Order>{};
  std::optional<std::string> lost_reason;
  // What quiet_seconds() answers (as a back end whose keep-alive probe is unanswered).
  std::optional<std::int64_t> quiet;
  std::string name = "fake";
  // Runs inside place_order before it answers, to look at the caller meanwhile.
  std::function<void()> on_place;
  // Runs inside subscribe_quotes before it answers (a link that holds the request).
  std::function<void()> on_subscribe;

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The argument lists of every call of one operation, in call order.
  std::vector<Args> calls_to(const std::string& op) const {
    std::lock_guard lk(mu_);
    std::vector<Args> out;
    for (const Call& c : calls_)
      if (c.op == op) out.push_back(c.args);
    return out;
  }
  // Waits until `op` has been called at least `n` times (calls made on another thread, as the
  // worker makes them); the calls to it so far.
  std::vector<Args> wait_for_calls(
      const std::string& op, std::size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    {
      std::unique_lock lk(mu_);
      called_.wait_for(lk, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   calls_.begin(), calls_.end(), [&](const Call& c) { return c.op == op; })) >= n;
      });
    }
    return calls_to(op);
  }
  std::vector<std::string> ops() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.op);
    return out;
  }

  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  double quantity, const std::string& order_type,
                                  std::optional<double> limit_price,
                                  std::optional<double> stop_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) const override {
    record("place_order",
           {symbol, side, fmt::format("{}", quantity), order_type, opt(limit_price),
            opt(stop_price), time_in_force, opt(position_effect), opt(instrument_id)});
    if (on_place) on_place();
    return place_answer;
  }
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) const override {
    record("cancel_order", {account_id, order_id});
    return cancel_answer;
  }
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) const override {
    record("close_position", {position_code, symbol});
    return close_answer;
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override {
    record("search_symbol", {text});
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string& symbol) const override {
    record("get_instrument_info", {symbol});
    return Instrument{};
  }
  Result<void> switch_account(const std::string& account_id) const override {
    record("switch_account", {account_id});
    return switch_answer;
  }
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override {
    record("subscribe_quotes", symbols);
    if (on_subscribe) on_subscribe();
    return subscribe_answer;
  }
  Result<Listing<Position>> get_positions() const override {
    record("get_positions", {});
    return positions_answer;
  }
  Result<Listing<Order>> get_orders() const override {
    record("get_orders", {});
    return orders_answer;
  }
  std::string broker_name() const override { return name; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override {
    record("request_order_history", {fmt::format("{}", from_ms), fmt::format("{}", to_ms)});
    return history_answer;
  }
  void disconnect() const override { record("disconnect", {}); }
  std::optional<std::string> connection_lost_reason() const override { return lost_reason; }
  std::optional<std::int64_t> quiet_seconds() const override { return quiet; }

 private:
  template <class T>
  static std::string opt(const std::optional<T>& v) {
    return v ? fmt::format("{}", *v) : "-";
  }
  void record(std::string op, Args args) const {
    {
      std::lock_guard lk(mu_);
      calls_.push_back({std::move(op), std::move(args)});
    }
    called_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  mutable std::vector<Call> calls_;
};

}  // namespace quillterm::testing
