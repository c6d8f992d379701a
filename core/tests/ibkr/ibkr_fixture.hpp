// Shared pieces of the Interactive Brokers back-end tests: a fake gateway that answers the
// snapshot requests, a connected client, a configuration, and a tap on standard error that can
// be read while it is still capturing (the back end's threads write their exit lines there).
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

namespace ibkr_test {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
namespace tws = quillterm::ibkr::tws;
using Fields = fake::TwsFields;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Redirects standard error into a temporary file; text() reads what has been written so far.
class StderrTap {
 public:
  StderrTap() {
    std::fflush(stderr);
    char name[] = "/tmp/quillterm-ibkr-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrTap() {
    restore();
    ::close(fd_);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;

  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // How often `line` appears as a whole line.
  std::size_t count(const std::string& line) const {
    std::string all = text();
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      if (all.compare(start, end - start, line) == 0) ++n;
      start = end + 1;
    }
    return n;
  }

  // Waits until `line` has been written at least once.
  bool wait_line(const std::string& line, std::chrono::milliseconds timeout = 5s) const {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (count(line) > 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return count(line) > 0;
  }

  // Restores standard error (the file stays readable).
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

}  // namespace ibkr_test
