// A TCP proxy on 127.0.0.1 in front of one of our fakes that holds a connection once its client
// sends a given text: from then on nothing more is passed on, in either direction, and no
// answer comes, but the proxy goes on reading (and dropping) what the client sends, so as to
// see the client close its socket. A platform that hangs in the middle of an exchange (a login
// page that takes 45 s, an upgrade never answered), for tests that the program lets go of it.
//
//   FakeDxTradeHttp platform;
//   HoldingProxy proxy(platform.port(), "POST /api/auth/login");
//   ... connect the program to proxy.base_url() ...
//   proxy.wait_held(5s);     // the login went out and waits for its answer
//   ... give the connect up ...
//   proxy.wait_closed(2s);   // the program closed every socket it opened to the platform
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillterm::testing {

class HoldingProxy {
 public:
  // Forwards every connection made to port() to 127.0.0.1:target_port until its client sends
  // `hold_at` (the bytes that carry it are not passed on); an empty `hold_at` holds nothing.
  HoldingProxy(std::uint16_t target_port, std::string hold_at);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Waits until `count` connections have been held, over the proxy's life.
  bool wait_held(std::chrono::milliseconds timeout, std::size_t count = 1);
  // Waits until at least one connection was made and the client has closed every one of them
  // (read its end of file or a reset).
  bool wait_closed(std::chrono::milliseconds timeout);
  // Connections whose client has not closed its socket.
  std::size_t open() const;

 private:
  void accept_loop();
  void pump(int client, int target);

  const std::uint16_t target_port_;
  const std::string hold_at_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};  // a pipe whose end of file wakes every pump for the destructor
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;           // guarded by mu_
  std::size_t accepted_ = 0;        // guarded by mu_
  std::size_t closed_ = 0;          // guarded by mu_: connections the client closed
  std::size_t held_ = 0;            // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

}  // namespace quillterm::testing
