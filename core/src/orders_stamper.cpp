#include "orders_stamper.hpp"

#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "state.hpp"

namespace quillterm {

namespace {

// The key as the receiver's table uses it: an empty key is none.
const std::string* tracked_key(const Order& o) {
  const std::string* k = order_key(o);
  return k != nullptr && !k->empty() ? k : nullptr;
}

bool same_key(const Order& a, const Order& b) {
  const std::string* ka = tracked_key(a);
  const std::string* kb = tracked_key(b);
  return ka == nullptr || kb == nullptr ? ka == kb : *ka == *kb;
}

// Adds the keys of `orders` to `keys`; false as soon as one is there already.
bool add_keys(std::unordered_set<std::string>& keys, const Order* first, const Order* last) {
  for (; first != last; ++first)
    if (const std::string* k = tracked_key(*first); k != nullptr && !keys.insert(*k).second)
      return false;
  return true;
}

// The positions at which `after` differs from `before`, when every such order
// keeps its key; none when one does not.
std::optional<std::vector<std::uint32_t>> changed_positions(const std::vector<Order>& before,
                                                            const std::vector<Order>& after) {
  std::vector<std::uint32_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    if (!same_key(after[i], before[i])) return std::nullopt;
    changed.push_back(static_cast<std::uint32_t>(i));
  }
  return changed;
}

}  // namespace

BrokerEvent::Orders OrdersStamper::stamp(std::string account_id, std::vector<Order> orders) {
  OrdersChange change;
  change.list = fresh_revision();
  try {
    Sent& sent = sent_[account_id];
    std::optional<std::vector<std::uint32_t>> changed;
    if (sent.stamp != 0 && sent.distinct && orders.size() >= sent.orders.size() &&
        orders.size() <= std::numeric_limits<std::uint32_t>::max())
      changed = changed_positions(sent.orders, orders);
    if (changed) {
      change.base = sent.stamp;
      change.base_size = sent.orders.size();
      // The copy kept is brought up to date where it differs; the rest is equal already.
      for (std::uint32_t i : *changed) sent.orders[i] = orders[i];
      const Order* added = orders.data() + sent.orders.size();
      const Order* end = orders.data() + orders.size();
      sent.distinct = add_keys(sent.keys, added, end);
      sent.orders.insert(sent.orders.end(), added, end);
      change.changed = std::move(*changed);
    } else {
      sent.orders = orders;
      sent.keys.clear();
      sent.distinct = add_keys(sent.keys, orders.data(), orders.data() + orders.size());
    }
    if (!sent.distinct) sent.keys = {};
    sent.stamp = change.list;
  } catch (const std::bad_alloc&) {
    // A copy left half made must not be compared with: the list goes out unstamped, and
    // the next one is stamped afresh.
    sent_.erase(account_id);
    return BrokerEvent::Orders{std::move(account_id), std::move(orders), std::nullopt};
  }
  return BrokerEvent::Orders{std::move(account_id), std::move(orders), std::move(change)};
}

}  // namespace quillterm
