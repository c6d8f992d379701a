// Stamps the order lists one sender sends, so that the receiver can take a
// list that repeats the one before by what changed, without comparing every
// order on its own thread. A platform that pushes the whole day's orders again
// for every change costs the sender's thread one pass over the list, and the
// receiver as much as the change.
//
//   OrdersStamper stamper;                       // one per stream
//   events.send(BrokerEvent{stamper.stamp(account_id, std::move(orders))});
//
// The stamper keeps a copy of the last list it stamped for each account:
// that is what the next one is compared with.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events.hpp"
#include "types.hpp"

namespace quillterm {

class OrdersStamper {
 public:
  // The event for `orders`, with an OrdersChange that has a fresh stamp and,
  // when the list follows the last one stamped for `account_id` as
  // OrdersChange says, that list's stamp as its base.
  BrokerEvent::Orders stamp(std::string account_id, std::vector<Order> orders);

 private:
  struct Sent {
    std::uint64_t stamp = 0;
    std::vector<Order> orders;
    // The keys of `orders` when no two of them are the same; else `distinct`
    // is false and the set is left empty.
    bool distinct = false;
    std::unordered_set<std::string> keys;
  };
  std::unordered_map<std::string, Sent> sent_;
};

}  // namespace quillterm
