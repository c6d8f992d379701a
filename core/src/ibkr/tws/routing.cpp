// Where each incoming message goes, and how waiters take what was routed to them.
#include <algorithm>

#include "ibkr/tws/connection.hpp"

namespace quillterm::ibkr::tws::detail {

void Connection::push(Inbox& inbox, const msg::Incoming& m, std::size_t cost) {
  // Once an inbox has failed it takes nothing more. await reports that failure after the queued
  // deliveries are taken.
  if (inbox.failure) return;
  // Makes room while the inbox is at its item cap or the new message would push the queued bytes
  // over kMaxQueuedBytes. An empty inbox always takes the message, so a single message larger than
  // the byte cap is still queued.
  while (!inbox.items.empty() &&
         (inbox.items.size() >= inbox.max_items || inbox.bytes + cost > kMaxQueuedBytes)) {
    // Inboxes that may not lose replies fail instead of dropping. The new message is not queued,
    // and the ones already queued stay for await to return before the failure.
    if (!inbox.drop_oldest) {
      inbox.failure = Error{"too many unread replies from TWS", ErrorKind::Protocol};
      return;
    }
    // Keeps bytes equal to the sum of the queued costs, which the cap check above relies on.
    inbox.bytes -= inbox.items.front().cost;
    inbox.items.pop_front();
  }
  inbox.items.push_back(Delivery{m, cost});
  inbox.bytes += cost;
}

void Connection::push(OrderFeed& feed, OrderUpdate u, std::size_t cost) {
  // Feeds never fail on overflow: the oldest update is dropped, dropped counts every loss so far,
  // and error is rewritten with the running total and stays set.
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
  // All routing runs under mu_, the same lock that await, acquire and try_next take, so a waiter
  // sees a message in every inbox it went to or in none. The same cost is charged to each inbox
  // that receives a copy.
  std::lock_guard lk(mu_);
  // Frames still buffered when the connection was closed by us go nowhere: once closed,
  // nothing is delivered any more, so "ended" stays true once it is.
  if (closed_) return;
  // A request id maps to at most one inbox; ids nobody registered are dropped.
  auto to_request = [&](int req_id, const msg::Incoming& what) {
    if (auto it = by_request_.find(req_id); it != by_request_.end()) push(*it->second, what, cost);
  };
  // Several waiters may watch one order id, and each gets its own copy.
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
                   // Until NextValidId marks the connection ready, notice 326 is kept in refusal_
                   // and any other error notice in handshake_notice_; after that neither is
                   // touched again.
                   if (!ready_) {
                     if (n.code == 326) {
                       refusal_ = n;
                     } else if (n.kind == NoticeKind::Error) {
                       handshake_notice_ = n;
                     }
                   }
                   to_feeds(n);
                   // An id may name a request or an order, so the notice is offered to both maps,
                   // and each drops it if the id is not registered there.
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
                   // max keeps the next order id from moving backwards when a lower id is reported
                   // later; 57 after 60 leaves it at 60.
                   next_order_id_ = std::max(next_order_id_, v.orderId);
                   ready_ = true;
                 },
                 [&](const msg::ManagedAccounts&) { to_slot(accounts_fetch_, m); },
                 [&](const Position&) { to_slot(positions_fetch_, m); },
                 [&](const msg::PositionEnd&) { to_slot(positions_fetch_, m); },
                 [&](const OpenOrder& o) {
                   // Order messages go to every feed, to a running open-orders fetch and to the
                   // waiters on that order id.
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
                   // A message that could not be decoded fails whoever was waiting for it, as far
                   // as that can be told: the request its reqId names, then, by message id, the
                   // fetch slot and, for order and error messages, every feed. fail_slot keeps an
                   // inbox's first failure, while a feed's error is overwritten with the latest
                   // one.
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
  // One condition variable serves every waiter, so all of them are woken and each rechecks its own
  // inbox, slot or the closed state.
  cv_.notify_all();
}

// Slot is a member pointer to one of the fetch slots. A non-null inbox there means a fetch of that
// kind is running, and only one runs at a time until release() clears it.
Result<std::shared_ptr<Inbox>> Connection::acquire(Slot slot, std::string_view what, Limit limit) {
  std::unique_lock lk(mu_);
  while (true) {
    if (closed_) return std::unexpected(closed_error_locked(what));
    if (!(this->*slot)) {
      this->*slot = std::make_shared<Inbox>();
      return this->*slot;
    }
    // A timeout counts only if the slot is still taken and the connection is open. Otherwise the
    // loop rechecks, so a slot freed right at the deadline is still claimed and a close reports
    // the closed error.
    if (cv_.wait_until(lk, limit.deadline) == std::cv_status::timeout && (this->*slot) &&
        !closed_) {
      return std::unexpected(
          Error{fmt::format("cannot send {}: the previous one has not finished within {}", what,
                            seconds_text(limit.allowed)),
                ErrorKind::Timeout});
    }
  }
}

void Connection::release(Slot slot) {
  std::lock_guard lk(mu_);
  // From here on dispatch finds the slot empty and drops whatever would have gone to it.
  this->*slot = nullptr;
  cv_.notify_all();
}

std::shared_ptr<Inbox> Connection::register_request(int req_id, bool drop_oldest) {
  auto inbox = std::make_shared<Inbox>();
  // A dropping inbox keeps the newest kMaxQueuedPnl updates of a stream instead of failing when
  // nobody reads them.
  if (drop_oldest) {
    inbox->drop_oldest = true;
    inbox->max_items = kMaxQueuedPnl;
  }
  std::lock_guard lk(mu_);
  // Assigning replaces any inbox already registered under this id; the earlier holder keeps its
  // inbox but gets no more messages.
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
  // A multimap entry, so waits on the same order id add up instead of replacing one another.
  by_order_.emplace(order_id, inbox);
  return inbox;
}

void Connection::unregister_order_wait(int order_id, const std::shared_ptr<Inbox>& inbox) {
  std::lock_guard lk(mu_);
  auto [lo, hi] = by_order_.equal_range(order_id);
  // Removes only the entry holding this very inbox, matched by pointer, and leaves other waiters
  // on the same order.
  for (auto it = lo; it != hi; ++it) {
    if (it->second == inbox) {
      by_order_.erase(it);
      return;
    }
  }
}

Result<std::shared_ptr<OrderFeed>> Connection::add_feed() {
  std::lock_guard lk(mu_);
  // A feed added after close would never receive anything, so it is refused.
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
    // Queued deliveries come before the failure and the closed state, so what arrived before
    // either is still handed out.
    if (!inbox.items.empty()) {
      Delivery d = std::move(inbox.items.front());
      inbox.items.pop_front();
      inbox.bytes -= d.cost;
      return d;
    }
    if (inbox.failure) return *inbox.failure;
    if (closed_) return closed_error_locked({});
    // Without a deadline the wait has no time limit and ends only on a delivery, a failure or a
    // close.
    if (!deadline) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && inbox.items.empty() &&
               !inbox.failure && !closed_) {
      // Reached only when the deadline passed with no delivery, failure or close; otherwise the
      // loop hands out what came.
      return Error{fmt::format("no reply from TWS while waiting for {}", what), ErrorKind::Timeout};
    }
  }
}

}  // namespace quillterm::ibkr::tws::detail
