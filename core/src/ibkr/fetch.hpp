// The three snapshot fetches of the Interactive Brokers back end. Each sends one request on the
// shared client, blocks until its reply is complete and never fails: what cannot be fetched is
// an empty list or no value (positions and open orders also say so on standard error).
//
//   auto positions = ibkr::fetch_positions(*client, "DU1234567");
//   auto orders = ibkr::fetch_open_orders(*client);            // every account's
//   auto figures = ibkr::fetch_account_summary(*client, "DU1234567");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/tws/client.hpp"
#include "types.hpp"

namespace quillterm::ibkr {

// The tags asked for in every account summary, joined with ",".
extern const std::string_view ACCOUNT_SUMMARY_TAGS;

// Open positions of one account (rows of other accounts and flat rows left out), in the order
// TWS first sent them, one row per position: when TWS reports a position twice in one reply
// (an update it sent before it read the previous fetch's cancel), the later row wins. A reply
// cut short gives the rows that came before.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id);

// Open orders of every account TWS reports, each with the latest status seen before it.
std::vector<Order> fetch_open_orders(tws::Client& client);

// An answer to reqAllOpenOrders as the connect keeps it.
struct OpenOrderSnapshot {
  // Every account's orders in arrival order, each with the latest status seen before it.
  std::vector<Order> orders;
  // The latest record and status of every order id: what the order stream starts from.
  types::KnownOrders known;
  // Set when TWS reported more orders than a fetch keeps: how many were kept (the first).
  std::optional<std::size_t> cut_at;
};
// As fetch_open_orders, with the table of known orders and the cut.
OpenOrderSnapshot fetch_open_order_snapshot(tws::Client& client);

// As the two above, for a caller that must tell a failed fetch from an empty one: a request
// that cannot be made, a reply cut short (the connection went, TWS answered with an error, the
// time-out or `limit` passed) is an Error::Config "Failed to fetch positions: {}" (or "open
// orders"). `limit` bounds the whole fetch. More open orders than the client keeps is the
// Error::Config "open orders: more than {} orders".
Result<std::vector<Position>> fetch_positions_checked(
    tws::Client& client, const std::string& account_id,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);
Result<std::vector<Order>> fetch_open_orders_checked(
    tws::Client& client, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The account's figures, or nothing when the summary cannot be had or holds no number for it.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account_id);

}  // namespace quillterm::ibkr
