// Turning the TWS API records of our client into the shared records: orders, order statuses
// and accounts. Pure functions.
//
//   Order o = ibkr::types::order_from_ibkr(open_order, latest_status);   // status optional
//   Account a = ibkr::types::account_from_ibkr("DU1234567");             // a paper account
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ibkr/tws/records.hpp"
#include "types.hpp"

namespace quillterm::ibkr::types {

// One order as the rest of the system sees it. With a status, the status text and the fill
// figures come from it; without, the status is the open order's own order-state text.
Order order_from_ibkr(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status);

// TWS status words in our vocabulary ("Submitted" -> "WORKING"); unknown words upper-cased.
std::string normalize_order_status(std::string_view status);

// An account known only by its id; ids beginning "DU" are paper accounts.
Account account_from_ibkr(const std::string& account_id);

// A whole text as a floating-point number, as TWS writes them in account values and
// multipliers: an optional sign, digits with an optional fraction and exponent, or inf /
// infinity / nan; nothing before or after. Out-of-range magnitudes give infinity or zero.
std::optional<double> parse_float(std::string_view text);

}  // namespace quillterm::ibkr::types
