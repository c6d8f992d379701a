// Shared pieces of the Interactive Brokers back-end tests: a fake gateway that answers the
// snapshot requests, the order frames it streams, a connected client, a configuration and the
// wait for a stream's next event. Standard error (where the back end's threads write their exit
// lines) is read with the shared StderrCapture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "config/config.hpp"
#include "events.hpp"
#include "ibkr/tws/client.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace ibkr_test {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
namespace tws = quillterm::ibkr::tws;
using Fields = fake::TwsFields;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using quillterm::testing::StderrCapture;

inline int field_int(const Fields& f, std::size_t i) {
  return std::stoi(f.at(i));
}

// What the fake answers to the three snapshot requests. Every request gets the rows set at the
// moment it comes, then its end marker.
struct Snapshot {
  std::mutex mu;
  std::vector<wm::PositionSpec> positions;
  std::vector<Fields> open_order_replies;  // openOrder / orderStatus frames, in order
  // account, tag, value, currency
  std::vector<std::vector<std::string>> summary;

  void serve(fake::FakeTwsGateway& gw) {
    gw.on(61, [this](fake::FakeTwsSession& s, const Fields&) {
      std::lock_guard lk(mu);
      for (const auto& p : positions) s.send(wm::position(p));
      s.send(wm::position_end());
    });
    gw.on(16, [this](fake::FakeTwsSession& s, const Fields&) {
      std::lock_guard lk(mu);
      for (const auto& f : open_order_replies) s.send(f);
      s.send(wm::open_order_end());
    });
    gw.on(62, [this](fake::FakeTwsSession& s, const Fields& f) {
      int id = field_int(f, 2);
      std::lock_guard lk(mu);
      for (const auto& r : summary) s.send(wm::account_summary(id, r[0], r[1], r[2], r[3]));
      s.send(wm::account_summary_end(id));
    });
  }
};

// The lines the three stream threads write to standard error as they end.
inline const std::string kPollingExit = "[ibkr] position polling thread exited";
inline const std::string kOrdersExit = "[ibkr] order stream thread exited";
inline const std::string kPnlExit = "[ibkr] P&L stream thread exited";

// An openOrder frame: order `id` of `account` in TWS's order state `state`.
inline Fields open_order(const std::string& id, const std::string& account,
                         const std::string& state, const std::string& symbol = "AAPL") {
  wm::OpenOrderSpec o;
  o.orderId = id;
  o.account = account;
  o.status = state;
  o.symbol = symbol;
  return wm::open_order(o);
}

// An orderStatus frame for order `id`.
inline Fields order_status(const std::string& id, const std::string& status,
                           const std::string& filled = "0") {
  wm::OrderStatusSpec s;
  s.orderId = id;
  s.status = status;
  s.filled = filled;
  return wm::order_status(s);
}

// The next event of kind V for which `want` holds (any, without it), passing over others;
// nothing when the channel ends or `timeout` passes first. Every event received on the way,
// the one returned included, goes to `each` when it is given.
template <class V>
std::optional<V> next_event(quillterm::Receiver<quillterm::BrokerEvent>& events,
                            std::chrono::milliseconds timeout,
                            const std::function<bool(const V&)>& want = nullptr,
                            const std::function<void(quillterm::BrokerEvent&&)>& each = nullptr) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto got = events.recv_timeout(left);
    if (got.status != quillterm::RecvStatus::Value) return std::nullopt;
    std::optional<V> hit;
    if (auto* v = got.value->template get_if<V>(); v && (!want || want(*v))) hit = *v;
    if (each) each(std::move(*got.value));
    if (hit) return hit;
  }
  return std::nullopt;
}

inline tws::Options fast_options() {
  tws::Options o;
  o.connect_timeout = 3s;
  o.request_timeout = 3s;
  o.cancel_timeout = 3s;
  return o;
}

inline std::shared_ptr<tws::Client> connect_client(fake::FakeTwsGateway& gw,
                                                   tws::Options options = fast_options()) {
  auto c = tws::Client::connect(gw.address(), 42, options);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : nullptr;
}

inline quillterm::Config ibkr_config(const std::string& address) {
  quillterm::Config cfg;
  cfg.broker.broker_type = quillterm::BrokerType::ibkr;
  cfg.broker.gateway_address = address;
  return cfg;
}

// A port on which nothing listens.
inline std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

}  // namespace ibkr_test
