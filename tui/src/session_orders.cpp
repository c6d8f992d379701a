#include "session_orders.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>

namespace quillterm {

const std::string* order_key(const Order& o) {
  if (o.orderChainId) return &*o.orderChainId;
  if (o.orderId) return &*o.orderId;
  return nullptr;
}

bool is_final_status(const std::optional<std::string>& status) {
  if (!status) return false;
  // Checked for every order on every frame: compare by length first.
  const std::string_view s = *status;
  switch (s.size()) {
    case 6:
      return s == "FILLED";
    case 7:
      return s == "EXPIRED";
    case 8:
      return s == "CANCELED" || s == "REJECTED";
    case 9:
      return s == "COMPLETED" || s == "CANCELLED";
    default:
      return false;
  }
}

std::string_view order_time_key(const Order& o) {
  if (o.transactionTime) return *o.transactionTime;
  if (o.issueTime) return *o.issueTime;
  return {};
}

SessionOrders& SessionOrders::operator=(const SessionOrders& o) {
  if (this != &o) {
    orders_ = o.orders_;
    changed();
  }
  return *this;
}

SessionOrders& SessionOrders::operator=(SessionOrders&& o) noexcept {
  if (this != &o) {
    orders_ = std::move(o.orders_);
    changed();
    o.changed();
  }
  return *this;
}

void SessionOrders::changed() {
  revision_ = fresh_revision();
  // The kept listing may point at orders that are gone; let it go at once
  // rather than at the next rows().
  rows_revision_ = 0;
  rows_ = {};
}

void SessionOrders::clear() {
  orders_.clear();
  changed();
}

Order& SessionOrders::operator[](const std::string& key) {
  changed();
  return orders_[key];
}

bool SessionOrders::put(const std::string& key, const Order& o) {
  auto it = orders_.find(key);
  if (it != orders_.end()) {
    if (it->second == o) return false;
    it->second = o;
  } else {
    orders_.emplace(key, o);
  }
  changed();
  return true;
}

const OrderRows& SessionOrders::rows() const {
  if (rows_revision_ != revision_) {
    rows_ = order_rows(*this);
    rows_revision_ = revision_;
  }
  return rows_;
}

void sync_session_orders(SessionOrders& table, std::span<const Order> orders) {
  for (const Order& o : orders) {
    const std::string* key = order_key(o);
    if (key == nullptr || key->empty()) continue;
    table.put(*key, o);
  }
}

namespace {

// An order's time key with its first 24 bytes held as three big-endian words,
// so that sorting thousands of orders compares integers in one contiguous
// array instead of chasing each order's text. Longer keys that tie on those
// bytes fall back to the whole text.
struct TimeKey {
  static constexpr std::size_t kHead = 24;
  std::uint64_t head[3] = {0, 0, 0};
  std::string_view text;

