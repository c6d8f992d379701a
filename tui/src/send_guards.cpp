#include "send_guards.hpp"

#include <algorithm>

namespace quillterm {

namespace {

std::vector<Position> positions_named(std::string_view symbol,
                                      const std::vector<Position>& positions) {
  std::vector<Position> out;
  for (const Position& p : positions)
    if (SendGuards::position_name(p) == symbol) out.push_back(p);
  return out;
}

}  // namespace

std::string_view SendGuards::position_name(const Position& p) {
  if (p.symbol) return *p.symbol;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

void SendGuards::expire(Clock::time_point now) {
  std::erase_if(closes_, [&](const Close& c) { return now - c.at >= kHold; });
  std::erase_if(cancels_, [&](const Cancel& c) { return now - c.at >= kHold; });
}

bool SendGuards::close_pending(std::string_view symbol, const std::vector<Position>& positions,
                               Clock::time_point now) {
  expire(now);
  auto it = std::find_if(closes_.begin(), closes_.end(),
                         [&](const Close& c) { return c.symbol == symbol; });
  if (it == closes_.end()) return false;
  if (it->seen != positions_named(symbol, positions)) {
    closes_.erase(it);
    return false;
  }
  return true;
}

void SendGuards::close_sent(std::string_view symbol, const std::vector<Position>& positions,
                            Clock::time_point now) {
  std::erase_if(closes_, [&](const Close& c) { return c.symbol == symbol; });
  closes_.push_back({std::string(symbol), positions_named(symbol, positions), now});
}

bool SendGuards::cancel_pending(std::string_view order_id, const Order* listed,
                                Clock::time_point now) {
  expire(now);
  auto it = std::find_if(cancels_.begin(), cancels_.end(),
                         [&](const Cancel& c) { return c.order_id == order_id; });
  if (it == cancels_.end()) return false;
  if (listed == nullptr || !(*listed == it->seen)) {
    cancels_.erase(it);
    return false;
  }
  return true;
}

void SendGuards::cancel_sent(std::string_view order_id, const Order& listed,
                             Clock::time_point now) {
  std::erase_if(cancels_, [&](const Cancel& c) { return c.order_id == order_id; });
  cancels_.push_back({std::string(order_id), listed, now});
}

void SendGuards::clear() {
  closes_.clear();
  cancels_.clear();
}

}  // namespace quillterm
