// The inside of our TWS API client, shared by its source files: the connection with its reader
// thread, and the routing of every incoming message to whoever waits for it.
//
// One Connection per TCP connection. Its reader thread decodes each frame and hands the message
// to the inboxes that want it: a fetch's inbox (under a request id, or in one of the serialised
// slots for replies that carry none), the waits of cancel_order (by order id) and the
// order-update feeds. Waiters sleep on one condition variable; closing the connection wakes
// them all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/requests.hpp"
#include "ibkr/tws/wire.hpp"

namespace quillterm::ibkr::tws {

namespace detail {

using Clock = std::chrono::steady_clock;

// Limits that keep a misbehaving peer from making us hold memory without bound: what may wait
// unread in one queue, and how large one fetch's reply may grow. Real replies are far smaller
// (a few hundred positions, a few KB of contract details).
constexpr std::size_t kMaxQueuedMessages = 100'000;
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxReplyMessages = 100'000;
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

// How large one reply may grow before reading it is given up as a peer gone wrong.
struct ReplyBounds {
  std::size_t messages = kMaxReplyMessages;
  std::size_t bytes = kMaxReplyBytes;
};
// P&L updates come about once a second; a waiter that fell behind only needs the recent ones.
constexpr std::size_t kMaxQueuedPnl = 1'000;

// Writes stop after this long without progress: a TWS that does not read is as good as gone.
constexpr int kSendTimeoutSeconds = 10;

struct Delivery {
  msg::Incoming msg;
  std::size_t cost = 0;  // payload bytes of the frame it came in
};

// The replies addressed to one waiting request or subscription.
struct Inbox {
  std::deque<Delivery> items;
  std::size_t bytes = 0;
  std::optional<Error> failure;  // set by the reader: an unreadable reply, an overflow
  std::size_t max_items = kMaxQueuedMessages;
  bool drop_oldest = false;  // on overflow, instead of failing
};

struct OrderFeed {
  std::deque<std::pair<OrderUpdate, std::size_t>> items;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  std::optional<Error> error;
};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

inline Error server_error(const Notice& n) {
  return Error{fmt::format("TWS error {}: {}", n.code, n.message), ErrorKind::Server, n.code};
}

inline std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

// A time limit on the whole of one fetch: when it ends and how long it was.
struct Limit {
  Clock::time_point deadline;
  std::chrono::milliseconds allowed;

  static Limit from_now(std::chrono::milliseconds allowed) {
    return {Clock::now() + allowed, allowed};
  }
};

class Connection {
 public:
  Connection(int fd, int client_id, Options options);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> handshake(Clock::time_point deadline);
  // Safe from any thread but the reader, and more than once.
  void close();
  // Ends the connection with `reason` without waiting for anything (the reader is not
  // joined, the socket only shut down; close() releases them): for a thread that must not
  // block. Safe from any thread, at any time.
  void interrupt(Error reason);
  std::optional<std::chrono::milliseconds> quiet_for() const;

  // Sends one request; a request that cannot be encoded is refused before anything is sent.
  Result<void> send(const req::Encoded& request, std::string_view what);
  // As send(), for a caller that already holds write_mu_.
  Result<void> send_locked(const req::Encoded& request, std::string_view what);

  int new_request_id() { return next_request_id_.fetch_add(1); }

  // Serialised fetch kinds: TWS gives the replies to reqPositions, reqAllOpenOrders and
  // reqManagedAccts no request id, so two fetches of one kind at once could not tell their
  // rows apart. A second fetch waits until the first has read its reply to the end (and, for
  // positions, cancelled its subscription), then sends its own request: each caller gets a
  // complete reply of its own.
  using Slot = std::shared_ptr<Inbox> Connection::*;
  Result<std::shared_ptr<Inbox>> acquire(Slot slot, std::string_view what, Limit limit);
  void release(Slot slot);

  std::shared_ptr<Inbox> register_request(int req_id, bool drop_oldest = false);
  void unregister_request(int req_id);
  std::shared_ptr<Inbox> register_order_wait(int order_id);
  void unregister_order_wait(int order_id, const std::shared_ptr<Inbox>& inbox);
  Result<std::shared_ptr<OrderFeed>> add_feed();
  void remove_feed(const std::shared_ptr<OrderFeed>& feed);

  // The next reply of the inbox; an Error once the inbox failed, the connection went (after
  // what was queued before), or the deadline passed.
  std::variant<Delivery, Error> await(Inbox& inbox, std::optional<Clock::time_point> deadline,
                                      std::string_view what);

  enum class Step { More, Done };
  // Reads replies until `on_message` says Done; each wait may last request_timeout, and all of
  // them together must end by `limit` when one is given (its length is `allowed`, for the
  // error text). Returns why reading stopped otherwise. `what` is the reply awaited (its end
  // marker), `request` the request it answers, which a reply beyond `bounds` is named by.
  template <class F>
  std::optional<Error> collect(Inbox& inbox, std::string_view what, F&& on_message,
                               std::optional<Limit> limit = std::nullopt,
                               std::string_view request = {}, ReplyBounds bounds = {});

  bool connected() const {
    std::lock_guard lk(mu_);
    return !closed_;
  }
  Error closed_error_locked(std::string_view what) const;
  // Why the connection went, once it has.
  std::optional<Error> close_reason() const {
    std::lock_guard lk(mu_);
    return close_reason_;
  }

