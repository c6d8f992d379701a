// A TCP proxy on 127.0.0.1 in front of one of our fakes, which can stop forwarding without
// closing anything: what a dropped Wi-Fi link or a stalled proxy does to a connection. Neither
// end sees an error; bytes simply stop arriving, in both directions, on the connections already
// open and on new ones. resume() lets them through again, the held ones first.
//
//   FakeDxTradeHttp platform;
//   StallProxy proxy(platform.port());
//   ... connect the program to proxy.base_url() ...
//   proxy.stall();
//   ... the program must notice by itself ...
//   proxy.resume();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillterm::testing {

class StallProxy {
 public:
  // Forwards every connection made to port() to 127.0.0.1:target_port.
  explicit StallProxy(std::uint16_t target_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;
  StallProxy& operator=(const StallProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Stops forwarding: once it returns nothing is read from either side any more, and both
  // sockets stay open.
  void stall();
  void resume();
  // Passes at most this many bytes a second on each connection, each direction in turn (a
  // slow link: what comes after a large message waits behind it); 0 lifts the limit.
  void throttle(std::size_t bytes_per_second);

  std::size_t connections() const;

 private:
  void accept_loop();
  void pump(int client, int target);

  const std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable resumed_;
  std::condition_variable idle_;
  bool stalled_ = false;              // guarded by mu_
  int busy_ = 0;                      // guarded by mu_: pumps passing a chunk on right now
  std::size_t bytes_per_second_ = 0;  // guarded by mu_; 0: no limit
  std::size_t connections_ = 0;       // guarded by mu_
  std::vector<std::thread> pumps_;    // guarded by mu_
};

}  // namespace quillterm::testing
