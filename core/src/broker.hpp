// The broker interface between the terminal application and the back ends.
//
//   std::shared_ptr<const BrokerHandle> h = session.handle;
//   auto r = h->place_order("AAPL", "BUY", 1, "LIMIT", 150.0, {}, "DAY", {}, {});
//   auto started = std::move(*session.streamer).start();   // consumes the streamer
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "error.hpp"
#include "events.hpp"
#include "state.hpp"
#include "types.hpp"

namespace quillterm {

// What a list fetch of a back end gives: the list, or nothing when the back end has no such
// fetch. A caller keeps the list it has for "nothing", while an empty list means the fetch ran
// and found none.
template <class T>
using Listing = std::optional<std::vector<T>>;

// The broker operations. Called through a shared read-only reference from
// several threads; implementations keep their mutable parts behind their own
// locks. The operations with a body here are defaults a back end may keep.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  virtual Result<std::string> place_order(
      const std::string& symbol, const std::string& side, double quantity,
      const std::string& order_type, std::optional<double> limit_price,
      std::optional<double> stop_price, const std::string& time_in_force,
      const std::optional<std::string>& position_effect,
      const std::optional<std::string>& instrument_id) const = 0;
  virtual Result<std::string> cancel_order(const std::string& account_id,
                                           const std::string& order_id) const = 0;
  virtual Result<std::string> close_position(const std::string& position_code,
                                             const std::string& symbol) const = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const = 0;
  virtual Result<Instrument> get_instrument_info(const std::string& symbol) const = 0;
  virtual Result<void> switch_account(const std::string& account_id) const = 0;
  // The state learnt from the broker's stream that the current account is now `account`,
  // without switch_account having asked for it (the platform switched, in another window of
  // the same user): the orders and closes that follow must go out under it. Fails when the
  // handle cannot trade under that account; it then keeps the account it had, and the caller
  // sends nothing until a later change succeeds. The default has nothing to follow: a back
  // end whose account changes only through its own switch_account.
  virtual Result<void> follow_account(const Account& account) const;
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const;
  virtual Result<void> subscribe_depth(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) const;
  virtual Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                             const std::vector<std::string>& remove) const;
  // The defaults offer no fetch (an absent list); the lists then come from the stream only.
  virtual Result<Listing<Position>> get_positions() const;
  virtual Result<Listing<Order>> get_orders() const;
  // The back end's short name, a constant.
  virtual std::string broker_name() const = 0;
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const;
  virtual Result<void> request_short_locate(const std::string& symbol, std::int64_t quantity) const;
  virtual Result<void> accept_short_locate(const std::string& id) const;
  virtual Result<void> decline_short_locate(const std::string& id) const;
  virtual void disconnect() const;
  // Why the connection to the broker went, when the back end knows; asked once its event
  // stream has ended without a disconnect. The default knows nothing.
  virtual std::optional<std::string> connection_lost_reason() const;
  // While the back end's keep-alive probe (a ping, a time request) is unanswered: the whole
  // seconds since the link last received any bytes. Nothing while the link answers, and
  // nothing from a back end without a probe (the default).
  virtual std::optional<std::int64_t> quiet_seconds() const;
};

// What BrokerStreamer::start hands back: the event receiver and the first
// stream thread (the caller may detach it at once).
struct StreamStart {
  Receiver<BrokerEvent> events;
  std::thread thread;
};

// Starts the back end's stream threads. Consumed by start: call it on an
// rvalue, `std::move(*streamer).start()`.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  virtual Result<StreamStart> start() && = 0;
};

// The result of a successful connect.
struct BrokerSession {
  AppState state;
  std::shared_ptr<const BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  // What the trader should know of the connect beside its result (a snapshot cut short), for
  // the status line.
  std::optional<std::string> notice;
};

}  // namespace quillterm
