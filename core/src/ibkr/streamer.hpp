// IbkrStreamer: the live side of an Interactive Brokers connection. start() leaves three
// threads running for the life of the connection (the polling thread that it hands back joins
// the other two before it ends):
//   - position polling: BrokerEvent::Positions for the current account every 10 seconds, and
//     at once after an account switch, with the new account's summary;
//   - order stream: a one-order BrokerEvent::Orders for every open-order or status update,
//     under the order's own account, and after a switch the new account's known orders; a
//     BrokerEvent::OrderMessage (and a line on standard error) for every TWS error or warning
//     about one order;
//   - P&L: BrokerEvent::AccountMetrics for every P&L update, with a fresh account summary; the
//     subscription moves to the current account after a switch, and one that TWS refuses or
//     ends leaves that account without P&L while the thread goes on.
//
//   IbkrStreamer streamer(std::move(order_updates), std::move(pnl), handle);
//   auto started = std::move(streamer).start();   // events arrive on started->events
//
// The threads end when disconnect() sets the shared flag and closes the client, when a send
// finds the receiving end gone, or when the connection to TWS is gone; then the event channel
// closes, which tells the terminal the connection was lost.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "broker.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/tws/client.hpp"

namespace quillterm::ibkr {

class IbkrStreamer final : public BrokerStreamer {
 public:
  // `known` are the orders the connect's snapshot found, which the order stream starts from.
  // `poll_step` is the polling thread's sleep between two looks at the shutdown flag; a poll
  // comes every ten steps. Only tests pass anything but the default.
  IbkrStreamer(tws::OrderUpdates order_updates, tws::PnlSubscription pnl_updates,
               std::shared_ptr<const IbkrHandle> handle, types::KnownOrders known = {},
               std::chrono::milliseconds poll_step = std::chrono::seconds(1));

  // Starts the polling thread, which starts the other two and joins them before it ends. The
  // thread handed back may be detached at once, or joined once the threads were told to stop.
  Result<StreamStart> start() && override;

 private:
  tws::OrderUpdates order_updates_;
  tws::PnlSubscription pnl_updates_;
  types::KnownOrders known_;
  std::shared_ptr<const IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::chrono::milliseconds poll_step_;
};

// The order-stream thread's work: polls the order-update subscription, sending one event per
// open order or status, until the shutdown flag is set, a send fails or the connection is gone.
// It starts from the `known` orders and from `switches_seen` switches of the handle.
void stream_order_updates(const Sender<BrokerEvent>& events, tws::OrderUpdates& updates,
                          const IbkrHandle& handle, const std::atomic<bool>& shutdown,
                          types::KnownOrders known = {}, std::uint64_t switches_seen = 0);

}  // namespace quillterm::ibkr
