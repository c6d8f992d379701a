// Placing and cancelling orders.
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/connection.hpp"

namespace quillterm::ibkr::tws {

using detail::Connection;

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

}  // namespace quillterm::ibkr::tws
