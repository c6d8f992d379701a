#include "ibkr/tws/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/net.hpp"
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
// P&L updates come about once a second; a waiter that fell behind only needs the recent ones.
constexpr std::size_t kMaxQueuedPnl = 1'000;

// Request ids are taken from far above the order ids TWS hands out (which start near 1 and
// count up by one per order), because an error message names its subject only by a number
// that may be either kind.
constexpr int kFirstRequestId = 1'000'000'000;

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

Error server_error(const Notice& n) {
  return Error{fmt::format("TWS error {}: {}", n.code, n.message), ErrorKind::Server, n.code};
}

std::string seconds_text(std::chrono::milliseconds ms) {
  return fmt::format("{:g} s", static_cast<double>(ms.count()) / 1000.0);
}

class Connection {
 public:
  Connection(int fd, int client_id, Options options)
      : client_id_(client_id), options_(options), fd_(fd) {
    timeval tv{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  ~Connection() { close(); }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Result<void> handshake(Clock::time_point deadline);
  void close();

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
  Result<std::shared_ptr<Inbox>> acquire(Slot slot, std::string_view what);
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
  // Reads replies until `on_message` says Done; each wait may last request_timeout. Returns
  // why reading stopped otherwise.
  template <class F>
  std::optional<Error> collect(Inbox& inbox, std::string_view what, F&& on_message);

  bool connected() const {
    std::lock_guard lk(mu_);
    return !closed_;
  }
  Error closed_error_locked(std::string_view what) const;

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

Error Connection::closed_error_locked(std::string_view what) const {
  std::string reason = close_reason_ ? close_reason_->message : "not connected";
  // Waits report why the connection went as it is (a broken stream stays a Protocol error);
  // a request that could not go out is a Disconnected one.
  if (what.empty()) return close_reason_ ? *close_reason_ : Error{reason, ErrorKind::Disconnected};
  return Error{fmt::format("cannot send {}: {}", what, reason), ErrorKind::Disconnected};
}

Error Connection::read_error_locked(int err) const {
  ErrorKind kind = ready_ ? ErrorKind::Disconnected : ErrorKind::Handshake;
  std::string text;
  if (err == 0) {
    // The wording of an end of stream during the handshake is what our users' hints look for.
    text = ready_ ? "connection closed by TWS"
                  : "connection closed by TWS during the handshake (failed to fill whole buffer)";
  } else if (err == ECONNRESET) {
    text = ready_ ? "connection reset by TWS" : "connection reset by TWS during the handshake";
  } else {
    text = fmt::format("reading from TWS failed: {}", net::errno_text(err));
  }
  if (!ready_ && handshake_notice_) {
    text +=
        fmt::format(" after TWS error {}: {}", handshake_notice_->code, handshake_notice_->message);
  }
  return Error{std::move(text), kind};
}

void Connection::fail_all_feeds_locked(const Error& e) {
  for (auto& f : feeds_) f->error = e;
}

void Connection::fail_locked(Error e) {
  if (!closed_) {
    closed_ = true;
    close_reason_ = e;
    fail_all_feeds_locked(e);
  }
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void Connection::close() {
  {
    std::lock_guard lk(mu_);
    fail_locked(Error{"the connection was closed by this client", ErrorKind::Disconnected});
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // No writer is in the middle of a frame once we hold the write lock, and none starts after:
  // every writer checks closed_ first.
  std::lock_guard wl(write_mu_);
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Result<void> Connection::send(const req::Encoded& request, std::string_view what) {
  if (!request.ok()) {
    return std::unexpected(Error{fmt::format("cannot send {}: {}", what, request.problem),
                                 ErrorKind::InvalidArgument});
  }
  std::lock_guard wl(write_mu_);
  return send_locked(request, what);
}

Result<void> Connection::send_locked(const req::Encoded& request, std::string_view what) {
  if (!request.ok()) {
    return std::unexpected(Error{fmt::format("cannot send {}: {}", what, request.problem),
                                 ErrorKind::InvalidArgument});
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(closed_error_locked(what));
  }
  const std::string& frame = request.frame;
  std::size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd_.load(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : EPIPE;
    std::string cause;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      cause = fmt::format("TWS took no data for {} s", kSendTimeoutSeconds);
    } else if (err == ECONNRESET) {
      cause = "connection reset by TWS";
    } else if (err == EPIPE) {
      cause = "connection closed by TWS";
    } else {
      cause = fmt::format("writing to TWS failed: {}", net::errno_text(err));
    }
    std::lock_guard lk(mu_);
    // A frame cut short would make TWS misread everything after it: the connection is done.
    fail_locked(Error{cause, ErrorKind::Disconnected});
    return std::unexpected(closed_error_locked(what));
  }
  return {};
}

Result<void> Connection::handshake(Clock::time_point deadline) {
  auto handshake_error = [](std::string text) {
    return std::unexpected(Error{std::move(text), ErrorKind::Handshake});
  };
  std::string opening = wire::opening();
  if (::send(fd_.load(), opening.data(), opening.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(opening.size())) {
    int err = errno;
    if (err == ECONNRESET || err == EPIPE) {
      return handshake_error("connection reset by TWS during the handshake");
    }
    return handshake_error(fmt::format("writing to TWS failed: {}", net::errno_text(err)));
  }

  // The answer is a frame of two fields, the server version and the connection time. Like the
  // official clients we pass over any other frame that might come first.
  std::optional<std::pair<std::string, std::string>> answer;
  char buf[4096];
  while (!answer) {
    while (auto payload = splitter_.next()) {
      wire::FieldReader r(*payload);
      std::string_view version = r.next();
      std::string_view time = r.next();
      if (!r.failed() && r.at_end()) {
        answer.emplace(std::string(version), std::string(time));
        break;
      }
    }
    if (answer) break;
    if (splitter_.broken()) {
      return handshake_error(fmt::format("bad message length {} from TWS during the handshake",
                                         splitter_.broken_length()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_.load(), POLLIN, 0};
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      return handshake_error(fmt::format("TWS did not answer the API opening within {}",
                                         seconds_text(options_.connect_timeout)));
    }
    ssize_t got = ::recv(fd_.load(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::lock_guard lk(mu_);
      return std::unexpected(read_error_locked(got == 0 ? 0 : errno));
    }
    splitter_.feed(std::string_view(buf, static_cast<std::size_t>(got)));
  }

  const std::string version_field = answer->first + '\0';
  wire::FieldReader version_reader(version_field);
  int version = version_reader.i32();
  if (version_reader.failed() || answer->first.empty()) {
    return handshake_error(
        fmt::format("TWS sent an unreadable server version \"{}\"", answer->first.substr(0, 40)));
  }
  if (version < wire::kServerVersion) {
    return handshake_error(
        fmt::format("TWS too old: server version {}, need {}", version, wire::kServerVersion));
  }
  if (version > wire::kServerVersion) {
    return handshake_error(fmt::format("TWS answered server version {}, but this client speaks {}",
                                       version, wire::kServerVersion));
  }
  server_version_ = version;
  connection_time_ = answer->second;

  if (auto sent = send(req::start_api(client_id_), "startApi"); !sent) {
    return std::unexpected(Error{sent.error().message, ErrorKind::Handshake});
  }
  reader_ = std::thread([this] { reader_loop(); });

  // Ready on nextValidId; requests sent earlier may be dropped by TWS.
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return ready_ || refusal_ || closed_; });
  if (refusal_) {
    return handshake_error(fmt::format("client id {} is already in use (TWS error {}: {})",
                                       client_id_, refusal_->code, refusal_->message));
  }
  if (ready_) return {};
  if (closed_) return std::unexpected(Error{close_reason_->message, ErrorKind::Handshake});
  return handshake_error(fmt::format("TWS did not finish the handshake within {} (no nextValidId)",
                                     seconds_text(options_.connect_timeout)));
}

void Connection::reader_loop() {
  std::vector<char> buf(64 * 1024);
  while (true) {
    while (auto payload = splitter_.next()) {
      std::size_t cost = payload->size();
      dispatch(msg::decode(*payload), cost);
    }
    if (splitter_.broken()) {
      std::lock_guard lk(mu_);
      fail_locked(Error{fmt::format("bad message length {} from TWS (more than {} bytes): the "
                                    "stream is broken",
                                    splitter_.broken_length(), wire::kMaxPayload),
                        ErrorKind::Protocol});
      return;
    }
    ssize_t n = ::recv(fd_.load(), buf.data(), buf.size(), 0);
    if (n > 0) {
      splitter_.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n == 0 ? 0 : errno;
    std::lock_guard lk(mu_);
    fail_locked(read_error_locked(err));
    return;
  }
}

void Connection::push(Inbox& inbox, const msg::Incoming& m, std::size_t cost) {
  if (inbox.failure) return;
  while (!inbox.items.empty() &&
         (inbox.items.size() >= inbox.max_items || inbox.bytes + cost > kMaxQueuedBytes)) {
    if (!inbox.drop_oldest) {
      inbox.failure = Error{"too many unread replies from TWS", ErrorKind::Protocol};
      return;
    }
    inbox.bytes -= inbox.items.front().cost;
    inbox.items.pop_front();
  }
  inbox.items.push_back(Delivery{m, cost});
  inbox.bytes += cost;
}

void Connection::push(OrderFeed& feed, OrderUpdate u, std::size_t cost) {
  while (!feed.items.empty() &&
         (feed.items.size() >= kMaxQueuedMessages || feed.bytes + cost > kMaxQueuedBytes)) {
    // Nobody has polled for a long time; keep the newest updates and say so.
    feed.bytes -= feed.items.front().second;
    feed.items.pop_front();
    ++feed.dropped;
    feed.error = Error{fmt::format("{} order updates dropped: nobody took them", feed.dropped),
                       ErrorKind::Protocol};
  }
  feed.items.emplace_back(std::move(u), cost);
  feed.bytes += cost;
}

void Connection::dispatch(msg::Incoming m, std::size_t cost) {
  std::lock_guard lk(mu_);
  // Frames still buffered when the connection was closed by us go nowhere: once closed,
  // nothing is delivered any more, so "ended" stays true once it is.
  if (closed_) return;
  auto to_request = [&](int req_id, const msg::Incoming& what) {
    if (auto it = by_request_.find(req_id); it != by_request_.end()) push(*it->second, what, cost);
  };
  auto to_orders = [&](int order_id, const msg::Incoming& what) {
    auto [lo, hi] = by_order_.equal_range(order_id);
    for (auto it = lo; it != hi; ++it) push(*it->second, what, cost);
  };
  auto to_slot = [&](const std::shared_ptr<Inbox>& slot, const msg::Incoming& what) {
    if (slot) push(*slot, what, cost);
  };
  auto to_feeds = [&](const OrderUpdate& u) {
    for (auto& f : feeds_) push(*f, u, cost);
  };
  auto fail_slot = [&](const std::shared_ptr<Inbox>& slot, const Error& e) {
    if (slot && !slot->failure) slot->failure = e;
  };

  std::visit(Overloaded{
                 [&](const Notice& n) {
                   if (!ready_) {
                     if (n.code == 326) {
                       refusal_ = n;
                     } else if (n.kind == NoticeKind::Error) {
                       handshake_notice_ = n;
                     }
                   }
                   to_feeds(n);
                   if (n.id != -1) {
                     to_request(n.id, m);
                     to_orders(n.id, m);
                   } else if (n.code >= 320 && n.code <= 322) {
                     // Requests without an id can only be refused connection-wide; these are the
                     // codes for a request TWS could not read, validate or process.
                     to_slot(positions_fetch_, m);
                     to_slot(open_orders_fetch_, m);
                     to_slot(accounts_fetch_, m);
                   }
                 },
                 [&](const msg::NextValidId& v) {
                   next_order_id_ = std::max(next_order_id_, v.orderId);
                   ready_ = true;
                 },
                 [&](const msg::ManagedAccounts&) { to_slot(accounts_fetch_, m); },
                 [&](const Position&) { to_slot(positions_fetch_, m); },
                 [&](const msg::PositionEnd&) { to_slot(positions_fetch_, m); },
                 [&](const OpenOrder& o) {
                   to_feeds(o);
                   to_slot(open_orders_fetch_, m);
                   to_orders(o.orderId, m);
                 },
                 [&](const OrderStatus& s) {
                   to_feeds(s);
                   to_slot(open_orders_fetch_, m);
                   to_orders(s.orderId, m);
                 },
                 [&](const msg::OpenOrderEnd&) { to_slot(open_orders_fetch_, m); },
                 [&](const msg::AccountSummary& a) { to_request(a.reqId, m); },
                 [&](const msg::AccountSummaryEnd& e) { to_request(e.reqId, m); },
                 [&](const msg::PnlUpdate& u) { to_request(u.reqId, m); },
                 [&](const msg::SymbolSamples& s) { to_request(s.reqId, m); },
                 [&](const msg::ContractData& d) { to_request(d.reqId, m); },
                 [&](const msg::ContractDataEnd& e) { to_request(e.reqId, m); },
                 [&](const RawMessage& r) { to_feeds(r); },
                 [&](const msg::Unknown&) {},
                 [&](const msg::Malformed& bad) {
                   Error e{
                       fmt::format("unreadable message {} from TWS: {}", bad.messageId, bad.reason),
                       ErrorKind::Protocol};
                   if (bad.reqId) {
                     if (auto it = by_request_.find(*bad.reqId); it != by_request_.end()) {
                       fail_slot(it->second, e);
                     }
                   }
                   switch (bad.messageId) {
                     case msg::kPosition:
                       fail_slot(positions_fetch_, e);
                       break;
                     case msg::kManagedAccounts:
                       fail_slot(accounts_fetch_, e);
                       break;
                     case msg::kOpenOrder:
                     case msg::kOrderStatus:
                       fail_slot(open_orders_fetch_, e);
                       for (auto& f : feeds_) f->error = e;
                       break;
                     case msg::kError:
                       for (auto& f : feeds_) f->error = e;
                       break;
                     default:
                       break;
                   }
                 },
             },
             m);
  cv_.notify_all();
}

Result<std::shared_ptr<Inbox>> Connection::acquire(Slot slot, std::string_view what) {
  std::unique_lock lk(mu_);
  auto deadline = Clock::now() + options_.request_timeout;
  while (true) {
    if (closed_) return std::unexpected(closed_error_locked(what));
    if (!(this->*slot)) {
      this->*slot = std::make_shared<Inbox>();
      return this->*slot;
    }
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && (this->*slot) && !closed_) {
      return std::unexpected(
          Error{fmt::format("cannot send {}: the previous one has not finished within {}", what,
                            seconds_text(options_.request_timeout)),
                ErrorKind::Timeout});
    }
  }
}

void Connection::release(Slot slot) {
  std::lock_guard lk(mu_);
  this->*slot = nullptr;
  cv_.notify_all();
}

std::shared_ptr<Inbox> Connection::register_request(int req_id, bool drop_oldest) {
  auto inbox = std::make_shared<Inbox>();
  if (drop_oldest) {
    inbox->drop_oldest = true;
    inbox->max_items = kMaxQueuedPnl;
  }
  std::lock_guard lk(mu_);
  by_request_[req_id] = inbox;
  return inbox;
}

void Connection::unregister_request(int req_id) {
  std::lock_guard lk(mu_);
  by_request_.erase(req_id);
}

std::shared_ptr<Inbox> Connection::register_order_wait(int order_id) {
  auto inbox = std::make_shared<Inbox>();
  std::lock_guard lk(mu_);
  by_order_.emplace(order_id, inbox);
  return inbox;
}

void Connection::unregister_order_wait(int order_id, const std::shared_ptr<Inbox>& inbox) {
  std::lock_guard lk(mu_);
  auto [lo, hi] = by_order_.equal_range(order_id);
  for (auto it = lo; it != hi; ++it) {
    if (it->second == inbox) {
      by_order_.erase(it);
      return;
    }
  }
}

Result<std::shared_ptr<OrderFeed>> Connection::add_feed() {
  std::lock_guard lk(mu_);
  if (closed_) return std::unexpected(closed_error_locked({}));
  auto feed = std::make_shared<OrderFeed>();
  feeds_.push_back(feed);
  return feed;
}

void Connection::remove_feed(const std::shared_ptr<OrderFeed>& feed) {
  std::lock_guard lk(mu_);
  std::erase(feeds_, feed);
}

std::variant<Delivery, Error> Connection::await(Inbox& inbox,
                                                std::optional<Clock::time_point> deadline,
                                                std::string_view what) {
  std::unique_lock lk(mu_);
  while (true) {
    if (!inbox.items.empty()) {
      Delivery d = std::move(inbox.items.front());
      inbox.items.pop_front();
      inbox.bytes -= d.cost;
      return d;
    }
    if (inbox.failure) return *inbox.failure;
    if (closed_) return closed_error_locked({});
    if (!deadline) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && inbox.items.empty() &&
               !inbox.failure && !closed_) {
      return Error{fmt::format("no reply from TWS while waiting for {}", what), ErrorKind::Timeout};
    }
  }
}

template <class F>
std::optional<Error> Connection::collect(Inbox& inbox, std::string_view what, F&& on_message) {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  while (true) {
    auto got = await(inbox, Clock::now() + options_.request_timeout, what);
    if (auto* e = std::get_if<Error>(&got)) {
      if (e->kind == ErrorKind::Timeout) {
        e->message = fmt::format("no reply from TWS for {} while waiting for {}",
                                 seconds_text(options_.request_timeout), what);
      }
      return *e;
    }
    auto& d = std::get<Delivery>(got);
    bytes += d.cost;
    if (++messages > kMaxReplyMessages || bytes > kMaxReplyBytes) {
      return Error{fmt::format("the reply to {} is too large", what), ErrorKind::Protocol};
    }
    if (on_message(d.msg) == Step::Done) return std::nullopt;
  }
}

}  // namespace detail

using detail::Connection;
using Step = detail::Connection::Step;

// ---------------------------------------------------------------------------------------------
// Client

Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                const Options& options) {
  auto deadline = detail::Clock::now() + options.connect_timeout;
  auto where = net::parse_address(address);
  if (!where) return std::unexpected(where.error());
  auto fd = net::connect_tcp(*where, deadline);
  if (!fd) return std::unexpected(fd.error());
  auto conn = std::make_shared<Connection>(*fd, client_id, options);
  if (auto ok = conn->handshake(deadline); !ok) {
    conn->close();
    return std::unexpected(ok.error());
  }
  return std::make_shared<Client>(std::move(conn));
}

Client::Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

Client::~Client() {
  if (conn_) conn_->close();
}

int Client::server_version() const {
  return conn_->server_version_;
}
std::string Client::connection_time() const {
  return conn_->connection_time_;
}
int Client::client_id() const {
  return conn_->client_id_;
}
bool Client::is_connected() const {
  return conn_->connected();
}

int Client::next_order_id() const {
  std::lock_guard lk(conn_->mu_);
  return conn_->next_order_id_;
}

Result<std::vector<std::string>> Client::managed_accounts() {
  Connection& c = *conn_;
  auto inbox = c.acquire(&Connection::accounts_fetch_, "reqManagedAccts");
  if (!inbox) return std::unexpected(inbox.error());
  std::optional<Error> failed;
  std::vector<std::string> accounts;
  if (auto sent = c.send(req::managed_accounts(), "reqManagedAccts"); !sent) {
    failed = sent.error();
  } else {
    auto stopped = c.collect(**inbox, "managedAccounts", [&](msg::Incoming& m) {
      if (auto* a = std::get_if<msg::ManagedAccounts>(&m)) {
        accounts = msg::split_accounts(a->accountsList);
        return Step::Done;
      }
      if (auto* n = std::get_if<Notice>(&m)) {
        failed = detail::server_error(*n);
        return Step::Done;
      }
      return Step::More;
    });
    if (stopped) failed = stopped;
  }
  c.release(&Connection::accounts_fetch_);
  if (failed) return std::unexpected(*failed);
  return accounts;
}

Result<Fetched<Position>> Client::positions() {
  Connection& c = *conn_;
  auto inbox = c.acquire(&Connection::positions_fetch_, "reqPositions");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = c.send(req::positions(), "reqPositions"); !sent) {
    c.release(&Connection::positions_fetch_);
    return std::unexpected(sent.error());
  }
  Fetched<Position> out;
  auto stopped = c.collect(**inbox, "positionEnd", [&](msg::Incoming& m) {
    if (auto* p = std::get_if<Position>(&m)) {
      out.items.push_back(std::move(*p));
      return Step::More;
    }
    if (std::holds_alternative<msg::PositionEnd>(m)) return Step::Done;
    if (auto* n = std::get_if<Notice>(&m)) {
      out.interrupted = detail::server_error(*n);
      return Step::Done;
    }
    return Step::More;
  });
  if (stopped) out.interrupted = stopped;
  // TWS keeps sending position changes until cancelled. The cancel goes out before the slot
  // is free, so that it can never reach TWS after the next fetch's reqPositions.
  if (c.connected()) (void)c.send(req::cancel_positions(), "cancelPositions");
  c.release(&Connection::positions_fetch_);
  return out;
}

Result<Fetched<OpenOrderItem>> Client::all_open_orders() {
  Connection& c = *conn_;
  auto inbox = c.acquire(&Connection::open_orders_fetch_, "reqAllOpenOrders");
  if (!inbox) return std::unexpected(inbox.error());
  if (auto sent = c.send(req::all_open_orders(), "reqAllOpenOrders"); !sent) {
    c.release(&Connection::open_orders_fetch_);
    return std::unexpected(sent.error());
  }
  Fetched<OpenOrderItem> out;
  auto stopped = c.collect(**inbox, "openOrderEnd", [&](msg::Incoming& m) {
    if (auto* o = std::get_if<OpenOrder>(&m)) {
      out.items.emplace_back(std::move(*o));
      return Step::More;
    }
    if (auto* s = std::get_if<OrderStatus>(&m)) {
      out.items.emplace_back(std::move(*s));
      return Step::More;
    }
    if (std::holds_alternative<msg::OpenOrderEnd>(m)) return Step::Done;
    if (auto* n = std::get_if<Notice>(&m)) {
      out.interrupted = detail::server_error(*n);
      return Step::Done;
    }
    return Step::More;
  });
  if (stopped) out.interrupted = stopped;
  c.release(&Connection::open_orders_fetch_);
  return out;
}

Result<Fetched<AccountSummaryRow>> Client::account_summary(std::string_view group,
                                                           std::string_view tags) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::account_summary(req_id, group, tags);
  auto inbox = c.register_request(req_id);
  if (auto sent = c.send(encoded, "reqAccountSummary"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  Fetched<AccountSummaryRow> out;
  auto stopped = c.collect(*inbox, "accountSummaryEnd", [&](msg::Incoming& m) {
    if (auto* a = std::get_if<msg::AccountSummary>(&m)) {
      out.items.push_back(std::move(a->row));
      return Step::More;
    }
    if (std::holds_alternative<msg::AccountSummaryEnd>(m)) return Step::Done;
    if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
      out.interrupted = detail::server_error(*n);
      return Step::Done;
    }
    return Step::More;
  });
  if (stopped) out.interrupted = stopped;
  // Unregistered first: the summary keeps coming until TWS has read the cancel, and rows for
  // an id nobody waits on are dropped.
  c.unregister_request(req_id);
  if (c.connected()) (void)c.send(req::cancel_account_summary(req_id), "cancelAccountSummary");
  return out;
}

Result<int> Client::place_order(const Contract& contract, const Order& order) {
  Connection& c = *conn_;
  // Refuse what cannot be encoded before an order id is taken for it.
  if (auto trial = req::place_order(0, contract, order); !trial.ok()) {
    return std::unexpected(Error{fmt::format("cannot send placeOrder: {}", trial.problem),
                                 ErrorKind::InvalidArgument});
  }
  // Taking the id under the write lock keeps ids reaching TWS in increasing order when
  // several threads place orders at once.
  std::lock_guard wl(c.write_mu_);
  int id = 0;
  {
    std::lock_guard lk(c.mu_);
    id = c.next_order_id_++;
  }
  if (auto sent = c.send_locked(req::place_order(id, contract, order), "placeOrder"); !sent) {
    return std::unexpected(sent.error());
  }
  return id;
}

Result<CancelOutcome> Client::cancel_order(int order_id) {
  Connection& c = *conn_;
  // Listening before sending: the answer can come back before send() returns.
  auto inbox = c.register_order_wait(order_id);
  if (auto sent = c.send(req::cancel_order(order_id), "cancelOrder"); !sent) {
    c.unregister_order_wait(order_id, inbox);
    return std::unexpected(sent.error());
  }
  using Ending = CancelOutcome::Ending;
  CancelOutcome outcome;
  auto deadline = detail::Clock::now() + c.options_.cancel_timeout;
  bool done = false;
  while (!done) {
    auto got = c.await(*inbox, deadline, "the cancelled status");
    if (auto* e = std::get_if<Error>(&got)) {
      if (e->kind == ErrorKind::Timeout) {
        outcome = {Ending::TimedOut,
                   fmt::format("order {} not reported cancelled within {}", order_id,
                               detail::seconds_text(c.options_.cancel_timeout))};
      } else {
        outcome = {Ending::ConnectionClosed, e->message};
      }
      break;
    }
    auto& m = std::get<detail::Delivery>(got).msg;
    if (auto* s = std::get_if<OrderStatus>(&m)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") {
        outcome = {Ending::Cancelled, s->status};
        done = true;
      }
    } else if (auto* n = std::get_if<Notice>(&m)) {
      if (n->code == 202) {
        // "Order Canceled - reason:": TWS's confirmation of the cancel.
        outcome = {Ending::Cancelled, n->message};
        done = true;
      } else if (n->code == 10147 || n->code == 10148 || n->code == 161) {
        // Unknown order, or one no longer in a state that can be cancelled: no status follows.
        outcome = {Ending::Refused, fmt::format("TWS error {}: {}", n->code, n->message)};
        done = true;
      }
    }
  }
  c.unregister_order_wait(order_id, inbox);
  return outcome;
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::matching_symbols(req_id, pattern);
  auto inbox = c.register_request(req_id);
  if (auto sent = c.send(encoded, "reqMatchingSymbols"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  std::optional<Error> failed;
  std::vector<ContractDescription> found;
  auto stopped = c.collect(*inbox, "symbolSamples", [&](msg::Incoming& m) {
    if (auto* s = std::get_if<msg::SymbolSamples>(&m)) {
      found = std::move(s->descriptions);
      return Step::Done;
    }
    if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
      failed = detail::server_error(*n);
      return Step::Done;
    }
    return Step::More;
  });
  c.unregister_request(req_id);
  if (stopped) return std::unexpected(*stopped);
  if (failed) return std::unexpected(*failed);
  return found;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::contract_details(req_id, contract);
  auto inbox = c.register_request(req_id);
  if (auto sent = c.send(encoded, "reqContractDetails"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  std::optional<Error> failed;
  std::vector<ContractDetails> found;
  auto stopped = c.collect(*inbox, "contractDetailsEnd", [&](msg::Incoming& m) {
    if (auto* d = std::get_if<msg::ContractData>(&m)) {
      found.push_back(std::move(d->details));
      return Step::More;
    }
    if (std::holds_alternative<msg::ContractDataEnd>(m)) return Step::Done;
    if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
      // 200, "No security definition has been found", is TWS's way of saying "no match".
      if (n->code != 200) failed = detail::server_error(*n);
      return Step::Done;
    }
    return Step::More;
  });
  c.unregister_request(req_id);
  if (stopped) return std::unexpected(*stopped);
  if (failed) return std::unexpected(*failed);
  return found;
}

Result<OrderUpdates> Client::subscribe_order_updates() {
  auto feed = conn_->add_feed();
  if (!feed) return std::unexpected(feed.error());
  return OrderUpdates(conn_, std::move(*feed));
}

Result<PnlSubscription> Client::subscribe_pnl(std::string_view account,
                                              std::string_view model_code) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::pnl(req_id, account, model_code);
  auto inbox = c.register_request(req_id, /*drop_oldest=*/true);
  if (auto sent = c.send(encoded, "reqPnL"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  return PnlSubscription(conn_, std::move(inbox), req_id);
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

OrderUpdates::OrderUpdates(std::shared_ptr<detail::Connection> conn,
                           std::shared_ptr<detail::OrderFeed> feed)
    : conn_(std::move(conn)), feed_(std::move(feed)) {}

OrderUpdates::OrderUpdates(OrderUpdates&&) noexcept = default;

OrderUpdates& OrderUpdates::operator=(OrderUpdates&& other) noexcept {
  if (this != &other) {
    if (conn_ && feed_) conn_->remove_feed(feed_);
    conn_ = std::move(other.conn_);
    feed_ = std::move(other.feed_);
  }
  return *this;
}

OrderUpdates::~OrderUpdates() {
  if (conn_ && feed_) conn_->remove_feed(feed_);
}

std::optional<OrderUpdate> OrderUpdates::try_next() {
  if (!conn_) return std::nullopt;
  std::lock_guard lk(conn_->mu_);
  if (feed_->items.empty()) return std::nullopt;
  auto [update, cost] = std::move(feed_->items.front());
  feed_->items.pop_front();
  feed_->bytes -= cost;
  return std::move(update);
}

std::optional<Error> OrderUpdates::error() const {
  if (!conn_) return std::nullopt;
  std::lock_guard lk(conn_->mu_);
  return feed_->error;
}

bool OrderUpdates::ended() const {
  if (!conn_) return true;
  // Connection first, queue second: updates that came before the close are still taken.
  if (conn_->connected()) return false;
  std::lock_guard lk(conn_->mu_);
  return feed_->items.empty();
}

PnlSubscription::PnlSubscription(std::shared_ptr<detail::Connection> conn,
                                 std::shared_ptr<detail::Inbox> inbox, int req_id)
    : conn_(std::move(conn)), inbox_(std::move(inbox)), req_id_(req_id) {}

PnlSubscription::PnlSubscription(PnlSubscription&& other) noexcept
    : conn_(std::move(other.conn_)),
      inbox_(std::move(other.inbox_)),
      req_id_(other.req_id_),
      end_(std::move(other.end_)) {}

PnlSubscription& PnlSubscription::operator=(PnlSubscription&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    inbox_ = std::move(other.inbox_);
    req_id_ = other.req_id_;
    end_ = std::move(other.end_);
  }
  return *this;
}

PnlSubscription::~PnlSubscription() {
  release();
}

void PnlSubscription::release() {
  if (!conn_ || !inbox_) return;
  conn_->unregister_request(req_id_);
  inbox_.reset();
  if (conn_->connected()) (void)conn_->send(req::cancel_pnl(req_id_), "cancelPnL");
}

std::optional<Pnl> PnlSubscription::next() {
  return wait(std::nullopt);
}

std::optional<Pnl> PnlSubscription::next_for(std::chrono::milliseconds timeout) {
  return wait(std::chrono::steady_clock::now() + timeout);
}

bool PnlSubscription::ended() const {
  return end_.has_value() || !inbox_;
}

std::optional<Error> PnlSubscription::error() const {
  return end_;
}

std::optional<Pnl> PnlSubscription::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (end_ || !conn_ || !inbox_) return std::nullopt;
  while (true) {
    auto got = conn_->await(*inbox_, deadline, "pnl");
    if (auto* e = std::get_if<Error>(&got)) {
      if (e->kind == ErrorKind::Timeout) return std::nullopt;
      end_ = *e;
      release();
      return std::nullopt;
    }
    auto& m = std::get<detail::Delivery>(got).msg;
    if (auto* u = std::get_if<msg::PnlUpdate>(&m)) return u->pnl;
    if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
      end_ = detail::server_error(*n);
      release();
      return std::nullopt;
    }
  }
}

}  // namespace quillterm::ibkr::tws
