// Connecting to a DXtrade platform: login, WebSocket handshake, initial
// snapshot, account switch, live-account guard and default stock route.
//
//   auto session = dxtrade::connect(config);   // blocks for many seconds
//   // session->state: the snapshot; ->handle: DxTradeHandle; ->streamer: DxTradeStreamer
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "broker.hpp"
#include "config/config.hpp"
#include "dxtrade/timings.hpp"
#include "error.hpp"

namespace quillterm::dxtrade {

// Reads `base_url`, the account's `id` and `allow_live`, and the credentials
// from the key store. Errors: the key store's Error::Config, the login's
// Error::Http / Error::Io / Error::Login, Error::WebSocket for a handshake,
// Error::Http for an account switch without response, Error::LiveAccountGuard.
Result<BrokerSession> connect(const Config& config);
// As above, given up when a stop is requested: every wait of the connect (its requests, the
// stream's upgrade and snapshot reads, its pauses) ends at once, what it opened is closed, and
// the result is an Error::Io (operation_canceled) with the text kConnectCancelled.
Result<BrokerSession> connect(const Config& config, std::stop_token stop);

inline constexpr std::string_view kConnectCancelled = "the connect was cancelled";

namespace detail {
// What connect() takes from its surroundings, for tests: the key-store service
// of the credentials, the waits of the handshake and the account switch, and the stop.
struct ConnectOptions {
  std::string keyring_service = config::keyring_service();
  ws::Timings timings;
  std::stop_token stop;
};
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options);
}  // namespace detail

}  // namespace quillterm::dxtrade
