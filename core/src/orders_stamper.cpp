#include "orders_stamper.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "state.hpp"

namespace quillterm {

namespace {

// Two 64-bit lanes with different multipliers and mixing, fed eight bytes at a time. Not a
// cryptographic hash: the platform is not trying to make two orders look alike; it only
// has to tell a changed order from the same one.
class Digester {
 public:
  void word(std::uint64_t v) {
    a_ = (a_ ^ v) * 0x9E3779B97F4A7C15ull;
    a_ ^= a_ >> 29;
    b_ = std::rotl(b_ + v * 0xC2B2AE3D27D4EB4Full, 31) * 0x165667B19E3779F9ull;
  }
  void bytes(std::string_view s) {
    word(s.size());
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      word(w);
    }
  }
  // Each optional field leaves a mark of whether it is there, so that fields cannot shift
  // into one another's place.
  template <class T>
  void field(const std::optional<T>& v) {
    word(v.has_value() ? 0x5bd1e995u : 0x1b873593u);
    if (v) value(*v);
  }
  void value(const std::string& s) { bytes(s); }
  void value(std::int64_t v) { word(static_cast<std::uint64_t>(v)); }
  void value(bool v) { word(v ? 1 : 2); }
  void value(double v) { word(std::bit_cast<std::uint64_t>(v)); }
  void value(const std::vector<OrderLeg>& legs) {
    word(legs.size());
    for (const OrderLeg& l : legs) {
      field(l.instrument);
      field(l.positionEffect);
      field(l.price);
      field(l.legRatio);
      field(l.quantity);
      field(l.filledQuantity);
      field(l.remainingQuantity);
      field(l.averagePrice);
    }
  }
  void value(const JsonValue& v) { json(v.get()); }
  void json(const nlohmann::json& j) {
    using T = nlohmann::json::value_t;
    word(static_cast<std::uint64_t>(j.type()) + 0x100);
    switch (j.type()) {
      case T::object:
        word(j.size());
        for (const auto& [k, v] : j.items()) {
          bytes(k);
          json(v);
        }
        break;
      case T::array:
        word(j.size());
        for (const auto& v : j) json(v);
        break;
      case T::string:
        bytes(j.get_ref<const std::string&>());
        break;
      case T::boolean:
        value(j.get<bool>());
        break;
      case T::number_integer:
        value(j.get<std::int64_t>());
        break;
      case T::number_unsigned:
        word(j.get<std::uint64_t>());
        break;
      case T::number_float:
        value(j.get<double>());
        break;
      case T::binary:
        word(std::hash<nlohmann::json>{}(j));
        break;
      case T::null:
      case T::discarded:
        break;
    }
  }
  OrderDigest done() const { return {a_ ^ (a_ >> 31), b_ ^ (b_ >> 33)}; }

 private:
  std::uint64_t a_ = 0x243F6A8885A308D3ull;
  std::uint64_t b_ = 0x13198A2E03707344ull;
};

// The key as the receiver's table uses it: an empty key is none.
const std::string* tracked_key(const Order& o) {
  const std::string* k = order_key(o);
  return k != nullptr && !k->empty() ? k : nullptr;
}

std::string_view key_text(const Order& o) {
  const std::string* k = tracked_key(o);
  return k != nullptr ? std::string_view(*k) : std::string_view();
}

std::uint64_t key_hash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// Adds the hashes of the keys of `orders` to `keys` (ascending); false when one is there
// already. One block, sorted, rather than a node per key: the table lives as long as the
// stream, and nodes made among a decoded frame's freed blocks would keep its pages resident.
bool add_keys(std::vector<std::uint64_t>& keys, const Order* first, const Order* last) {
  const auto old_end = static_cast<std::ptrdiff_t>(keys.size());
  for (; first != last; ++first)
    if (const std::string* k = tracked_key(*first); k != nullptr) keys.push_back(key_hash(*k));
  std::sort(keys.begin() + old_end, keys.end());
  std::inplace_merge(keys.begin(), keys.begin() + old_end, keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

OrderDigest digest_of(const Order& o) {
  // A field added to Order must be digested here too, or a change in it goes unseen.
  static_assert(sizeof(Order) == 824, "digest every field of Order");
  static_assert(sizeof(OrderLeg) == 176, "digest every field of OrderLeg");
  Digester d;
  d.field(o.account);
  d.field(o.orderId);
  d.field(o.orderCode);
  d.field(o.version);
  d.field(o.clientOrderId);
  d.field(o.actionCode);
  d.field(o.legCount);
  d.field(o.type);
  d.field(o.instrument);
  d.field(o.status);
  d.field(o.finalStatus);
  d.field(o.side);
  d.field(o.tif);
  d.field(o.legs);
  d.field(o.issueTime);
  d.field(o.transactionTime);
  d.field(o.orderChainId);
  d.field(o.quantity);
  d.field(o.limitPrice);
  d.field(o.averagePrice);
  d.field(o.filledQuantity);
  d.field(o.remainingQuantity);
  d.field(o.rejectReason);
  d.field(o.timeInForce);
  d.field(o.instruments);
  d.field(o.createdTime);
  d.field(o.modifiedTime);
  d.field(o.lastFillTime);
  return d.done();
}

BrokerEvent::Orders OrdersStamper::stamp(std::string account_id, std::vector<Order> orders) {
  OrdersChange change;
  change.list = fresh_revision();
  try {
    Sent& sent = sent_[account_id];
    const std::size_t before = sent.orders.size();
    const bool comparable = sent.stamp != 0 && sent.distinct && orders.size() >= before &&
                            orders.size() <= std::numeric_limits<std::uint32_t>::max();
    // What this list leaves of the one before: replaced in place as long as it follows, so
    // that no second table is built for one push.
    std::vector<std::uint32_t> changed;
    bool follows = comparable;
    std::vector<Seen> fresh;
    if (!comparable) fresh.reserve(orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const Order& o = orders[i];
      Seen seen{std::string(key_text(o)), o.version, digest_of(o)};
      if (follows && i < before) {
        Seen& was = sent.orders[i];
        if (seen.version == was.version && seen.digest == was.digest && seen.key == was.key)
          continue;
        if (seen.key != was.key) {
          // Not the same order in this place: the list is taken whole. What was replaced so
          // far is this list's already, and the rest is made afresh below.
          follows = false;
          fresh.reserve(orders.size());
          for (std::size_t j = 0; j < i; ++j) fresh.push_back(std::move(sent.orders[j]));
          fresh.push_back(std::move(seen));
          continue;
        }
        changed.push_back(static_cast<std::uint32_t>(i));
        was = std::move(seen);
      } else if (follows) {
        sent.orders.push_back(std::move(seen));
      } else {
        fresh.push_back(std::move(seen));
      }
    }
    if (follows) {
      change.base = sent.stamp;
      change.base_size = before;
      change.changed = std::move(changed);
      sent.distinct = add_keys(sent.keys, orders.data() + before, orders.data() + orders.size());
    } else {
      sent.orders = std::move(fresh);
      sent.keys.clear();
      sent.distinct = add_keys(sent.keys, orders.data(), orders.data() + orders.size());
    }
    if (!sent.distinct) sent.keys = {};
    sent.stamp = change.list;
  } catch (const std::bad_alloc&) {
    // What is kept, left half made, must not be compared with: the list goes out unstamped,
    // and the next one is stamped afresh.
    sent_.erase(account_id);
    return BrokerEvent::Orders{std::move(account_id), std::move(orders), std::nullopt};
  }
  return BrokerEvent::Orders{std::move(account_id), std::move(orders), std::move(change)};
}

}  // namespace quillterm
