// The two subscriptions: the order-update feed and the P&L of one account.
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/connection.hpp"

namespace quillterm::ibkr::tws {

OrderUpdates::OrderUpdates(std::shared_ptr<detail::Connection> conn,
                           std::shared_ptr<detail::OrderFeed> feed)
    : conn_(std::move(conn)), feed_(std::move(feed)) {}

// A moved-from object has no conn_, so its destructor removes nothing, try_next and error return
// nothing, and ended is true.
OrderUpdates::OrderUpdates(OrderUpdates&&) noexcept = default;

OrderUpdates& OrderUpdates::operator=(OrderUpdates&& other) noexcept {
  if (this != &other) {
    // Removes the feed this object held first, so that feed stops collecting updates before the
    // other one is taken over.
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
  // dispatch fills the feed under this same mutex, so taking from it needs the lock too.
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

// Unregistering first stops dispatch from queuing more for this id. Clearing inbox_ makes ended()
// true and makes later waits return at once. The cancel is sent only while connected, and its
// result is ignored.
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
  // A subscription that has ended, been released or been moved from returns nothing without
  // waiting.
  if (end_ || !conn_ || !inbox_) return std::nullopt;
  while (true) {
    auto got = conn_->await(*inbox_, deadline, "pnl");
    if (auto* e = std::get_if<Error>(&got)) {
      // A timeout leaves the subscription running, so the caller can wait again.
      if (e->kind == ErrorKind::Timeout) return std::nullopt;
      end_ = *e;
      release();
      return std::nullopt;
    }
    // Anything that is neither an update nor an error notice, such as a non-error notice, is taken
    // and skipped.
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
