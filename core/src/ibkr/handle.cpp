#include "ibkr/handle.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "debug_form.hpp"
#include "diag.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/mapping.hpp"

namespace quillterm::ibkr {

namespace {

Error fail(std::string text) {
  return Error::config(std::move(text));
}

tws::Contract stock_contract(const std::string& symbol) {
  tws::Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// An order id as the user typed it: an optional single sign, then digits only.
std::optional<int> parse_order_id(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  std::string_view digits = s;
  if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string security_type_name(std::string_view code) {
  struct Name {
    std::string_view code;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& n : kNames) {
    if (n.code == code) return std::string(n.name);
  }
  return "Other(" + debug_quote(code) + ")";
}

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string current_account)
    : shutdown_(std::move(shutdown)),
      tws_client_(std::move(client)),
      current_account_(std::move(current_account)) {}

Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lk(client_mutex_);
  if (!tws_client_) return std::unexpected(fail("IBKR client disconnected"));
  return tws_client_;
}

std::string IbkrHandle::current_account() const {
  std::shared_lock lk(account_mutex_);
  return current_account_;
}

Result<std::string> IbkrHandle::place_order(
    const std::string& symbol, const std::string& side, double quantity,
    const std::string& order_type, std::optional<double> limit_price,
    std::optional<double> /*stop_price*/, const std::string& time_in_force,
    const std::optional<std::string>& /*position_effect*/,
    const std::optional<std::string>& /*instrument_id*/) const {
  tws::Order order;
  // The order itself is checked before anything else, so that a bad order is reported as such
  // even without a connection.
  if (order_type == "MARKET") {
    order.orderType = "MKT";
  } else if (order_type == "LIMIT") {
    if (!limit_price) return std::unexpected(fail("Limit price required for LIMIT orders"));
    order.orderType = "LMT";
    order.lmtPrice = limit_price;
  } else {
    return std::unexpected(fail(fmt::format("Unsupported order type: {}", order_type)));
  }
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.tif = time_in_force == "GTC" || time_in_force == "IOC" ? time_in_force : "DAY";
  order.totalQuantity = quantity;
  order.account = current_account();

  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto id = (*c)->place_order(stock_contract(symbol), order);
  if (!id)
    return std::unexpected(fail(fmt::format("Failed to place order: {}", id.error().message)));
  return fmt::format("Order {} submitted", *id);
}

Result<std::string> IbkrHandle::cancel_order(const std::string& /*account_id*/,
                                             const std::string& order_id) const {
  auto id = parse_order_id(order_id);
  if (!id) return std::unexpected(fail(fmt::format("Invalid order ID: {}", order_id)));
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto outcome = (*c)->cancel_order(*id);
  if (!outcome) {
    return std::unexpected(
        fail(fmt::format("Failed to cancel order: {}", outcome.error().message)));
  }
  using Ending = tws::CancelOutcome::Ending;
  switch (outcome->ending) {
    case Ending::Cancelled:
      break;
    case Ending::Refused:
      // TWS said no (the order is filled, already gone or unknown): saying "cancelled" here
      // would tell the user an order is off the market that may have traded.
      return std::unexpected(fail(fmt::format("Order {} not cancelled: {}", *id, outcome->detail)));
    case Ending::ConnectionClosed:
    case Ending::TimedOut:
      // The cancel left, but nothing says whether TWS got it: the order may be cancelled or
      // still working, and only the order list can tell.
      return std::unexpected(Error::no_answer(fail(
          fmt::format("Cancel of order {} got no answer from TWS: {}", *id, outcome->detail))));
  }
  return fmt::format("Order {} cancelled", *id);
}

Result<std::string> IbkrHandle::close_position(const std::string& /*position_code*/,
                                               const std::string& symbol) const {
  return std::unexpected(fail(fmt::format("Use close_symbol_position for {} instead", symbol)));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(const std::string& text) const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto found = (*c)->matching_symbols(text);
  if (!found) {
    const tws::Error& e = found.error();
    // The connection going before the reply came is "no matches"; a request that could not be
    // sent at all (the client says "cannot send ...") is a failure.
    if (e.kind == tws::ErrorKind::Disconnected && !e.message.starts_with("cannot send")) {
      return std::vector<SymbolSuggest>{};
    }
    return std::unexpected(fail(fmt::format("Symbol search failed: {}", e.message)));
  }
  std::vector<SymbolSuggest> out;
  out.reserve(found->size());
  for (const tws::ContractDescription& d : *found) {
    SymbolSuggest s;
    s.id = std::to_string(d.contract.conId);
    s.name = d.contract.symbol;
    if (!d.contract.description.empty()) s.description = d.contract.description;
    s.type = security_type_name(d.contract.secType);
    // The reply names only the primary listing exchange, which is what we show.
    s.exchange = d.contract.primaryExchange;
    out.push_back(std::move(s));
  }
  return out;
}

Result<Instrument> IbkrHandle::get_instrument_info(const std::string& symbol) const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto details = (*c)->contract_details(stock_contract(symbol));
  if (!details) {
    return std::unexpected(
        fail(fmt::format("Contract details failed: {}", details.error().message)));
  }
  if (details->empty())
    return std::unexpected(fail(fmt::format("No contract found for {}", symbol)));
  const tws::ContractDetails& d = details->front();
  Instrument inst;
  inst.id = std::to_string(d.contract.conId);
  inst.symbol = d.contract.symbol;
  inst.description = d.contract.description.empty() ? d.longName : d.contract.description;
  inst.type = security_type_name(d.contract.secType);
  inst.currency = d.contract.currency;
  if (!d.tradingHours.empty()) {
    std::string hours;
    for (std::size_t i = 0; i < d.tradingHours.size(); ++i) {
      if (i) hours += "; ";
      hours += d.tradingHours[i];
    }
    inst.tradingHours = std::move(hours);
  }
  if (d.minTick > 0) inst.priceIncrement = d.minTick;
  inst.multiplier = types::parse_float(d.contract.multiplier);
  return inst;
}

void IbkrHandle::attach_events(WeakSender<BrokerEvent> events) const {
  std::lock_guard lk(signal_mutex_);
  events_ = std::move(events);
}

std::uint64_t IbkrHandle::switch_count() const {
  std::lock_guard lk(signal_mutex_);
  return switches_;
}

void IbkrHandle::wait_poll_step(std::chrono::milliseconds step) const {
  std::unique_lock lk(signal_mutex_);
  signal_cv_.wait_for(lk, step, [&] { return poller_woken_; });
  poller_woken_ = false;
}

void IbkrHandle::wait_for_switch(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(signal_mutex_);
  signal_cv_.wait_for(lk, timeout, [&] { return switches_ != seen || shutdown_->load(); });
}

void IbkrHandle::wake_poller() const {
  {
    std::lock_guard lk(signal_mutex_);
    poller_woken_ = true;
  }
  signal_cv_.notify_all();
}

Result<void> IbkrHandle::switch_account(const std::string& account_id) const {
  WeakSender<BrokerEvent> events;
  {
    std::lock_guard lk(signal_mutex_);
    events = events_;
  }
  // The event goes out before the threads can see the new account: everything they send for
  // it then reaches the screen after the switch, never before it (where it would be dropped as
  // another account's).
  (void)events.send(BrokerEvent{BrokerEvent::AccountSwitched{account_id}});
  {
    std::unique_lock lk(account_mutex_);
    current_account_ = account_id;
  }
  {
    std::lock_guard lk(signal_mutex_);
    ++switches_;
    poller_woken_ = true;
  }
  signal_cv_.notify_all();
  return {};
}

Result<Listing<Position>> IbkrHandle::get_positions() const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto positions = fetch_positions_checked(**c, current_account(), kRefreshFetchLimit);
  if (!positions) return std::unexpected(std::move(positions.error()));
  return std::move(*positions);
}

