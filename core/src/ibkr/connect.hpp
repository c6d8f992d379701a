// Connecting to TWS or IB Gateway: TWS API connection with the client id,
// account choice, live-account guard and the initial snapshots.
#pragma once

#include "broker.hpp"
#include "config/config.hpp"
#include "error.hpp"

namespace quillterm::ibkr {

Result<BrokerSession> connect(const Config& config);

}  // namespace quillterm::ibkr
