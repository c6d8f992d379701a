#include "session_orders.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fill_matching.hpp"

namespace quillterm {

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

namespace session_detail {

void pack_head(std::string_view s, std::uint64_t (&head)[3]) {
  unsigned char bytes[24] = {};
  if (!s.empty()) std::memcpy(bytes, s.data(), std::min<std::size_t>(s.size(), 24));
  for (int i = 0; i < 3; ++i) {
    std::uint64_t w;
    std::memcpy(&w, bytes + i * 8, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    head[i] = w;
  }
}

}  // namespace session_detail

namespace {

using session_detail::facts_of;
using session_detail::FillFacts;
using session_detail::pack_head;
using session_detail::SortKey;

constexpr std::size_t kHead = 24;

SortKey sort_key(std::string_view s) {
  SortKey k;
  pack_head(s, k.head);
  k.size = s.size();
  if (s.size() > kHead) k.tail.assign(s.substr(kHead));
  return k;
}

// Byte order of the texts two keys were made from: negative, zero or positive.
int compare(const SortKey& a, const SortKey& b) {
  for (int i = 0; i < 3; ++i)
    if (a.head[i] != b.head[i]) return a.head[i] < b.head[i] ? -1 : 1;
  // Equal first 24 bytes (zero-padded): a text of at most 24 bytes is then a
  // prefix of the other.
  if (a.size <= kHead || b.size <= kHead) return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
  const int c = a.tail.compare(b.tail);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// --- the table ----------------------------------------------------------------

namespace {

// The listing's order: newer first, equal times by ascending key.
template <class E>
bool lists_before(const E* a, const E* b) {
  const int c = compare(a->listed, b->listed);
  if (c != 0) return c > 0;
  return *a->key < *b->key;
}

// An instrument's fills: older first, equal times by ascending key (the
// listing's order of equal times).
template <class E>
bool older(const E* a, const E* b) {
  const int c = compare(a->listed, b->listed);
  if (c != 0) return c < 0;
  return *a->key < *b->key;
}

// Where `e` stands in `list`, which is ordered by `before` over the keys its
// entries are listed under, `e` among them.
template <class E, class Before>
std::size_t position_of(const std::vector<E*>& list, const E* e, Before before) {
  auto it = std::lower_bound(list.begin(), list.end(), e, before);
  if (it == list.end() || *it != e) it = std::find(list.begin(), list.end(), e);
  return static_cast<std::size_t>(it - list.begin());
}

template <class E, class Before>
void insert_sorted(std::vector<E*>& list, E* e, Before before) {
  list.insert(std::lower_bound(list.begin(), list.end(), e, before), e);
}

}  // namespace

SessionOrders::SessionOrders() = default;
SessionOrders::~SessionOrders() = default;

SessionOrders::SessionOrders(const SessionOrders& o) {
  orders_.reserve(o.orders_.size());
  for (const auto& [key, e] : o.orders_) {
    auto [it, inserted] = orders_.try_emplace(key);
    it->second.order = e.order;
    it->second.key = &it->first;
  }
  // The derived parts of `o` point into `o`.
  rebuild_ = !orders_.empty();
}

// Moving a map keeps its elements where they are, so what points at them
// stays valid.
SessionOrders::SessionOrders(SessionOrders&& o) noexcept
    : orders_(std::move(o.orders_)),
      rows_(std::move(o.rows_)),
      pending_(std::move(o.pending_)),
      rebuild_(o.rebuild_),
      fills_(std::move(o.fills_)),
      instrument_ids_(std::move(o.instrument_ids_)) {
  o.clear();
}

SessionOrders& SessionOrders::operator=(const SessionOrders& o) {
  if (this != &o) *this = SessionOrders(o);
  return *this;
}

SessionOrders& SessionOrders::operator=(SessionOrders&& o) noexcept {
  if (this != &o) {
    orders_ = std::move(o.orders_);
    rows_ = std::move(o.rows_);
    pending_ = std::move(o.pending_);
    rebuild_ = o.rebuild_;
    fills_ = std::move(o.fills_);
    instrument_ids_ = std::move(o.instrument_ids_);
    changed();
    o.clear();
  }
  return *this;
}

SessionOrders::const_iterator::value_type SessionOrders::const_iterator::operator*() const {
  return {it_->first, it_->second.order};
}

const Order& SessionOrders::Rows::operator[](std::size_t i) const {
  return list_[i]->order;
}
const std::string& SessionOrders::Rows::key(std::size_t i) const {
  return *list_[i]->key;
}
const std::optional<double>& SessionOrders::Rows::pnl(std::size_t i) const {
  return list_[i]->pnl;
}

const Order& SessionOrders::at(const std::string& key) const {
  return orders_.at(key).order;
}

void SessionOrders::clear() {
  orders_.clear();
  rows_.list_.clear();
  pending_.clear();
  rebuild_ = false;
  fills_.clear();
  instrument_ids_.clear();
  changed();
}

SessionOrders::Entry& SessionOrders::touch(Map::iterator it) {
  Entry& e = it->second;
  e.key = &it->first;
  changed();
  if (!rebuild_ && !e.pending) {
    // Past a quarter of the table a fresh sort is cheaper than moving each.
    if (pending_.size() > orders_.size() / 4 + 64) {
      rebuild_ = true;
      pending_.clear();
    } else {
      e.pending = true;
      pending_.push_back(&e);
    }
  }
  return e;
}

Order& SessionOrders::operator[](const std::string& key) {
  return touch(orders_.try_emplace(key).first).order;
}

bool SessionOrders::put(const std::string& key, const Order& o) {
  auto it = orders_.find(key);
  if (it != orders_.end()) {
    if (it->second.order == o) return false;
    it->second.order = o;
  } else {
    it = orders_.try_emplace(key).first;
    it->second.order = o;
  }
  touch(it);
  return true;
}

const SessionOrders::Rows& SessionOrders::rows() const {
  settle();
  return rows_;
}

std::optional<std::size_t> SessionOrders::row_of(const std::string& key) const {
  settle();
  auto it = orders_.find(key);
  if (it == orders_.end()) return std::nullopt;
  return position_of(rows_.list_, &it->second, lists_before<Entry>);
}

std::uint32_t SessionOrders::instrument_id(const std::string& name) const {
  auto [it, inserted] =
      instrument_ids_.try_emplace(name, static_cast<std::uint32_t>(instrument_ids_.size()));
  if (fills_.size() <= it->second) fills_.resize(it->second + 1);
  return it->second;
}

void SessionOrders::settle() const {
  if (rebuild_) {
    rebuild();
    return;
  }
  if (pending_.empty()) return;
  auto& list = rows_.list_;

  // Where the changed orders stand, found before anything moves.
  std::vector<std::size_t> leaving;
  for (Entry* e : pending_) {
    if (e->in_listing && compare(sort_key(order_time_key(e->order)), e->listed) != 0)
      leaving.push_back(position_of(list, e, lists_before<Entry>));
  }

  std::vector<Entry*> arriving;
  std::vector<std::uint32_t> dirty;
  for (Entry* e : pending_) {
    e->pending = false;
    SortKey key = sort_key(order_time_key(e->order));
    const std::string* name = nullptr;
    const FillFacts fill = facts_of(e->order, &name);
    const std::uint32_t instrument = name ? instrument_id(*name) : 0;
    const bool was_filed = e->fill.kind != FillFacts::None;
    const bool filed = fill.kind != FillFacts::None;
    const bool relist = !e->in_listing || compare(key, e->listed) != 0;
    // An instrument's fills are ordered by the listing's keys too.
    const bool refile = relist || was_filed != filed || (filed && instrument != e->instrument);
    if (was_filed && (refile || !(fill == e->fill))) dirty.push_back(e->instrument);
    if (filed && (refile || !(fill == e->fill))) dirty.push_back(instrument);
    if (was_filed && refile) {
      auto& from = fills_[e->instrument];
      from.erase(from.begin() + static_cast<std::ptrdiff_t>(position_of(from, e, older<Entry>)));
    }
    e->listed = std::move(key);
    e->fill = fill;
    e->instrument = instrument;
    // A close keeps its P&L unless its instrument is matched again below.
    if (!filed) e->pnl.reset();
    if (filed && refile) insert_sorted(fills_[instrument], e, older<Entry>);
    if (relist) {
      e->in_listing = true;
      arriving.push_back(e);
    }
  }
  pending_.clear();

  if (!leaving.empty()) {
    std::sort(leaving.begin(), leaving.end());
    std::size_t out = leaving.front();
    for (std::size_t k = 0; k < leaving.size(); ++k) {
      const std::size_t from = leaving[k] + 1;
      const std::size_t to = k + 1 < leaving.size() ? leaving[k + 1] : list.size();
      for (std::size_t i = from; i < to; ++i) list[out++] = list[i];
    }
    list.resize(out);
  }
  if (arriving.size() <= 8) {
    for (Entry* e : arriving) insert_sorted(list, e, lists_before<Entry>);
  } else {
    // Many at once: one pass that merges them in.
    std::sort(arriving.begin(), arriving.end(), lists_before<Entry>);
    std::vector<Entry*> merged;
    merged.reserve(list.size() + arriving.size());
    auto from = list.begin();
    for (Entry* e : arriving) {
      auto at = std::lower_bound(from, list.end(), e, lists_before<Entry>);
      merged.insert(merged.end(), from, at);
      merged.push_back(e);
      from = at;
    }
    merged.insert(merged.end(), from, list.end());
    list.swap(merged);
  }

  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  for (std::uint32_t instrument : dirty) rematch(instrument);
}

void SessionOrders::rebuild() const {
  rebuild_ = false;
  pending_.clear();
  for (auto& f : fills_) f.clear();
  auto& list = rows_.list_;
  list.clear();
  list.reserve(orders_.size());
  // Sorted with each key's first words held beside its entry, so that the
  // sort compares integers side by side rather than chasing every entry.
  struct Item {
    std::uint64_t h0, h1, h2;
    Entry* e;
  };
  std::vector<Item> items;
  items.reserve(orders_.size());
  for (const auto& [key, entry] : orders_) {
    // Only the derived parts of the entry change here, which is what a
    // const table may do.
    Entry& e = const_cast<Entry&>(entry);
    e.key = &key;
    e.pending = false;
    e.in_listing = true;
    e.listed = sort_key(order_time_key(e.order));
    const std::string* name = nullptr;
    e.fill = facts_of(e.order, &name);
    e.instrument = name ? instrument_id(*name) : 0;
    e.pnl.reset();
    items.push_back({e.listed.head[0], e.listed.head[1], e.listed.head[2], &e});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.h0 != b.h0) return a.h0 > b.h0;
    if (a.h1 != b.h1) return a.h1 > b.h1;
    if (a.h2 != b.h2) return a.h2 > b.h2;
    return lists_before(a.e, b.e);
  });
  for (const Item& it : items) list.push_back(it.e);
  // Oldest first is the listing backwards, except that equal times keep
  // ascending keys: each run of them is turned back.
  for (auto e = list.rbegin(); e != list.rend(); ++e)
    if ((*e)->fill.kind != FillFacts::None) fills_[(*e)->instrument].push_back(*e);
  for (std::uint32_t i = 0; i < fills_.size(); ++i) {
    auto& f = fills_[i];
    for (std::size_t begin = 0; begin < f.size();) {
      std::size_t end = begin + 1;
      while (end < f.size() && compare(f[end]->listed, f[begin]->listed) == 0) ++end;
      std::reverse(f.begin() + static_cast<std::ptrdiff_t>(begin),
                   f.begin() + static_cast<std::ptrdiff_t>(end));
      begin = end;
    }
    rematch(i);
  }
}

void SessionOrders::rematch(std::uint32_t instrument) const {
  session_detail::match_instrument(fills_[instrument]);
}

void sync_session_orders(SessionOrders& table, std::span<const Order> orders) {
  for (const Order& o : orders) {
    const std::string* key = order_key(o);
    if (key == nullptr || key->empty()) continue;
    table.put(*key, o);
  }
}

std::vector<const Order*> sorted_order_refs(const SessionOrders& table) {
  const auto& rows = table.rows();
  std::vector<const Order*> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(&rows[i]);
  return out;
}

std::vector<Order> sorted_orders(const SessionOrders& table) {
  std::vector<Order> out;
  auto rows = sorted_order_refs(table);
  out.reserve(rows.size());
  for (const Order* o : rows) out.push_back(*o);
  return out;
}

}  // namespace quillterm
