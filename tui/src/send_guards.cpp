/*
 * Records each close by symbol, with the identity and quantity of every position of that name when
 * its outcome came, and each cancel by order id, each stamped with that time. close_pending and
 * cancel_pending first drop records at least kHold old, then drop a record whose effect shows in
 * the positions or order they are given, and otherwise report its Held. A new close or cancel of
 * the same symbol or order id replaces the earlier record, so at most one is kept for each.
 */
#include "send_guards.hpp"

#include <algorithm>

#include "session_orders.hpp"

namespace quillterm {

namespace {

// What a position is known by from one list to the next.
std::string position_identity(const Position& p) {
  // Positions with neither code all share the empty identity and are matched in list order.
  if (p.uid) return *p.uid;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

std::vector<const Position*> positions_named(std::string_view symbol,
                                             const std::vector<Position>& positions) {
  std::vector<const Position*> out;
  for (const Position& p : positions)
    if (SendGuards::position_name(p) == symbol) out.push_back(&p);
  return out;
}

}  // namespace

std::string_view SendGuards::position_name(const Position& p) {
  if (p.symbol) return *p.symbol;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

void SendGuards::expire(Clock::time_point now) {
  // A record exactly kHold old is already dropped: sent at t, asked at t + 5s, it is gone.
  std::erase_if(closes_, [&](const Close& c) { return now - c.at >= kHold; });
  std::erase_if(cancels_, [&](const Cancel& c) { return now - c.at >= kHold; });
}

std::optional<SendGuards::Held> SendGuards::close_pending(std::string_view symbol,
                                                          const std::vector<Position>& positions,
                                                          Clock::time_point now) {
  expire(now);
  auto it = std::find_if(closes_.begin(), closes_.end(),
                         [&](const Close& c) { return c.symbol == symbol; });
  if (it == closes_.end()) return std::nullopt;
  // Each position the close was for, found by its identity (two without one are taken in list
  // order, each current one once): gone, or of another size, is the close's effect.
  std::vector<const Position*> listed = positions_named(symbol, positions);
  for (const Seen& s : it->seen) {
    auto p = std::find_if(listed.begin(), listed.end(), [&](const Position* q) {
      // Null marks a listed position already matched; with two seen and only one listed of the
      // same empty identity, the second finds nothing and the close ends.
      return q != nullptr && position_identity(*q) == s.key;
    });
    // A missing position or a changed quantity (an empty optional counts as a value) ends the
    // guard.
    if (p == listed.end() || (*p)->quantity != s.quantity) {
      closes_.erase(it);
      return std::nullopt;
    }
    *p = nullptr;
  }
  return it->held;
}

void SendGuards::close_sent(std::string_view symbol, const std::vector<Position>& positions,
                            bool unanswered, Clock::time_point now) {
  // A new close replaces any earlier one of the same symbol.
  std::erase_if(closes_, [&](const Close& c) { return c.symbol == symbol; });
  Close c{std::string(symbol), {}, Held{unanswered}, now};
  for (const Position* p : positions_named(symbol, positions))
    c.seen.push_back({position_identity(*p), p->quantity});
  closes_.push_back(std::move(c));
}

std::optional<SendGuards::Held> SendGuards::cancel_pending(std::string_view order_id,
                                                           const Order* listed,
                                                           Clock::time_point now) {
  expire(now);
  auto it = std::find_if(cancels_.begin(), cancels_.end(),
                         [&](const Cancel& c) { return c.order_id == order_id; });
  if (it == cancels_.end()) return std::nullopt;
  // The order being gone from the list, or final, ends the guard.
  if (listed == nullptr || is_final_status(listed->status)) {
    cancels_.erase(it);
    return std::nullopt;
  }
  return it->held;
}

void SendGuards::cancel_sent(std::string_view order_id, bool unanswered, Clock::time_point now) {
  std::erase_if(cancels_, [&](const Cancel& c) { return c.order_id == order_id; });
  cancels_.push_back({std::string(order_id), Held{unanswered}, now});
}

void SendGuards::clear() {
  closes_.clear();
  cancels_.clear();
}

}  // namespace quillterm
