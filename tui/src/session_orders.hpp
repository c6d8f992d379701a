// The orders seen since the connect, and what the screen and the keys derive
// from them: the newest-first listing, the realised P&L of closing orders,
// and today's bounds for an order-history request.
//
//   SessionOrders table;
//   sync_session_orders(table, state.orders);       // latest version per key
//   const auto& shown = table.rows();                // newest first + P&L, kept
//   shown[0].instrument; shown.pnl(0);               // a row and its P&L
//   auto row = table.row_of("chain-7");              // where an order is listed
//   auto pnl = realised_pnl(sorted_order_refs(table)); // the P&L pass on its own
//   auto [from, to] = today_order_range_ms();        // New York midnight .. now
//
// The screen asks for the listing on every frame; the table keeps it and
// works each change into it, so a frame with a day of orders costs no more
// than one with a few, and neither does a turn in which one of them changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state.hpp"
#include "trading_day.hpp"  // today_order_range_ms, which callers reach through here
#include "types.hpp"

namespace quillterm {

// FILLED, COMPLETED, CANCELLED, CANCELED, REJECTED, EXPIRED (exact case). An
// order without a status is live.
bool is_final_status(const std::optional<std::string>& status);

// The text orders are sorted by: transactionTime, else issueTime, else "".
// These are "%Y-%m-%dT%H:%M:%SZ" texts, so byte order is time order.
std::string_view order_time_key(const Order& o);

namespace session_detail {

// An order's time text as the listing holds it: the first 24 bytes as three
// big-endian words (so that ordering compares integers), the rest apart.
struct SortKey {
  std::uint64_t head[3] = {0, 0, 0};
  std::size_t size = 0;
  std::string tail;  // the bytes after the first 24, mostly none
};
// The first 24 bytes of `s` (zero-padded) as three big-endian words, so that
// comparing the words in order compares those bytes as text.
void pack_head(std::string_view s, std::uint64_t (&head)[3]);

// What the P&L pass needs of an order.
struct FillFacts {
  enum Kind : std::uint8_t { None, Open, Close };
  Kind kind = None;
  bool buy = false;
  double average = 0;
  double quantity = 0;  // absolute
  friend bool operator==(const FillFacts&, const FillFacts&) = default;
};

}  // namespace session_detail

// Order key -> the latest version of that order, with the newest-first
// listing and the realised P&L of each row kept beside it. A change moves the
// changed orders within the listing and matches the fills again only for the
// instruments whose fills changed, so that a turn in which one order of a day
// changed costs about as much as one in which nothing did. Every change takes
// a new revision.
class SessionOrders {
  using SortKey = session_detail::SortKey;
  using FillFacts = session_detail::FillFacts;
  struct Entry {
    Order order;
    const std::string* key = nullptr;  // the table's key of this entry
    // As the derived parts hold it since the last settle:
    SortKey listed;                // where it stands in the listing
    FillFacts fill;                // kind None: in no instrument's fills
    std::uint32_t instrument = 0;  // whose fills it is in
    std::optional<double> pnl;
    bool in_listing = false;
    bool pending = false;  // in pending_
  };
  using Map = std::unordered_map<std::string, Entry>;

 public:
  // Walks the table in no particular order, as (key, order) pairs.
  class const_iterator {
   public:
    using value_type = std::pair<const std::string&, const Order&>;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    value_type operator*() const;
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    friend class SessionOrders;
    explicit const_iterator(Map::const_iterator it) : it_(it) {}
    Map::const_iterator it_;
  };

  // The listing: every order of the table, newest first by order_time_key
  // (descending bytes), orders of equal times by ascending key; each row
  // with its realised P&L (see realised_pnl). Valid until the table changes.
  class Rows {
   public:
    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const Order& operator[](std::size_t i) const;
    const std::string& key(std::size_t i) const;
    const std::optional<double>& pnl(std::size_t i) const;

   private:
    friend class SessionOrders;
    std::vector<Entry*> list_;
  };

  SessionOrders();
  ~SessionOrders();
  SessionOrders(const SessionOrders& o);
  SessionOrders(SessionOrders&& o) noexcept;
  SessionOrders& operator=(const SessionOrders& o);
  SessionOrders& operator=(SessionOrders&& o) noexcept;

  std::size_t size() const { return orders_.size(); }
  bool empty() const { return orders_.empty(); }
  const_iterator begin() const { return const_iterator(orders_.begin()); }
  const_iterator end() const { return const_iterator(orders_.end()); }
  std::size_t count(const std::string& key) const { return orders_.count(key); }
  const Order& at(const std::string& key) const;

  void clear();
  // The order under `key`, created empty when missing; counts as a change.
  Order& operator[](const std::string& key);
  // Stores `o` under `key` unless an equal order is there; true when stored.
  bool put(const std::string& key, const Order& o);

  // Different for every content the table has had (and from any other table's).
  std::uint64_t revision() const { return revision_; }

  // The listing with the changes since the last call worked in.
  const Rows& rows() const;
  // The row of the order under `key` in rows(); none when no order has it.
  std::optional<std::size_t> row_of(const std::string& key) const;

 private:
  void changed() { revision_ = fresh_revision(); }
  Entry& touch(Map::iterator it);
  void settle() const;
  void rebuild() const;
  void rematch(std::uint32_t instrument) const;
  std::uint32_t instrument_id(const std::string& name) const;

  Map orders_;
  std::uint64_t revision_ = fresh_revision();
  // Everything below is derived from orders_ and redone by settle().
  mutable Rows rows_;
  mutable std::vector<Entry*> pending_;  // changed since the last settle
  mutable bool rebuild_ = false;         // redo everything at the next settle
  // Per instrument (by instrument_id), its orders that open or close a
  // position, oldest first: what its P&L is matched over.
  mutable std::vector<std::vector<Entry*>> fills_;
  mutable std::unordered_map<std::string, std::uint32_t> instrument_ids_;
};

// Copies every order of `orders` that has a non-empty key into `table`,
// replacing the stored version of its key (an equal order stored already is
// left as it is). Nothing is ever removed here: orders that left the state's
// list (after a refresh, say) stay.
void sync_session_orders(SessionOrders& table, std::span<const Order> orders);

// Every order of `table` as SessionOrders::rows() lists them, as pointers
// that live as long as the table is not changed.
std::vector<const Order*> sorted_order_refs(const SessionOrders& table);
// The same listing as copies, for callers that keep rows past a change.
std::vector<Order> sorted_orders(const SessionOrders& table);

// Realised P&L of each closing order, FIFO against the open fills of its
// instrument, walked oldest first: every final order whose first leg is
// OPENING and that has an average price and a non-zero filled quantity adds an
// open fill of its side; every final CLOSING order with an average price, a
// filled quantity and a key consumes, from the oldest, the open fills of the
// other side that came before it (a closing SELL takes opening BUYs, a closing
// BUY opening SELLs), and gets the P&L of the part it matched; when no such
// fill came before it, it gets none. The result is aligned with `rows`
// (nothing for rows that close nothing). Rows are expected newest first, as
// sorted_order_refs lists them (any other order costs a sort), with distinct
// keys, as a SessionOrders table has them.
std::vector<std::optional<double>> realised_pnl(std::span<const Order* const> rows);

}  // namespace quillterm
