/*
 * Folds broker events into AppState. apply() hands Orders events to apply_orders(), which patches
 * the current orders from the stamper's OrdersChange, swaps the list in whole, parks it until
 * accounts are known, or drops it. Every other event first takes a new orders revision when
 * may_touch_orders() says it can change them, and is then visited by type. Accounts events move in
 * the positions and orders parked for the new current account and discard the rest.
 * split_orders_by_account() and fresh_revision() are free helpers used around this flow.
 */
#include "state.hpp"

#include <fmt/core.h>

#include <atomic>
#include <utility>

#include "debug_form.hpp"
#include "diag.hpp"

namespace quillterm {

namespace {

// Combines the lambdas passed to std::visit below into one callable with an operator() per event
// type; the deduction guide that follows lets Overload{...} be written without template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void debug(const std::string& text) {
  if (state::debug_enabled()) diag::line(text);
}

// Gives positions without a symbol the symbol of the first instrument whose
// id equals their instrument id.
void fill_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
  // Positions that already have a symbol, or have no instrument id, are skipped. A position whose
  // id matches no instrument keeps its empty symbol; positions stored earlier are not refilled
  // when instruments arrive later.
  for (auto& p : positions) {
    if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
    const auto& id = *p.positionKey->instrumentId;
    for (const auto& inst : instruments) {
      if (inst.id && *inst.id == id) {
        p.symbol = inst.symbol;
        break;
      }
    }
  }
}

// The figures in their optional debug form.
std::string opt(const std::optional<double>& v) {
  return debug_form(v);
}

// Quotes, figures and the other lists leave the orders alone; any other event
// (orders, accounts, a switch, a rejection, and whatever is added later) may
// change them.
bool may_touch_orders(const BrokerEvent& e) {
  // The list names the events that cannot touch the orders, so an event type not listed counts as
  // touching them and only costs a needless rebuild of what is derived from the orders.
  return !(e.get_if<BrokerEvent::PriceUpdate>() || e.get_if<BrokerEvent::AccountMetrics>() ||
           e.get_if<BrokerEvent::Positions>() || e.get_if<BrokerEvent::Instruments>() ||
           e.get_if<BrokerEvent::ShortLocateDestinations>() ||
           e.get_if<BrokerEvent::ShortLocateUpdate>() || e.get_if<BrokerEvent::DefaultRoutes>() ||
           e.get_if<BrokerEvent::UserSettings>() || e.get_if<BrokerEvent::Ladder>() ||
           e.get_if<BrokerEvent::TimeAndSale>() || e.get_if<BrokerEvent::OrderMessage>() ||
           e.get_if<BrokerEvent::Idle>());
}

}  // namespace

std::vector<AccountOrders> split_orders_by_account(std::vector<Order> orders,
                                                   const std::string& own) {
  std::vector<AccountOrders> parts;
  // `own` is placed at index 0 before any order is seen, so its part exists even when it ends up
  // empty. Example: own "A", orders [B1, A1, X1 with no account, B2, C1] gives A:[A1, X1], B:[B1,
  // B2], C:[C1].
  parts.push_back(AccountOrders{own, {}});
  std::unordered_map<std::string, std::size_t> at{{own, 0}};
  for (Order& o : orders) {
    const std::string& account = o.account && !o.account->empty() ? *o.account : own;
    auto [it, fresh] = at.try_emplace(account, parts.size());
    if (fresh) parts.push_back(AccountOrders{account, {}});
    parts[it->second].orders.push_back(std::move(o));
  }
  return parts;
}