  // Immutable after the handshake.
  int server_version_ = 0;
  std::string connection_time_;
  const int client_id_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int next_order_id_ = 0;
  // Taken for every request written, so that order ids reach TWS in the order taken.
  std::mutex write_mu_;

  std::shared_ptr<Inbox> positions_fetch_;
  std::shared_ptr<Inbox> open_orders_fetch_;
  std::shared_ptr<Inbox> accounts_fetch_;

 private:
  void reader_loop();
  void dispatch(msg::Incoming m, std::size_t cost);
  void push(Inbox& inbox, const msg::Incoming& m, std::size_t cost);
  void push(OrderFeed& feed, OrderUpdate u, std::size_t cost);
  void fail_all_feeds_locked(const Error& e);
  void fail_locked(Error e);
  Error read_error_locked(int err) const;

  std::atomic<int> fd_;
  std::thread reader_;
  std::mutex close_mu_;  // one closer at a time joins the reader and closes the socket
  // The keep-alive's view of the link, written by the reader: when bytes last came (a
  // steady-clock count), and whether a reqCurrentTime has been sent since.
  std::atomic<Clock::rep> last_heard_{0};
  std::atomic<bool> probing_{false};
  wire::FrameSplitter splitter_;  // the handshake's until the reader starts, then the reader's
  std::atomic<int> next_request_id_{kFirstRequestId};

  // Guarded by mu_.
  bool closed_ = false;
  std::optional<Error> close_reason_;
  bool ready_ = false;
  std::optional<Notice> refusal_;           // 326 during the handshake
  std::optional<Notice> handshake_notice_;  // the last other error before readiness
  std::map<int, std::shared_ptr<Inbox>> by_request_;
  std::multimap<int, std::shared_ptr<Inbox>> by_order_;
  std::vector<std::shared_ptr<OrderFeed>> feeds_;
};

template <class F>
std::optional<Error> Connection::collect(Inbox& inbox, std::string_view what, F&& on_message,
                                         std::optional<Limit> limit, std::string_view request,
                                         ReplyBounds bounds) {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  while (true) {
    auto until = Clock::now() + options_.request_timeout;
    const bool overall = limit && limit->deadline < until;
    if (overall) until = limit->deadline;
    auto got = await(inbox, until, what);
    if (auto* e = std::get_if<Error>(&got)) {
      if (e->kind == ErrorKind::Timeout) {
        e->message = overall ? fmt::format("timed out: TWS sent no {} within {}", what,
                                           seconds_text(limit->allowed))
                             : fmt::format("no reply from TWS for {} while waiting for {}",
                                           seconds_text(options_.request_timeout), what);
      }
      return *e;
    }
    auto& d = std::get<Delivery>(got);
    bytes += d.cost;
    if (++messages > bounds.messages || bytes > bounds.bytes) {
      return Error{fmt::format("the reply to {} is too large", request.empty() ? what : request),
                   ErrorKind::Protocol};
    }
    if (on_message(d.msg) == Step::Done) return std::nullopt;
  }
}

// Where a fetch hears its replies: one of the serialised slots (replies without a request id)
// or its own request id.
struct Listen {
  Connection::Slot slot = nullptr;
  int req_id = 0;
};

// A request answered by rows up to an end marker, and the cancel that stops TWS sending more.
struct RowRequest {
  std::string_view name;  // the request in error texts, e.g. "reqPositions"
  std::string_view end;   // its end marker, e.g. "positionEnd"
  req::Encoded encoded;
  std::optional<req::Encoded> cancel;
  std::string_view cancel_name;
  ReplyBounds bounds{};
};

// The one form of the fetches that read rows up to an end marker: listen, send the request,
// read until the end marker, send the cancel while still listening, stop listening.
//
// `take` sees every reply but error notices and returns Step::Done at the end marker. An error
// notice, the connection going, a time-out or a reply too large ends reading early: the rows
// so far are returned with `interrupted` saying why. The cancel goes out before the slot is
// free, so that it always reaches TWS before the next fetch's request of the same kind.
template <class T, class Take>
Result<Fetched<T>> fetch_rows(Connection& c, Listen listen, RowRequest r,
                              std::optional<Limit> limit, Take&& take) {
  std::shared_ptr<Inbox> inbox;
  if (listen.slot) {
    auto got = c.acquire(listen.slot, r.name,
                         limit ? *limit : Limit::from_now(c.options_.request_timeout));
    if (!got) return std::unexpected(got.error());
    inbox = std::move(*got);
  } else {
    inbox = c.register_request(listen.req_id);
  }
  auto stop_listening = [&] {
    if (listen.slot)
      c.release(listen.slot);
    else
      c.unregister_request(listen.req_id);
  };
  if (auto sent = c.send(r.encoded, r.name); !sent) {
    stop_listening();
    return std::unexpected(sent.error());
  }
  Fetched<T> out;
  auto stopped = c.collect(
      *inbox, r.end,
      [&](msg::Incoming& m) {
        if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
          out.interrupted = server_error(*n);
          return Connection::Step::Done;
        }
        return take(m, out.items);
      },
      limit, r.name, r.bounds);
  if (stopped) out.interrupted = stopped;
  if (r.cancel && c.connected()) (void)c.send(*r.cancel, r.cancel_name);
  stop_listening();
  return out;
}

}  // namespace detail

}  // namespace quillterm::ibkr::tws