  explicit TimeKey(std::string_view s) : text(s) {
    unsigned char bytes[kHead] = {};
    if (!s.empty()) std::memcpy(bytes, s.data(), std::min(s.size(), kHead));
    for (int i = 0; i < 3; ++i) {
      std::uint64_t w;
      std::memcpy(&w, bytes + i * 8, 8);
      if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
      head[i] = w;
    }
  }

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

bool first_leg_is(const Order& o, std::string_view effect) {
  return o.legs && !o.legs->empty() && o.legs->front().positionEffect &&
         *o.legs->front().positionEffect == effect;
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

// What the P&L pass needs of one order, read once.
struct Fill {
  enum Kind : std::uint8_t { None, Open, Close };
  Kind kind = None;
  bool buy = false;
  std::uint32_t instrument = 0;  // from InstrumentIds
  double average = 0;
  double quantity = 0;  // absolute
};

Fill fill_of(const Order& o, InstrumentIds& ids) {
  Fill f;
  if (!is_final_status(o.status) || !o.averagePrice) return f;
  if (first_leg_is(o, "OPENING")) {
    if (!o.filledQuantity || *o.filledQuantity == 0.0) return f;
    if (!o.instrument || o.instrument->empty()) return f;
    f.kind = Fill::Open;
  } else if (first_leg_is(o, "CLOSING")) {
    if (!(std::fabs(o.filledQuantity.value_or(0.0)) > 0.0)) return f;
    const std::string* key = order_key(o);
    if (key == nullptr || key->empty()) return f;
    // Open fills need an instrument that is not empty, so a close without one
    // never matches.
    if (!o.instrument || o.instrument->empty()) return f;
    f.kind = Fill::Close;
    f.buy = o.side && *o.side == "BUY";
  } else {
    return f;
  }
  f.instrument = ids.id(*o.instrument);
  f.average = *o.averagePrice;
  f.quantity = std::fabs(*o.filledQuantity);
  return f;
}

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

// FIFO matching over `fills` taken in the order of `oldest_first` (indices
// into `fills`): first every open fill goes to its instrument's list, then
// each close consumes from the front of its list. Writes pnl[i] for closes.
void match_fills(const std::vector<Fill>& fills, std::size_t instruments,
                 const Indices& oldest_first, std::vector<std::optional<double>>& pnl) {
  std::vector<OpenFills> open(instruments);
  bool any = false;
  for (std::uint32_t i : oldest_first) {
    const Fill& f = fills[i];
    if (f.kind != Fill::Open) continue;
    open[f.instrument].fills.push_back({f.average, f.quantity});
    any = true;
  }
  if (!any) return;
  for (std::uint32_t i : oldest_first) {
    const Fill& f = fills[i];
    if (f.kind != Fill::Close) continue;
    OpenFills& list = open[f.instrument];
    if (list.fills.empty()) continue;  // the instrument never had an open fill
    // An instrument whose open fills are used up still gets a P&L (0).
    double remaining = f.quantity;
    double total = 0.0;
    while (remaining > 0.0 && !list.empty()) {
      OpenFill& fill = list.fills[list.head];
      const double take = std::min(remaining, fill.quantity);
      total += f.buy ? (fill.price - f.average) * take : (f.average - fill.price) * take;
      fill.quantity -= take;
      remaining -= take;
      if (fill.quantity < 0.0001) ++list.head;
    }
    pnl[i] = total;
  }
}

}  // namespace

std::vector<const Order*> sorted_order_refs(const SessionOrders& table) {
  return table.rows().rows;
}

std::vector<Order> sorted_orders(const SessionOrders& table) {
  std::vector<Order> out;
  auto rows = sorted_order_refs(table);
  out.reserve(rows.size());
  for (const Order* o : rows) out.push_back(*o);
  return out;
}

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

OrderRows order_rows(const SessionOrders& table) {
  // One visit per order: its time key and its fill facts are read together,
  // so the table's orders pass through the cache once per frame.
  std::vector<const Order*> by_key;
  Keys keys;
  std::vector<Fill> fills;
  InstrumentIds ids;
  by_key.reserve(table.size());
  keys.reserve(table.size());
  fills.reserve(table.size());
  for (const auto& [key, order] : table) {
    keys.emplace_back(order_time_key(order));
    fills.push_back(fill_of(order, ids));
    by_key.push_back(&order);
  }
  const Indices newest = newest_first(keys);
  std::vector<std::optional<double>> pnl_by_key(by_key.size());
  match_fills(fills, ids.size(), oldest_first_from(newest, keys), pnl_by_key);

  OrderRows out;
  out.rows.reserve(newest.size());
  out.pnl.reserve(newest.size());
  for (std::uint32_t i : newest) {
    out.rows.push_back(by_key[i]);
    out.pnl.push_back(pnl_by_key[i]);
  }
  return out;
}

namespace {
constexpr std::int64_t kEighteenHoursMs = 18LL * 60 * 60 * 1000;
}

std::pair<std::int64_t, std::int64_t> today_order_range_ms(
    std::chrono::system_clock::time_point now, const date::time_zone* zone) {
  using namespace std::chrono;
  const auto now_ms = time_point_cast<milliseconds>(now);
  const std::int64_t to = now_ms.time_since_epoch().count();
  const std::int64_t fallback = to - kEighteenHoursMs;
  if (zone == nullptr) return {fallback, to};

  try {
    const auto local_now = zone->to_local(now_ms);
    const auto midnight =
        date::local_seconds{date::floor<date::days>(local_now).time_since_epoch()};
    const date::local_info info = zone->get_info(midnight);
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous: {
        // For an ambiguous time `first` is the earlier offset's period.
        const auto utc = midnight.time_since_epoch() - info.first.offset;
        return {duration_cast<milliseconds>(utc).count(), to};
      }
      case date::local_info::nonexistent:
        break;
    }
  } catch (const std::exception&) {
    // A broken zone file: fall back like a midnight that does not exist.
  }
  return {fallback, to};
}

std::pair<std::int64_t, std::int64_t> today_order_range_ms() {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone("America/New_York");
  } catch (const std::exception&) {
    // No tzdata installed: the 18-hour window still covers the trading day.
  }
  return today_order_range_ms(std::chrono::system_clock::now(), zone);
}

}  // namespace quillterm