Result<Listing<Order>> IbkrHandle::get_orders() const {
  auto c = client();
  if (!c) return std::unexpected(c.error());
  auto orders = fetch_open_orders_checked(**c, kRefreshFetchLimit);
  if (!orders) return std::unexpected(std::move(orders.error()));
  return std::move(*orders);
}

std::optional<std::string> IbkrHandle::connection_lost_reason() const {
  std::shared_ptr<tws::Client> c;
  {
    std::lock_guard lk(client_mutex_);
    c = tws_client_;
  }
  if (!c || c->is_connected()) return std::nullopt;
  if (auto reason = c->close_reason()) return reason->message;
  return std::nullopt;
}

std::optional<std::int64_t> IbkrHandle::quiet_seconds() const {
  auto c = client();
  if (!c) return std::nullopt;
  auto quiet = (*c)->quiet_for();
  if (!quiet) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*quiet).count();
}

void IbkrHandle::disconnect() const {
  diag::line("[ibkr] disconnect: setting shutdown flag");
  shutdown_->store(true);
  std::shared_ptr<tws::Client> taken;
  {
    std::lock_guard lk(client_mutex_);
    taken = std::move(tws_client_);
    tws_client_ = nullptr;
  }
  if (taken) {
    // Closed here, not when the last holder lets go: a stream thread inside a fetch would keep
    // the old session open (and its keep-alive talking) until its reply or time-out came. The
    // close ends every wait on the connection at once, so the threads end now.
    taken->close();
    taken.reset();
    diag::line("[ibkr] disconnect: client dropped, subscriptions will unblock");
  } else {
    diag::line("[ibkr] disconnect: client already gone");
  }
  wake_poller();
}

}  // namespace quillterm::ibkr
