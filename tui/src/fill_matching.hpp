// The realised P&L of closing orders: each instrument's closes matched FIFO
// against its open fills. realised_pnl (declared with the table, in
// session_orders.hpp) runs it over a listing on its own; the table keeps each
// instrument's fills and matches them again through match_instrument.
//
//   const std::string* name = nullptr;
//   FillFacts f = facts_of(order, &name);            // None, Open or Close
//   SideFills open;                                   // an instrument's open fills
//   open.open(opening_facts);                         // walked oldest first
//   std::optional<double> pnl = open.close(closing_facts);  // the other side's, oldest first
#pragma once

#include <cstddef>
#include <optional>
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

// An instrument's open fills of one side, oldest first; consumed from `head`.
struct OpenFills {
  std::vector<OpenFill> fills;
  std::size_t head = 0;
  bool empty() const { return head >= fills.size(); }
};

// What a close matches, FIFO: takes its quantity from the oldest open fills
// of `list` and gives the P&L of the part it matched (0 once they are used up).
double close_against(OpenFills& list, const FillFacts& close);

// One instrument's open fills by side, as a walk oldest first has met them. A
// close only takes fills of the other side (a closing SELL ends a long
// position, which opening BUYs made) that came before it: a fill that opened
// later, or on the same side, has nothing to do with what it closed.
struct SideFills {
  OpenFills buys;
  OpenFills sells;

  void open(const FillFacts& f) { (f.buy ? buys : sells).fills.push_back({f.average, f.quantity}); }
  // The close's P&L; nothing when no fill of the other side came before it.
  std::optional<double> close(const FillFacts& f) {
    OpenFills& list = f.buy ? sells : buys;
    if (list.fills.empty()) return std::nullopt;
    return close_against(list, f);
  }
};

// One instrument's fills matched again, oldest first: each entry holds its
// facts in `fill` and gets its P&L in `pnl`, which only closes get, and only
// when a fill of the other side opened before them.
template <class Entry>
void match_instrument(const std::vector<Entry*>& fills) {
  SideFills open;
  for (Entry* e : fills) {
    e->pnl.reset();
    if (e->fill.kind == FillFacts::Open)
      open.open(e->fill);
    else if (e->fill.kind == FillFacts::Close)
      e->pnl = open.close(e->fill);
  }
}

}  // namespace quillterm::session_detail
