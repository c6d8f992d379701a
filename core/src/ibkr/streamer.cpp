#include "ibkr/streamer.hpp"

#include <fmt/core.h>

#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "diag.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/mapping.hpp"

namespace quillterm::ibkr {

namespace {

using namespace std::chrono_literals;

// How long the order stream sleeps when nothing is waiting. Updates that are waiting are taken
// back to back, so a burst is never held up by it.
constexpr auto kOrderIdleSleep = 100ms;
// Polls come every this many steps of the polling thread.
constexpr int kStepsPerPoll = 10;
// How often the P&L thread looks whether the current account changed while no update came.
constexpr auto kPnlAccountCheck = 200ms;

// Starts a thread for the polling thread to join before it ends, so that whoever joins the
// polling thread knows all three have ended. A refusal (no more threads) is written out: the
// thread that asks has nobody to hand the error to, and the connection goes on without that
// stream.
template <class F>
std::thread start_joined(const char* what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    diag::line(fmt::format("[ibkr] could not start the {} thread: {}", what, e.what()));
    return {};
  }
}

void run_pnl(Sender<BrokerEvent> events, tws::PnlSubscription first, std::string account,
             std::shared_ptr<const IbkrHandle> handle) {
  // The subscription follows the current account: after a switch the old one is cancelled and
  // the new account's requested, and the figures are labelled with the account they are for.
  std::optional<tws::PnlSubscription> pnl(std::move(first));
  while (true) {
    if (std::string now = handle->current_account(); now != account) {
      auto client = handle->client();
      if (!client) break;
      pnl.reset();  // cancelPnL for the account left
      auto moved = (*client)->subscribe_pnl(now, "");
      if (!moved) {
        diag::line(fmt::format("[ibkr] P&L stream for {} failed: {}", now, moved.error().message));
        break;
      }
      pnl.emplace(std::move(*moved));
      account = std::move(now);
    }
    auto update = pnl->next_for(kPnlAccountCheck);
    if (!update) {
      if (pnl->ended()) break;
      continue;
    }
    auto client = handle->client();
    if (!client) break;
    auto summary = fetch_account_summary(**client, account);
    AccountMetrics m;
    if (summary) {
      m.availableFunds = summary->availableFunds;
      m.equity = summary->equity;
      m.initialMargin = summary->initialMargin;
      m.maintenanceMargin = summary->maintenanceMargin;
      m.netLiquidation = summary->netLiquidation;
      m.cashWithoutLoan = summary->cashWithoutLoan;
      m.stockBuyingPower = summary->stockBuyingPower;
    }
    m.openPl = update->unrealizedPnL;
    m.dayClosedPl = update->realizedPnL.value_or(0.0);
    m.dayNetPl = update->dailyPnL;
    if (!events.send(BrokerEvent{BrokerEvent::AccountMetrics{std::move(m), account}})) break;
  }
  // Released before the exit line: this sends TWS its cancelPnL while the connection lasts.
  pnl.reset();
  handle->wake_poller();
  diag::line("[ibkr] P&L stream thread exited");
}

void run_order_stream(Sender<BrokerEvent> events, tws::OrderUpdates updates,
                      std::shared_ptr<const IbkrHandle> handle,
                      std::shared_ptr<std::atomic<bool>> shutdown) {
  stream_order_updates(events, updates, *handle, *shutdown);
  { tws::OrderUpdates released = std::move(updates); }
  // When TWS went, this thread is the first to see it: the polling thread need not wait for
  // its next poll to end too, which closes the event channel and tells the screen.
  handle->wake_poller();
  diag::line("[ibkr] order stream thread exited");
}

// Is the connection still worth polling? False once disconnect() took the client or TWS went.
bool still_connected(const IbkrHandle& handle) {
  auto client = handle.client();
  return client && (*client)->is_connected();
}

void run_position_polling(Sender<BrokerEvent> events, tws::OrderUpdates order_updates,
                          tws::PnlSubscription pnl_updates,
                          std::shared_ptr<const IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown,
                          std::chrono::milliseconds step, std::uint64_t switches_seen,
                          std::string pnl_account) {
  std::thread order_stream = start_joined(
      "order stream", [events, updates = std::move(order_updates), handle, shutdown]() mutable {
        run_order_stream(std::move(events), std::move(updates), std::move(handle),
                         std::move(shutdown));
      });
  std::thread pnl_stream = start_joined(
      "P&L stream",
      [events, pnl = std::move(pnl_updates), account = std::move(pnl_account), handle]() mutable {
        run_pnl(std::move(events), std::move(pnl), std::move(account), std::move(handle));
      });

  int steps = 0;
  while (true) {
    const bool switched = handle->switch_count() != switches_seen;
    if (!switched && steps < kStepsPerPoll) {
      if (shutdown->load()) break;
      handle->wait_poll_step(step);
      if (shutdown->load() || !still_connected(*handle)) break;
      ++steps;
      continue;
    }
    switches_seen = handle->switch_count();
    auto client = handle->client();
    if (!client) break;
    // Once TWS is gone every fetch fails: sending empty lists from then on would only wipe the
    // last known positions off the screen, so the thread ends instead.
    if (!(*client)->is_connected()) break;
    std::string account = handle->current_account();
    auto positions = fetch_positions_checked(**client, account);
    if (!(*client)->is_connected()) break;  // a reply cut short by the connection going
    // A poll that failed (a time-out, an error answer) sends nothing: an empty or partial list
    // would show positions closed that are not.
    if (positions &&
        !events.send(BrokerEvent{BrokerEvent::Positions{account, std::move(*positions)}}))
      break;
    if (switched) {
      // The new account's figures at once; the P&L thread's updates follow.
      if (auto figures = fetch_account_summary(**client, account);
          figures && !events.send(BrokerEvent{BrokerEvent::AccountMetrics{*figures, account}}))
        break;
    }
    steps = 0;
  }
  // Ours goes first: with the other two gone too, the event channel closes.
  { Sender<BrokerEvent> released = std::move(events); }
  if (order_stream.joinable()) order_stream.join();
  if (pnl_stream.joinable()) pnl_stream.join();
  diag::line("[ibkr] position polling thread exited");
}

}  // namespace