std::uint64_t fresh_revision() {
  // Starts at 1, so 0 is never handed out; orders_stamp, OrdersChange::base and OrdersPatch::from
  // use 0 to mean none. Relaxed order suffices because only uniqueness is needed.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

bool AppState::is_current_account(std::string_view account_id) const {
  // An empty id belongs to events that name no account, and these count as current.
  return account_id.empty() || !current_account || current_account->id == account_id;
}

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

bool AppState::has_user_route() const {
  if (!current_account) return false;
  // For current id "U1" the key looked up is "DEFAULT_ORDER_ROUTE_U1 STOCK".
  return user_settings.contains(
      fmt::format("DEFAULT_ORDER_ROUTE_{} {}", current_account->id, "STOCK"));
}

AppState::OrdersTaken AppState::apply_orders(BrokerEvent::Orders& e) {
  // A later list for the same account replaces the parked one. An event with an empty id is not
  // parked; it falls through and is applied, since an empty id counts as current.
  if (!current_account && !e.account_id.empty()) {
    pending_orders.insert_or_assign(e.account_id, std::move(e.orders));
    return OrdersTaken::Parked;
  }
  if (!is_current_account(e.account_id)) return OrdersTaken::Dropped;
  // Recorded as the patch's `from`, so that whatever was derived at this revision can redo only
  // the positions in `at`.
  const std::uint64_t before = orders_revision;
  const OrdersChange* change = e.change ? &*e.change : nullptr;
  // The patch applies only when `orders` is still exactly the sender's base list: its stamp is
  // unchanged since then (any other change sets it to 0), and the sizes match. Example: base_size
  // 3, changed {1}, 5 orders, so at = {1, 3, 4}.
  if (change && change->base != 0 && change->base == orders_stamp &&
      orders.size() == change->base_size && e.orders.size() >= change->base_size) {
    // `orders` is the list this one follows: equal but where it changed and what it adds.
    std::vector<std::uint32_t> at = change->changed;
    // Reserving before orders_changed() means a bad_alloc here leaves the state as it was.
    at.reserve(at.size() + (e.orders.size() - change->base_size));
    for (std::size_t i = change->base_size; i < e.orders.size(); ++i)
      at.push_back(static_cast<std::uint32_t>(i));
    // Marked changed first: should a copy fail half-way, the orders are taken as changed
    // in some unknown way, and whoever derives from them takes them whole.
    orders_changed();
    // Copied rather than moved, so `e.orders` stays as it came. `changed` holds positions below
    // base_size, ascending as the stamper writes them, so `at` stays ascending.
    for (std::uint32_t i : change->changed) orders[i] = e.orders[i];
    orders.insert(orders.end(), e.orders.begin() + static_cast<std::ptrdiff_t>(change->base_size),
                  e.orders.end());
    // orders_changed() cleared stamp and patch; both are set again only after the copies have
    // succeeded.
    orders_stamp = change->list;
    orders_patch = OrdersPatch{before, std::move(at)};
    return OrdersTaken::Patched;
  }
  // The list replaced goes back in the event, for the caller to free where it costs least.
  orders.swap(e.orders);
  // Called after the swap, it leaves patch.from at 0, so consumers rebuild from the whole list.
  // The stamp is kept only when the event carried one.
  orders_changed();
  if (change) orders_stamp = change->list;
  return OrdersTaken::Replaced;
}

void AppState::apply(BrokerEvent event) {
  // Orders are handled before may_touch_orders(): an orders_changed() after apply_orders would
  // wipe the stamp and patch just set.
  if (auto* orders_event = std::get_if<BrokerEvent::Orders>(&event.value)) {
    (void)apply_orders(*orders_event);
    return;
  }
  // Called before the handlers run, so the Accounts, switch and rejection handlers below that
  // change `orders` leave its stamp at 0, and the next stamped list is taken whole.
  if (may_touch_orders(event)) orders_changed();
  std::visit(
      Overload{
          [&](BrokerEvent::Accounts& e) {
            auto old_id = current_account_id();
            std::optional<std::string> new_id;
            if (e.current) new_id = e.current->id;
            debug(fmt::format("[state] ACCOUNTS: old_current={} new_current={} available={}",
                              debug_form(old_id), debug_form(new_id), e.accounts.size()));
            // Only a change of current id resets the figures and lists. The metrics come from the
            // per-account cache, or stay empty if none was cached.
            if (old_id != new_id) {
              metrics.reset();
              if (new_id) {
                auto it = metrics_by_account.find(*new_id);
                if (it != metrics_by_account.end()) metrics = it->second;
              }
              positions.clear();
              orders.clear();
              debug(
                  fmt::format("[state] Account changed — metrics_cached={}", metrics.has_value()));
            }
            // An absent `current` clears the current account.
            current_account = std::move(e.current);
            accounts = std::move(e.accounts);
            if (current_account) {
              const std::string& id = current_account->id;
              if (auto it = pending_positions.find(id); it != pending_positions.end()) {
                auto list = std::move(it->second);
                pending_positions.erase(it);
                fill_symbols(list, instruments);
                debug(fmt::format("[state] Applying {} buffered positions for account {}",
                                  list.size(), id));
                positions = std::move(list);
              }
              // Parked orders come in without a stamp, since orders_stamp is already 0.
              if (auto it = pending_orders.find(id); it != pending_orders.end()) {
                auto list = std::move(it->second);
                pending_orders.erase(it);
                debug(fmt::format("[state] Applying {} buffered orders for account {}", list.size(),
                                  id));
                orders = std::move(list);
              }
            }
            // Lists parked for any other account are discarded as well, not kept for a later
            // switch.
            pending_positions.clear();
            pending_orders.clear();
          },
          [&](BrokerEvent::AccountSwitched& e) {
            auto old_id = current_account_id();
            debug(fmt::format("[state] ACCOUNT_SWITCHED: old={} new={}", debug_form(old_id),
                              e.account_id));
            const Account* found = nullptr;
            for (const auto& a : accounts) {
              if (a.id == e.account_id) {
                found = &a;
                break;
              }
            }
            if (!found) {
              debug(fmt::format("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                                e.account_id));
              return;
            }
            // Switching to the account already current keeps positions and orders, but the metrics
            // are still replaced by the cached copy, or emptied if none is cached.
            bool same = old_id && *old_id == e.account_id;
            current_account = *found;
            metrics.reset();
            if (auto it = metrics_by_account.find(e.account_id); it != metrics_by_account.end())
              metrics = it->second;
            if (!same) {
              positions.clear();
              orders.clear();
            }
            debug(fmt::format("[state] Switched to account {}, same={}, metrics_cached={}",
                              e.account_id, same, metrics.has_value()));
          },
          [&](BrokerEvent::AccountMetrics& e) {
            bool matches = is_current_account(e.account_id);
            debug(fmt::format("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                              debug_form(e.account_id), debug_form(current_account_id()), matches));
            if (!e.account_id.empty()) metrics_by_account.insert_or_assign(e.account_id, e.metrics);
            if (matches) {
              debug(fmt::format("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                                opt(e.metrics.equity), opt(e.metrics.stockBuyingPower),
                                opt(e.metrics.openPl), opt(e.metrics.dayClosedPl)));
              metrics = std::move(e.metrics);
            }
          },
          [](BrokerEvent::Orders&) {},  // apply_orders
          [&](BrokerEvent::Positions& e) {
            // Parked as in apply_orders; symbols are filled in when the list is taken, against the
            // instruments known at that time.
            if (!current_account && !e.account_id.empty()) {
              pending_positions.insert_or_assign(e.account_id, std::move(e.positions));
            } else if (is_current_account(e.account_id)) {
              fill_symbols(e.positions, instruments);
              positions = std::move(e.positions);
            }
          },
          [&](BrokerEvent::Instruments& e) {
            for (auto& inst : e.instruments) {
              debug(fmt::format("[state] INSTRUMENT sym={} additionalFields={}",
                                debug_form(inst.symbol), debug_form(inst.additionalFields)));
              // An instrument replaces the first one with an equal symbol, else it is appended.
              bool replaced = false;
              for (auto& have : instruments) {
                if (have.symbol == inst.symbol) {
                  have = std::move(inst);
                  replaced = true;
                  break;
                }
              }
              if (!replaced) instruments.push_back(std::move(inst));
            }
          },
          [&](BrokerEvent::PriceUpdate& e) {
            const PriceQuote& q = e.quote;
            debug(fmt::format("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", q.symbol,
                              opt(q.bid), opt(q.ask), opt(q.last)));
            // A quote merges into the stored one: fields absent from the update keep their earlier
            // values.
            auto [it, inserted] = quotes.try_emplace(q.symbol);
            PriceQuote& stored = it->second;
            if (inserted) stored.symbol = q.symbol;
            if (q.bid) stored.bid = q.bid;
            if (q.ask) stored.ask = q.ask;
            if (q.last) stored.last = q.last;
            if (q.time) stored.time = q.time;
            if (q.volume) stored.volume = q.volume;
          },
          [&](BrokerEvent::ShortLocateDestinations& e) {
            debug(fmt::format("[state] SHORT_LOCATE_DESTINATIONS: {}", debug_form(e.destinations)));
            short_locate_destinations = std::move(e.destinations);
          },
          [&](BrokerEvent::ShortLocateUpdate& e) {
            auto& r = e.request;
            debug(fmt::format("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", r.id,
                              r.symbol, to_string(r.status)));
            // A request replaces the stored one with its id, else it is appended.
            for (auto& have : short_locates) {
              if (have.id == r.id) {
                have = std::move(r);
                return;
              }
            }
            short_locates.push_back(std::move(r));
          },
          [&](BrokerEvent::OrderRejection& e) {
            debug(fmt::format("[state] ORDER_REJECTION: code={} symbol={} reason={}", e.code,
                              e.symbol, e.reason));
            for (auto& o : orders) {
              // The reason goes to every order whose orderCode or orderId equals the code, or,
              // when a symbol is given, to orders of that symbol already marked "REJECTED";
              // several orders may receive it.
              bool by_code = !e.code.empty() && ((o.orderCode && *o.orderCode == e.code) ||
                                                 (o.orderId && *o.orderId == e.code));
              bool by_symbol = !e.symbol.empty() && o.instrument && *o.instrument == e.symbol &&
                               o.status && *o.status == "REJECTED";
              if (by_code || by_symbol) o.rejectReason = e.reason;
            }
          },
          [&](BrokerEvent::OrderMessage& e) {
            // For the status line only; the order's own record is unchanged.
            debug(fmt::format("[state] ORDER_MESSAGE: order={} text={}", e.order_id, e.text));
          },
          [&](BrokerEvent::DefaultRoutes& e) {
            debug(fmt::format("[state] DEFAULT_ROUTES: {}", debug_form(e.routes)));
            default_routes = std::move(e.routes);
          },
          [&](BrokerEvent::UserSettings& e) {
            debug(fmt::format("[state] USER_SETTINGS: {} keys", e.settings.size()));
            user_settings = std::move(e.settings);
          },
          [](BrokerEvent::Ladder&) {},
          [](BrokerEvent::TimeAndSale&) {},
          [](BrokerEvent::Idle&) {},
      },
      event.value);
}

}  // namespace quillterm
