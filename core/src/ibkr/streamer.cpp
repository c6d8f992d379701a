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

// Is the connection still worth waiting on? False once disconnect() took the client or TWS went.
bool still_connected(const IbkrHandle& handle) {
  auto client = handle.client();
  return client && (*client)->is_connected();
}

// The P&L thread lives as long as the connection: a subscription that TWS refuses or ends is
// one account's trouble, written out and shown as no P&L for that account, while a switch
// subscribes the account switched to (the same one again included).
void run_pnl(Sender<BrokerEvent> events, tws::PnlSubscription first, std::string account,
             std::shared_ptr<const IbkrHandle> handle, std::uint64_t switches_seen) {
  std::optional<tws::PnlSubscription> pnl(std::move(first));
  AccountFigures& figures = handle->figures();
  while (true) {
    if (std::uint64_t now = handle->switch_count(); now != switches_seen) {
      switches_seen = now;
      std::string wanted = handle->current_account();
      if (wanted != account || !pnl) {
        auto client = handle->client();
        if (!client || !(*client)->is_connected()) break;
        pnl.reset();  // cancelPnL for the account left
        account = std::move(wanted);
        if (auto moved = (*client)->subscribe_pnl(account, "")) {
          pnl.emplace(std::move(*moved));
        } else {
          if (!(*client)->is_connected()) break;
          diag::line(
              fmt::format("[ibkr] P&L stream for {} failed: {}", account, moved.error().message));
        }
      }
    }
    if (!pnl) {
      // Nothing to send until a switch: the thread looks for its ends itself meanwhile.
      handle->wait_for_switch(switches_seen, kPnlAccountCheck);
      if (!still_connected(*handle) || !events.connected()) break;
      continue;
    }
    auto update = pnl->next_for(kPnlAccountCheck);
    if (!update) {
      // After disconnect() nothing of this connection is sent any more, also while someone
      // still holds the client and the subscription lasts.
      if (!handle->client()) break;
      if (!pnl->ended()) continue;
      if (!still_connected(*handle)) break;
      auto why = pnl->error();
      diag::line(fmt::format("[ibkr] P&L stream for {} ended: {}", account,
                             why ? why->message : std::string("no reason given")));
      pnl.reset();
      if (!figures.send_pnl_gone(events, account)) break;
      continue;
    }
    auto client = handle->client();
    if (!client) break;
    auto summary = fetch_account_summary(**client, account);
    // A summary cut short by the connection going (a disconnect, a loss): the connection's
    // figures end with it.
    if (!(*client)->is_connected()) break;
    if (!figures.send(events, account, summary, *update)) break;
  }
  // Released before the exit line: this sends TWS its cancelPnL while the connection lasts.
  pnl.reset();
  handle->wake_poller();
  diag::line("[ibkr] P&L stream thread exited");
}

void run_order_stream(Sender<BrokerEvent> events, tws::OrderUpdates updates,
                      types::KnownOrders known, std::shared_ptr<const IbkrHandle> handle,
                      std::shared_ptr<std::atomic<bool>> shutdown, std::uint64_t switches_seen) {
  stream_order_updates(events, updates, *handle, *shutdown, std::move(known), switches_seen);
  { tws::OrderUpdates released = std::move(updates); }
  // When TWS went, this thread is the first to see it: the polling thread need not wait for
  // its next poll to end too, which closes the event channel and tells the screen.
  handle->wake_poller();
  diag::line("[ibkr] order stream thread exited");
}

