// IbkrHandle: one Interactive Brokers connection as the rest of the system holds it, and its
// broker operations over our TWS API client.
//
//   auto shutdown = std::make_shared<std::atomic<bool>>(false);
//   auto handle = std::make_shared<IbkrHandle>(shutdown, client, "DU1234567");
//   handle->place_order("AAPL", "BUY", 10, "LIMIT", 150.0, {}, "DAY", {}, {});
//   handle->disconnect();            // closes the connection; every later operation that
//                                    // needs TWS fails
//
// Shared by the terminal application and the stream threads. The client reference sits
// behind a mutex and the current account behind a reader-writer lock; each is held only to
// copy, take or replace its value, never across a request to TWS.
//
// An account switch is told to the screen through the stream's event channel: the handle sends
// BrokerEvent::AccountSwitched, the order stream then sends the new account's known orders,
// the polling thread its positions and figures, and the P&L thread subscribes to its P&L.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker.hpp"
#include "ibkr/figures.hpp"
#include "ibkr/tws/client.hpp"

namespace quillterm::ibkr {

class IbkrHandle final : public BrokerHandle {
 public:
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string current_account);

  // The connection's client, or Error::Config "IBKR client disconnected" once disconnect()
  // has taken it away.
  Result<std::shared_ptr<tws::Client>> client() const;
  // A copy of the current account id.
  std::string current_account() const;
  // The flag disconnect() sets; the streamer's threads watch the same object.
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }

  // The refresh key runs its two fetches on the UI thread, one after the other; each may take
  // this long in all, so that a silent gateway holds the screen at most five seconds.
  static constexpr std::chrono::milliseconds kRefreshFetchLimit{2500};

  // The event channel of the stream threads, for the events that switch_account sends. Held
  // weakly: the channel closes when the threads are gone, whatever the handle holds.
  void attach_events(WeakSender<BrokerEvent> events) const;
  // How many switches switch_account has made; the polling thread fetches the new account's
  // positions and figures at once when it changes.
  std::uint64_t switch_count() const;
  // The polling thread's sleep between two looks at its flags: `step`, or less when a switch,
  // a disconnect or the end of the connection wakes it.
  void wait_poll_step(std::chrono::milliseconds step) const;
  void wake_poller() const;
  // Waits at most `timeout` for a switch after the `seen`-th one, or for disconnect().
  void wait_for_switch(std::uint64_t seen, std::chrono::milliseconds timeout) const;
  // Every account's figures, which the threads merge their summaries and P&L into.
  AccountFigures& figures() const { return figures_; }

  // ---- BrokerHandle ----
  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  double quantity, const std::string& order_type,
                                  std::optional<double> limit_price,
                                  std::optional<double> stop_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) const override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) const override;
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) const override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override;
  Result<Instrument> get_instrument_info(const std::string& symbol) const override;
  Result<void> switch_account(const std::string& account_id) const override;
  Result<Listing<Position>> get_positions() const override;
  Result<Listing<Order>> get_orders() const override;
  std::string broker_name() const override { return "ibkr"; }
  void disconnect() const override;
  // The client's reason once TWS has gone (closed or reset the connection); nothing while it
  // is up or after disconnect().
  std::optional<std::string> connection_lost_reason() const override;
  // While the client's keep-alive waits for its reqCurrentTime: the whole seconds since TWS
  // last sent any bytes.
  std::optional<std::int64_t> quiet_seconds() const override;

 private:
  const std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mutex_;
  mutable std::shared_ptr<tws::Client> tws_client_;  // guarded by client_mutex_; null when gone
  mutable std::shared_mutex account_mutex_;
  mutable std::string current_account_;  // guarded by account_mutex_

  // Guarded by signal_mutex_.
  mutable std::mutex signal_mutex_;
  mutable std::condition_variable signal_cv_;
  mutable WeakSender<BrokerEvent> events_;
  mutable std::uint64_t switches_ = 0;
  mutable bool poller_woken_ = false;

  mutable AccountFigures figures_;
};

// The name of a TWS security type code ("STK" -> "Stock"); unknown codes give Other("CODE").
std::string security_type_name(std::string_view code);

}  // namespace quillterm::ibkr
