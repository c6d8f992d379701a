// Stamps the order lists one sender sends, so that the receiver can take a
// list that repeats the one before by what changed, without comparing every
// order on its own thread. A platform that pushes the whole day's orders again
// for every change costs the sender's thread one pass over the list, and the
// receiver as much as the change.
//
//   OrdersStamper stamper;                       // one per stream
//   events.send(BrokerEvent{stamper.stamp(account_id, std::move(orders))});
//
// The stamper keeps, per account and per position of the last list it stamped,
// only what the next list is compared with: the order's key, its version and a
// 128-bit digest of all its fields, some 64 bytes an order instead of a copy of
// the list. Two orders that differ in any field are told apart unless their
// digests collide, which for orders that also share key and version is a chance
// of about one in 2^128.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "events.hpp"
#include "types.hpp"

namespace quillterm {

// A digest of every field of an order: equal orders have equal digests.
struct OrderDigest {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  friend bool operator==(const OrderDigest&, const OrderDigest&) = default;
};
OrderDigest digest_of(const Order& o);

class OrdersStamper {
 public:
  // The event for `orders`, with an OrdersChange that has a fresh stamp and,
  // when the list follows the last one stamped for `account_id` as
  // OrdersChange says, that list's stamp as its base.
  BrokerEvent::Orders stamp(std::string account_id, std::vector<Order> orders);

 private:
  // What is kept of the order at one position.
  struct Seen {
    std::string key;  // the key as the receiver's table tracks it; empty: none
    std::optional<std::int64_t> version;
    OrderDigest digest;
  };
  struct Sent {
    std::uint64_t stamp = 0;
    std::vector<Seen> orders;
    // Whether no two of `orders` share a key, told by the keys' hashes (kept
    // ascending): two keys of one hash count as shared, which only costs the
    // next list its patch. Left empty when they are not distinct.
    bool distinct = false;
    std::vector<std::uint64_t> keys;
  };
  std::unordered_map<std::string, Sent> sent_;
};

}  // namespace quillterm