void run_position_polling(Sender<BrokerEvent> events, tws::OrderUpdates order_updates,
                          tws::PnlSubscription pnl_updates, types::KnownOrders known,
                          std::shared_ptr<const IbkrHandle> handle,
                          std::shared_ptr<std::atomic<bool>> shutdown,
                          std::chrono::milliseconds step, std::uint64_t switches_seen,
                          std::string pnl_account) {
  std::thread order_stream = start_joined(
      "order stream", [events, updates = std::move(order_updates), known = std::move(known), handle,
                       shutdown, switches_seen]() mutable {
        run_order_stream(std::move(events), std::move(updates), std::move(known), std::move(handle),
                         std::move(shutdown), switches_seen);
      });
  std::thread pnl_stream = start_joined(
      "P&L stream", [events, pnl = std::move(pnl_updates), account = std::move(pnl_account), handle,
                     switches_seen]() mutable {
        run_pnl(std::move(events), std::move(pnl), std::move(account), std::move(handle),
                switches_seen);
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
      // The new account's figures at once, with the last P&L known for it; the P&L thread's
      // updates follow.
      if (auto summary = fetch_account_summary(**client, account);
          summary && !handle->figures().send(events, account, summary, std::nullopt))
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
                          const IbkrHandle& handle, const std::atomic<bool>& shutdown,
                          types::KnownOrders known, std::uint64_t switches_seen) {
  // What was last heard of every order seen: a status alone says nothing about the order, and
  // an open order goes out with the newest status known for it. Only the fields an Order is
  // made of are kept: with a day of orders, whole records would be most of the memory.
  //
  // The table lives as long as the stream, while every update's event is made and freed
  // around it: from a pool of its own its entries sit together, instead of each pinning a
  // page of the allocator's that the events left free.
  std::pmr::unsynchronized_pool_resource pool;
  std::pmr::map<int, types::KnownOrder> orders(&pool);
  for (auto& [id, order] : known) orders.emplace(id, std::move(order));
  known = {};
  auto send = [&](std::string account, std::vector<Order> list) {
    return events.send(BrokerEvent{BrokerEvent::Orders{std::move(account), std::move(list)}});
  };
  while (!shutdown.load()) {
    if (std::uint64_t now = handle.switch_count(); now != switches_seen) {
      // The switch was sent before the count moved: the account's known orders follow it at
      // once, so that orders still working there are on screen without a refresh.
      switches_seen = now;
      std::string account = handle.current_account();
      std::vector<Order> mine;
      for (const auto& [id, order] : orders) {
        if (order.open && order.open->account == account)
          mine.push_back(types::order_from_ibkr(*order.open, order.status));
      }
      if (!send(std::move(account), std::move(mine))) return;
    }
    auto update = updates.try_next();
    if (!update) {
      // A closed connection delivers nothing more; polling it would go on forever.
      if (updates.ended()) return;
      handle.wait_for_switch(switches_seen, kOrderIdleSleep);
      continue;
    }
    if (auto* notice = std::get_if<tws::Notice>(&*update)) {
      // TWS's word on one order (a warning such as 399, a rejection, a cancel's answer) comes
      // beside the order's status, not in it: without this the trader never reads it.
      if (!tws::names_order(*notice)) continue;
      diag::line(fmt::format("[ibkr] Order {}: TWS error {}: {}", notice->id, notice->code,
                             notice->message));
      if (!events.send(
              BrokerEvent{BrokerEvent::OrderMessage{std::to_string(notice->id), notice->message}}))
        return;
      continue;
    }
    const types::KnownOrder* changed = nullptr;
    if (auto* status = std::get_if<tws::OrderStatus>(&*update)) {
      types::KnownOrder& entry = orders[status->orderId];
      entry.status = types::OrderStatusFields::of(*status);
      if (entry.open) changed = &entry;
    } else if (auto* open = std::get_if<tws::OpenOrder>(&*update)) {
      types::KnownOrder& entry = orders[open->orderId];
      entry.open = types::OpenOrderFields::of(*open);
      changed = &entry;
    }
    if (!changed) continue;
    // Each order goes out under its own account, the one its open-order record names (a
    // status keeps it); only a record that names none is taken for the current account's.
    std::string account =
        changed->open->account.empty() ? handle.current_account() : changed->open->account;
    std::vector<Order> one;
    one.push_back(types::order_from_ibkr(*changed->open, changed->status));
    if (!send(std::move(account), std::move(one))) return;
  }
}

IbkrStreamer::IbkrStreamer(tws::OrderUpdates order_updates, tws::PnlSubscription pnl_updates,
                           std::shared_ptr<const IbkrHandle> handle, types::KnownOrders known,
                           std::chrono::milliseconds poll_step)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      known_(std::move(known)),
      handle_(std::move(handle)),
      shutdown_(handle_->shutdown_flag()),
      poll_step_(poll_step) {}

Result<StreamStart> IbkrStreamer::start() && {
  auto [events, receiver] = make_channel<BrokerEvent>();
  handle_->attach_events(events.weak());
  try {
    std::thread polling(run_position_polling, std::move(events), std::move(order_updates_),
                        std::move(pnl_updates_), std::move(known_), handle_, shutdown_, poll_step_,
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
