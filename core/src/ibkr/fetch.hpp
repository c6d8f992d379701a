// The three snapshot fetches of the Interactive Brokers back end. Each sends one request on the
// shared client, blocks until its reply is complete and never fails: what cannot be fetched is
// an empty list or no value (positions and open orders also say so on standard error).
//
//   auto positions = ibkr::fetch_positions(*client, "DU1234567");
//   auto orders = ibkr::fetch_open_orders(*client);            // every account's
//   auto figures = ibkr::fetch_account_summary(*client, "DU1234567");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "types.hpp"

namespace quillterm::ibkr {

// The tags asked for in every account summary, joined with ",".
extern const std::string_view ACCOUNT_SUMMARY_TAGS;

// Open positions of one account (rows of other accounts and flat rows left out), in the order
// TWS sent them. A reply cut short gives the rows that came before.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id);

// Open orders of every account TWS reports, each with the latest status seen before it.
std::vector<Order> fetch_open_orders(tws::Client& client);

// The account's figures, or nothing when the summary cannot be had or holds no number for it.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account_id);

}  // namespace quillterm::ibkr
