#include "fill_matching.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillterm {

namespace {

bool first_leg_is(const Order& o, std::string_view effect) {
  return o.legs && !o.legs->empty() && o.legs->front().positionEffect &&
         *o.legs->front().positionEffect == effect;
}

}  // namespace

namespace session_detail {

FillFacts facts_of(const Order& o, const std::string** instrument) {
  FillFacts f;
  *instrument = nullptr;
  if (!is_final_status(o.status) || !o.averagePrice) return f;
  if (!o.instrument || o.instrument->empty()) return f;
  if (first_leg_is(o, "OPENING")) {
    if (!o.filledQuantity || *o.filledQuantity == 0.0) return f;
    f.kind = FillFacts::Open;
  } else if (first_leg_is(o, "CLOSING")) {
    if (!(std::fabs(o.filledQuantity.value_or(0.0)) > 0.0)) return f;
    const std::string* key = order_key(o);
    if (key == nullptr || key->empty()) return f;
    f.kind = FillFacts::Close;
  } else {
    return f;
  }
  f.buy = o.side && *o.side == "BUY";
  *instrument = &*o.instrument;
  f.average = *o.averagePrice;
  f.quantity = std::fabs(*o.filledQuantity);
  return f;
}

double close_against(OpenFills& list, const FillFacts& close) {
  double remaining = close.quantity;
  double total = 0.0;
  while (remaining > 0.0 && !list.empty()) {
    OpenFill& fill = list.fills[list.head];
    const double take = std::min(remaining, fill.quantity);
    total += close.buy ? (fill.price - close.average) * take : (close.average - fill.price) * take;
    fill.quantity -= take;
    remaining -= take;
    if (fill.quantity < 0.0001) ++list.head;
  }
  return total;
}

}  // namespace session_detail

namespace {

using session_detail::facts_of;
using session_detail::FillFacts;
using session_detail::pack_head;
using session_detail::SideFills;

// An order's time key with its first 24 bytes held as three big-endian words,
// so that sorting thousands of orders compares integers in one contiguous
// array instead of chasing each order's text. Longer keys that tie on those
// bytes fall back to the whole text.
struct TimeKey {
  static constexpr std::size_t kHead = 24;
  std::uint64_t head[3] = {0, 0, 0};
  std::string_view text;

  explicit TimeKey(std::string_view s) : text(s) { pack_head(s, head); }

  // Byte order of the texts: negative, zero or positive.
  friend int compare(const TimeKey& a, const TimeKey& b) {
    for (int i = 0; i < 3; ++i)
      if (a.head[i] != b.head[i]) return a.head[i] < b.head[i] ? -1 : 1;
    if (a.text.size() <= kHead && b.text.size() <= kHead)
      return a.text.size() == b.text.size() ? 0 : (a.text.size() < b.text.size() ? -1 : 1);
    return a.text.compare(b.text);
  }
  friend bool operator<(const TimeKey& a, const TimeKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const TimeKey& a, const TimeKey& b) { return compare(a, b) == 0; }
};

// Time keys of a list of orders, and orders of that list as indices into it.
// Sorting moves four-byte indices and compares keys held side by side.
using Keys = std::vector<TimeKey>;
using Indices = std::vector<std::uint32_t>;

// Newest first, equal keys in their given (index) order: the order of a
// stable descending sort, reached with an in-place sort and the index as the
// tie-break.
Indices newest_first(const Keys& keys) {
  Indices idx(keys.size());
  for (std::uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = compare(keys[a], keys[b]);
    return c != 0 ? c > 0 : a < b;
  });
  return idx;
}

// A newest-first order turned oldest first with equal keys still in their
// given order, which is what a stable ascending sort gives: the reverse, with
// every run of equal keys turned back. Saves a second sort.
Indices oldest_first_from(const Indices& newest, const Keys& keys) {
  Indices idx(newest.rbegin(), newest.rend());
  for (std::size_t begin = 0; begin < idx.size();) {
    std::size_t end = begin + 1;
    while (end < idx.size() && keys[idx[end]] == keys[idx[begin]]) ++end;
    std::reverse(idx.begin() + static_cast<std::ptrdiff_t>(begin),
                 idx.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return idx;
}

// Small numbers for instrument names, so that the matching indexes arrays
// instead of hashing names for every order of every frame: open addressing
// over a power-of-two table, FNV-1a (names are a few bytes long).
class InstrumentIds {
 public:
  std::uint32_t id(std::string_view name) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = hash(name) & (slots_.size() - 1);
    while (slots_[i].used) {
      if (slots_[i].name == name) return slots_[i].id;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = {name, static_cast<std::uint32_t>(count_), true};
    return static_cast<std::uint32_t>(count_++);
  }
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::string_view name;
    std::uint32_t id = 0;
    bool used = false;
  };
  static std::size_t hash(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (!s.used) continue;
      std::size_t i = hash(s.name) & (slots_.size() - 1);
      while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// The fill facts with the instrument as a small number from `ids`.
struct Fill {
  FillFacts facts;
  std::uint32_t instrument = 0;
};

Fill fill_of(const Order& o, InstrumentIds& ids) {
  Fill f;
  const std::string* instrument = nullptr;
  f.facts = facts_of(o, &instrument);
  if (instrument != nullptr) f.instrument = ids.id(*instrument);
  return f;
}

// FIFO matching over `fills` taken in the order of `oldest_first` (indices
// into `fills`), in one walk: an open fill joins its instrument's fills of its
// side, a close takes from the other side's fills met so far. Writes pnl[i]
// for closes.
void match_fills(const std::vector<Fill>& fills, std::size_t instruments,
                 const Indices& oldest_first, std::vector<std::optional<double>>& pnl) {
  std::vector<SideFills> open(instruments);
  for (std::uint32_t i : oldest_first) {
    const Fill& f = fills[i];
    if (f.facts.kind == FillFacts::Open)
      open[f.instrument].open(f.facts);
    else if (f.facts.kind == FillFacts::Close)
      pnl[i] = open[f.instrument].close(f.facts);
  }
}

}  // namespace

std::vector<std::optional<double>> realised_pnl(std::span<const Order* const> rows) {
  Keys keys;
  std::vector<Fill> fills;
  InstrumentIds ids;
  keys.reserve(rows.size());
  fills.reserve(rows.size());
  for (const Order* o : rows) {
    keys.emplace_back(order_time_key(*o));
    fills.push_back(fill_of(*o, ids));
  }
  bool already_newest_first = true;
  for (std::size_t i = 1; i < keys.size() && already_newest_first; ++i)
    already_newest_first = !(keys[i - 1] < keys[i]);
  Indices oldest;
  if (already_newest_first) {
    Indices given(rows.size());
    for (std::uint32_t i = 0; i < given.size(); ++i) given[i] = i;
    oldest = oldest_first_from(given, keys);
  } else {
    Indices newest = newest_first(keys);
    oldest = oldest_first_from(newest, keys);
  }
  std::vector<std::optional<double>> pnl(rows.size());
  match_fills(fills, ids.size(), oldest, pnl);
  return pnl;
}

}  // namespace quillterm
