// The orders seen since the connect, and what the screen and the keys derive
// from them: the newest-first listing, the realised P&L of closing orders,
// and today's bounds for an order-history request.
//
//   SessionOrders table;
//   sync_session_orders(table, state.orders);       // latest version per key
//   const OrderRows& shown = table.rows();           // newest first + P&L, kept
//   auto rows = sorted_order_refs(table);            // the listing alone, no copies
//   auto pnl = realised_pnl(rows);                   // P&L of each closing row
//   auto [from, to] = today_order_range_ms();        // New York midnight .. now
//
// The screen asks for the listing on every frame; the table keeps it and sorts
// again only after it changed, so a frame with a day of orders costs no more
// than one with a few.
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

#include "state.hpp"
#include "types.hpp"

namespace date {
class time_zone;
}

namespace quillterm {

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

// The orders table of one frame: the newest-first listing and the realised
// P&L of each row.
struct OrderRows {
  std::vector<const Order*> rows;          // newest first
  std::vector<std::optional<double>> pnl;  // aligned with rows
};

// Order key -> the latest version of that order, ordered by key so that the
// listing of orders with equal times is the same on every frame. Every change
// takes a new revision, and the listing is kept until the next change.
class SessionOrders {
 public:
  using Map = std::map<std::string, Order>;
  using const_iterator = Map::const_iterator;

  SessionOrders() = default;
  // A copy or a move starts without a listing: the kept one points into the
  // table it was made for.
  SessionOrders(const SessionOrders& o) : orders_(o.orders_) {}
  SessionOrders(SessionOrders&& o) noexcept : orders_(std::move(o.orders_)) { o.changed(); }
  SessionOrders& operator=(const SessionOrders& o);
  SessionOrders& operator=(SessionOrders&& o) noexcept;

  std::size_t size() const { return orders_.size(); }
  bool empty() const { return orders_.empty(); }
  const_iterator begin() const { return orders_.begin(); }
  const_iterator end() const { return orders_.end(); }
  const_iterator find(const std::string& key) const { return orders_.find(key); }
  std::size_t count(const std::string& key) const { return orders_.count(key); }
  const Order& at(const std::string& key) const { return orders_.at(key); }

  void clear();
  // The order under `key`, created empty when missing; counts as a change.
  Order& operator[](const std::string& key);
  // Stores `o` under `key` unless an equal order is there; true when stored.
  bool put(const std::string& key, const Order& o);

  // Different for every content the table has had (and from any other table's).
  std::uint64_t revision() const { return revision_; }

  // The listing and P&L of order_rows(), computed on the first call after a
  // change and kept until the next one. Valid until the table changes.
  const OrderRows& rows() const;

 private:
  void changed();

  Map orders_;
  std::uint64_t revision_ = fresh_revision();
  mutable std::uint64_t rows_revision_ = 0;  // revision that rows_ was made for; 0: none
  mutable OrderRows rows_;
};

// Copies every order of `orders` that has a non-empty key into `table`,
// replacing the stored version of its key (an equal order stored already is
// left as it is). Nothing is ever removed here: orders that left the state's
// list (after a refresh or a switch back) stay.
void sync_session_orders(SessionOrders& table, std::span<const Order> orders);

// Every order of `table`, newest first by order_time_key (descending bytes);
// equal keys keep the table's order. The pointers live as long as the table
// is not changed. A copy of the kept listing.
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

// sorted_order_refs and realised_pnl of it, computed afresh in one visit of
// each order (SessionOrders::rows keeps the result).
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
