// The realised P&L of closing orders: each instrument's closes matched FIFO
// against its open fills. realised_pnl (declared with the table, in
// session_orders.hpp) runs it over a listing on its own; the table keeps each
// instrument's fills and matches them again through match_instrument.
//
//   const std::string* name = nullptr;
//   FillFacts f = facts_of(order, &name);            // None, Open or Close
//   OpenFills open;                                   // an instrument's open fills
//   open.fills.push_back({f.average, f.quantity});
//   double pnl = close_against(open, close_facts);    // consumes from the oldest
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "session_orders.hpp"
#include "types.hpp"

namespace quillterm::session_detail {

// The fill facts of an order, and the instrument they belong to (null for
// kind None): final orders with an average price whose first leg opens, with
// a non-zero fill, or closes, with a fill above zero and a key; both need an
// instrument that is not empty.
FillFacts facts_of(const Order& o, const std::string** instrument);

struct OpenFill {
  double price;
  double quantity;
};

// An instrument's open fills, oldest first; consumed from `head`.
struct OpenFills {
  std::vector<OpenFill> fills;
  std::size_t head = 0;
  bool empty() const { return head >= fills.size(); }
};

// What a close matches, FIFO: takes its quantity from the oldest open fills
// of its instrument and gives the P&L of the part it matched (0 once they are
// used up).
double close_against(OpenFills& list, const FillFacts& close);

// One instrument's fills matched again, oldest first: each entry holds its
// facts in `fill` and gets its P&L in `pnl`, which only closes get, and only
// when the instrument has an open fill at all.
template <class Entry>
void match_instrument(const std::vector<Entry*>& fills) {
  OpenFills open;
  for (Entry* e : fills) {
    e->pnl.reset();
    if (e->fill.kind == FillFacts::Open) open.fills.push_back({e->fill.average, e->fill.quantity});
  }
  if (open.fills.empty()) return;  // the instrument has no open fill: no close gets a P&L
  for (Entry* e : fills)
    if (e->fill.kind == FillFacts::Close) e->pnl = close_against(open, e->fill);
}

}  // namespace quillterm::session_detail
