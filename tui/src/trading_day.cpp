#include "trading_day.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <exception>

namespace quillterm {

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
