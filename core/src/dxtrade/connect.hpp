// Connecting to a DXtrade platform: login, WebSocket handshake, initial
// snapshot, account switch, live-account guard and default stock route.
#pragma once

#include "broker.hpp"
#include "config/config.hpp"
#include "error.hpp"

namespace quillterm::dxtrade {

Result<BrokerSession> connect(const Config& config);

}  // namespace quillterm::dxtrade