void stream_order_updates(const Sender<BrokerEvent>& events, tws::OrderUpdates& updates,
                          const IbkrHandle& handle, const std::atomic<bool>& shutdown) {
  // What was last heard of every order seen: a status alone says nothing about the order, and
  // an open order goes out with the newest status known for it. Only the fields an Order is
  // made of are kept: with a day of orders, whole records would be most of the memory.
  struct Known {
    std::optional<types::OpenOrderFields> open;
    std::optional<types::OrderStatusFields> status;
  };
  // The table lives as long as the stream, while every update's event is made and freed
  // around it: from a pool of its own its entries sit together, instead of each pinning a
  // page of the allocator's that the events left free.
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::map<int, Known> orders(&pool);
  while (!shutdown.load()) {
    auto update = updates.try_next();
    if (!update) {
      // A closed connection delivers nothing more; polling it would go on forever.
      if (updates.ended()) return;
      std::this_thread::sleep_for(kOrderIdleSleep);
      continue;
    }
    // Read for every update, so that a switch applies from the next update on.
    std::string account = handle.current_account();
    std::optional<Order> order;
    if (auto* status = std::get_if<tws::OrderStatus>(&*update)) {
      Known& known = orders[status->orderId];
      known.status = types::OrderStatusFields::of(*status);
      if (known.open) order = types::order_from_ibkr(*known.open, known.status);
    } else if (auto* open = std::get_if<tws::OpenOrder>(&*update)) {
      Known& known = orders[open->orderId];
      known.open = types::OpenOrderFields::of(*open);
      order = types::order_from_ibkr(*known.open, known.status);
    }
    if (!order) continue;
    std::vector<Order> one;
    one.push_back(std::move(*order));
    if (!events.send(BrokerEvent{BrokerEvent::Orders{std::move(account), std::move(one)}})) return;
  }
}

IbkrStreamer::IbkrStreamer(tws::OrderUpdates order_updates, tws::PnlSubscription pnl_updates,
                           std::shared_ptr<const IbkrHandle> handle,
                           std::chrono::milliseconds poll_step)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(handle_->shutdown_flag()),
      poll_step_(poll_step) {}

Result<StreamStart> IbkrStreamer::start() && {
  auto [events, receiver] = make_channel<BrokerEvent>();
  handle_->attach_events(events.weak());
  try {
    std::thread polling(run_position_polling, std::move(events), std::move(order_updates_),
                        std::move(pnl_updates_), handle_, shutdown_, poll_step_,
                        // Taken here, not on the threads: a switch right after start() must
                        // not pass unnoticed. The P&L subscription is the current account's.
                        handle_->switch_count(), handle_->current_account());
    return StreamStart{std::move(receiver), std::move(polling)};
  } catch (const std::system_error& e) {
    return std::unexpected(
        Error::config(fmt::format("Failed to start the IBKR stream threads: {}", e.what())));
  }
}

}  // namespace quillterm::ibkr
