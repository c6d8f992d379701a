// The orders table's listing and P&L worked out afresh, the plain way: every
// order sorted newest first (equal times by ascending key) and the P&L pass
// run over that. The table keeps both up to date change by change; tests
// hold what it keeps against this.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session_orders.hpp"

namespace quillterm::testing {

struct FreshListing {
  std::vector<std::string> keys;  // newest first
  std::vector<const Order*> rows;
  std::vector<std::optional<double>> pnl;
};

inline FreshListing list_afresh(const SessionOrders& table) {
  std::vector<std::pair<std::string, const Order*>> all;
  for (const auto& [key, order] : table) all.emplace_back(key, &order);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    const std::string_view ta = order_time_key(*a.second), tb = order_time_key(*b.second);
    if (ta != tb) return ta > tb;
    return a.first < b.first;
  });
  FreshListing out;
  for (const auto& [key, order] : all) {
    out.keys.push_back(key);
    out.rows.push_back(order);
  }
  out.pnl = realised_pnl(out.rows);
  return out;
}

// The kept listing is the fresh one: the same orders in the same places with
// the same P&L.
inline void expect_listing_afresh(const SessionOrders& table) {
  const FreshListing want = list_afresh(table);
  const auto& got = table.rows();
  ASSERT_EQ(got.size(), want.rows.size());
  for (std::size_t i = 0; i < want.rows.size(); ++i) {
    EXPECT_EQ(got.key(i), want.keys[i]) << "row " << i;
    EXPECT_EQ(&got[i], want.rows[i]) << "row " << i;
    EXPECT_EQ(got.pnl(i), want.pnl[i]) << "row " << i << " " << want.keys[i];
  }
}

}  // namespace quillterm::testing
