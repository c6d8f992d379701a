// Today's bounds for an order-history request: from New York midnight to now.
//
//   auto [from, to] = today_order_range_ms();         // epoch milliseconds
//   auto [f, t] = today_order_range_ms(now, zone);    // a given instant and zone
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

namespace date {
class time_zone;
}

namespace quillterm {

// (from, to) in epoch milliseconds for the order history of the current
// trading day: from is 00:00 in America/New_York on today's New York date,
// to is now. A midnight that occurs twice gives its earlier instant; one that
// does not exist (or a zone that cannot be loaded) gives to - 18 h.
std::pair<std::int64_t, std::int64_t> today_order_range_ms();
// The same for a given instant and zone (the zone may be null).
std::pair<std::int64_t, std::int64_t> today_order_range_ms(
    std::chrono::system_clock::time_point now, const date::time_zone* zone);

}  // namespace quillterm
