// A fake TWS / IB Gateway on 127.0.0.1: the server side of the TWS API socket protocol at
// server version 193, with scripted replies and a recording of every request a client sent.
//
// Each accepted connection is a FakeTwsSession served by a thread of its own: it reads the API
// opening (answered by the opening handler, by default with the server version and connection
// time), then every request frame, records it and hands it to the handler registered for its
// message id. The default handlers answer startApi (managedAccounts, nextValidId and the usual
// farm notices), reqManagedAccts and reqCurrentTime (the clock, the client's keep-alive);
// everything else is only recorded unless a test sets a handler with on().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillterm::fakes {

using TwsFields = std::vector<std::string>;

// The 4-byte big-endian length and the NUL-terminated fields.
std::string tws_frame(const TwsFields& fields);

class FakeTwsSession {
 public:
  explicit FakeTwsSession(int fd) : fd_(fd) {}
  ~FakeTwsSession();
  FakeTwsSession(const FakeTwsSession&) = delete;
  FakeTwsSession& operator=(const FakeTwsSession&) = delete;

  // One frame in one write.
  void send(const TwsFields& fields);
  // Exactly these bytes in one write (split frames, several frames, garbage).
  void send_raw(std::string_view bytes);
  // Orderly close: the client reads end-of-file.
  void close();
  // Abortive close: the client reads a connection reset.
  void reset();

  // The client id of startApi, -1 before it came.
  int client_id() const { return client_id_.load(); }
  // True once the session is over (the client closed its end, or close()/reset() here).
  bool ended() const { return ended_.load(); }

 private:
  friend class FakeTwsGateway;
  void write_all(std::string_view bytes);

  std::mutex write_mu_;
  int fd_;
  bool closed_ = false;
  std::atomic<int> client_id_{-1};
  std::atomic<bool> ended_{false};
};

class FakeTwsGateway {
 public:
  using Handler = std::function<void(FakeTwsSession&, const TwsFields& request)>;
  using OpeningHandler = std::function<void(FakeTwsSession&, const std::string& versions)>;

  // Listens on 127.0.0.1, or on [::1] when `ipv6` (throws std::runtime_error when the host has
  // no such address).
  explicit FakeTwsGateway(bool ipv6 = false);
  ~FakeTwsGateway();
  FakeTwsGateway(const FakeTwsGateway&) = delete;
  FakeTwsGateway& operator=(const FakeTwsGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>"
  std::string address() const;

  // What the default handlers answer.
  void set_server_version(int version);
  void set_accounts(std::string accounts_list);
  void set_next_valid_id(int id);

  // Replaces the answer to the API opening; `versions` is the version text, e.g. "v100..193".
  void on_opening(OpeningHandler handler);
  // Replaces the handling of requests with this message id.
  void on(int msg_id, Handler handler);

  // Every request frame received, in order, over all sessions (the opening not included).
  std::vector<TwsFields> received() const;
  std::vector<TwsFields> received(int msg_id) const;
  // Waits until the nth (0-based) request with this id has come.
  std::optional<TwsFields> wait_for(int msg_id, std::size_t nth = 0,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The raw opening bytes of each session ("API\0", length, version text).
  std::vector<std::string> openings() const;
  // The newest session, waiting for one to be accepted.
  std::shared_ptr<FakeTwsSession> wait_session(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::size_t sessions_accepted() const;

 private:
  void accept_loop();
  void serve(std::shared_ptr<FakeTwsSession> session);
  Handler handler_for(int msg_id);

  bool ipv6_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int server_version_ = 193;
  std::string accounts_ = "DU1234567";
  int next_valid_id_ = 1001;
  OpeningHandler opening_handler_;
  std::map<int, Handler> handlers_;
  std::vector<TwsFields> received_;
  std::vector<std::string> openings_;
  std::vector<std::shared_ptr<FakeTwsSession>> sessions_;
  std::vector<std::thread> threads_;
};

}  // namespace quillterm::fakes
