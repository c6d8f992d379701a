// Connecting to TWS or IB Gateway: TWS API connection with the client id,
// account choice, live-account guard and the initial snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>

#include "broker.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "ibkr/tws/client.hpp"

namespace quillterm::ibkr {

// Added to the base client id of every connect, then counted up by one (also for a connect
// that fails), so that reconnecting never meets TWS's memory of an earlier session's id.
extern std::atomic<std::int32_t> CLIENT_ID_OFFSET;

// `options` are the TWS client's; only tests pass other than the defaults. A stop ends the
// connect at once, whichever step waits (the TCP connect, the handshake, the account list,
// the snapshot), closes the connection and fails with Error::Config "Connect cancelled".
Result<BrokerSession> connect(const Config& config, const tws::Options& options = {},
                              std::stop_token stop = {});

}  // namespace quillterm::ibkr
