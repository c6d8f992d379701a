// Shared pieces of the Interactive Brokers back-end tests: a fake gateway that answers the
// snapshot requests, a connected client and a configuration. Standard error (where the back
// end's threads write their exit lines) is read with the shared StderrCapture.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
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
