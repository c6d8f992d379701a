// The orders seen since the connect, and what the screen and the keys derive
// from them on every frame: the newest-first listing, the realised P&L of
// closing orders, and today's bounds for an order-history request.
//
//   SessionOrders table;
//   sync_session_orders(table, state.orders);       // latest version per key
//   auto rows = sorted_order_refs(table);            // newest first, no copies
//   auto pnl = realised_pnl(rows);                   // P&L of each closing row
//   auto frame = order_rows(table);                  // both at once, for the screen
//   auto [from, to] = today_order_range_ms();        // New York midnight .. now
//
// The screen rebuilds all of this on every frame (nothing is cached), so the
// per-frame helpers sort pointers and return results by row instead of
// copying orders.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types.hpp"

namespace date {
class time_zone;
}

namespace quillterm {

// Order key -> the latest version of that order. Ordered by key, so that the
// listing of orders with equal times is the same on every frame.
using SessionOrders = std::map<std::string, Order>;

// The key an order is tracked under: its orderChainId when present (even when
// that is the empty text), else its orderId; null when neither is present.
// An empty key counts as no key wherever a key is needed.
const std::string* order_key(const Order& o);

// FILLED, COMPLETED, CANCELLED, CANCELED, REJECTED, EXPIRED (exact case). An
// order without a status is live.
bool is_final_status(const std::optional<std::string>& status);

// The text orders are sorted by: transactionTime, else issueTime, else "".
// These are "%Y-%m-%dT%H:%M:%SZ" texts, so byte order is time order.
std::string_view order_time_key(const Order& o);

// Copies every order of `orders` that has a non-empty key into `table`,
// replacing the stored version of its key. Nothing is ever removed here:
// orders that left the state's list (after a refresh or a switch back) stay.
void sync_session_orders(SessionOrders& table, std::span<const Order> orders);

// Every order of `table`, newest first by order_time_key (descending bytes);
// equal keys keep the table's order. The pointers live as long as the table
// is not changed.
std::vector<const Order*> sorted_order_refs(const SessionOrders& table);
// The same listing as copies, for callers that keep rows past a change.
std::vector<Order> sorted_orders(const SessionOrders& table);

// Realised P&L of each closing order, FIFO against the open fills of its
// instrument: every final order whose first leg is OPENING and that has an
// average price and a non-zero filled quantity adds an open fill (oldest
// first); every final CLOSING order with an average price, a filled quantity
// and a key then consumes open fills of its instrument from the oldest, and
// gets the P&L of the part it matched. The result is aligned with `rows`
// (nothing for rows that close nothing). Rows are expected newest first, as
// sorted_order_refs lists them (any other order costs a sort), with distinct
// keys, as a SessionOrders table has them.
std::vector<std::optional<double>> realised_pnl(std::span<const Order* const> rows);

// The orders table of one frame: sorted_order_refs and realised_pnl of it,
// computed in one visit of each order.
struct OrderRows {
  std::vector<const Order*> rows;          // newest first
  std::vector<std::optional<double>> pnl;  // aligned with rows
};
OrderRows order_rows(const SessionOrders& table);

// (from, to) in epoch milliseconds for the order history of the current
// trading day: from is 00:00 in America/New_York on today's New York date,
// to is now. A midnight that occurs twice gives its earlier instant; one that
// does not exist (or a zone that cannot be loaded) gives to - 18 h.
std::pair<std::int64_t, std::int64_t> today_order_range_ms();
// The same for a given instant and zone (the zone may be null).
std::pair<std::int64_t, std::int64_t> today_order_range_ms(
    std::chrono::system_clock::time_point now, const date::time_zone* zone);

}  // namespace quillterm
