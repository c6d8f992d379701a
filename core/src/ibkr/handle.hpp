// IbkrHandle: one Interactive Brokers connection as the rest of the system holds it, and its
// broker operations over our TWS API client.
//
//   auto shutdown = std::make_shared<std::atomic<bool>>(false);
//   auto handle = std::make_shared<IbkrHandle>(shutdown, client, "DU1234567");
//   handle->place_order("AAPL", "BUY", 10, "LIMIT", 150.0, {}, "DAY", {}, {});
//   handle->disconnect();            // every later operation that needs TWS fails
//
// Shared by the terminal application and the stream threads. The client reference sits
// behind a mutex and the current account behind a reader-writer lock; each is held only to
// copy, take or replace its value, never across a request to TWS.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker.hpp"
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
  Result<std::vector<Position>> get_positions() const override;
  Result<std::vector<Order>> get_orders() const override;
  std::string broker_name() const override { return "ibkr"; }
  void disconnect() const override;

 private:
  const std::shared_ptr<std::atomic<bool>> shutdown_;
  mutable std::mutex client_mutex_;
  mutable std::shared_ptr<tws::Client> tws_client_;  // guarded by client_mutex_; null when gone
  mutable std::shared_mutex account_mutex_;
  mutable std::string current_account_;  // guarded by account_mutex_
};

// The name of a TWS security type code ("STK" -> "Stock"); unknown codes give Other("CODE").
std::string security_type_name(std::string_view code);

}  // namespace quillterm::ibkr
