#include "ibkr/connect.hpp"

#include <fmt/core.h>

#include <memory>
#include <string>
#include <vector>

#include "diag.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/handle.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/streamer.hpp"
#include "ibkr/tws/client.hpp"
#include "state.hpp"

namespace quillterm::ibkr {

std::atomic<std::int32_t> CLIENT_ID_OFFSET{0};

namespace {

constexpr const char* kDefaultGateway = "127.0.0.1:4002";
constexpr std::int32_t kDefaultClientId = 2001;

Error fail(std::string text) {
  return Error::config(std::move(text));
}

// What to tell the user to check, from the wording of the client's error.
std::string connect_hint(const std::string& error) {
  if (error.find("fill whole buffer") != std::string::npos ||
      error.find("connection reset") != std::string::npos) {
    return " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
           "failed). Check that TWS is running and API connections are enabled.";
  }
  if (error.find("Connection refused") != std::string::npos ||
      error.find("No connection") != std::string::npos) {
    return " — is TWS/Gateway running and accepting API connections?";
  }
  return "";
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  const std::string address = config.broker.gateway_address.value_or(kDefaultGateway);
  const std::int32_t base = config.broker.client_id.value_or(kDefaultClientId);
  // Wraps like the 32-bit addition it is, rather than overflowing.
  const auto client_id = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(CLIENT_ID_OFFSET.fetch_add(1)));

  diag::line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));
  auto connected = tws::Client::connect(address, client_id);
  if (!connected) {
    const std::string& text = connected.error().message;
    return std::unexpected(
        fail(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                         client_id, text, connect_hint(text))));
  }
  std::shared_ptr<tws::Client> client = std::move(*connected);
  diag::line(
      fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

  // From here on every way out releases `client`, which closes the connection.
  auto accounts = client->managed_accounts();
  if (!accounts) {
    return std::unexpected(
        fail(fmt::format("Failed to get managed accounts: {}", accounts.error().message)));
  }
  if (accounts->empty()) return std::unexpected(fail("No managed accounts returned by TWS"));

  std::string chosen = accounts->front();
  if (config.account.id) {
    for (const auto& id : *accounts) {
      if (id == *config.account.id) {
        chosen = id;
        break;
      }
    }
  }

  AppState state = AppState::make();
  std::vector<Account> known;
  known.reserve(accounts->size());
  for (const auto& id : *accounts) known.push_back(types::account_from_ibkr(id));
  state.apply(
      BrokerEvent{BrokerEvent::Accounts{std::move(known), types::account_from_ibkr(chosen)}});

  if (!config.account.allow_live && state.current_account &&
      state.current_account->paperMoney != true) {
    return std::unexpected(
        Error::live_account_guard(state.current_account->id, state.current_account->paperMoney));
  }

  // The snapshot; none of it can fail the connect.
  if (auto positions = fetch_positions(*client, chosen); !positions.empty()) {
    state.apply(BrokerEvent{BrokerEvent::Positions{chosen, std::move(positions)}});
  }
  // Every account's open orders, all shown under the chosen one.
  if (auto orders = fetch_open_orders(*client); !orders.empty()) {
    state.apply(BrokerEvent{BrokerEvent::Orders{chosen, std::move(orders)}});
  }
  if (auto metrics = fetch_account_summary(*client, chosen)) {
    state.apply(BrokerEvent{BrokerEvent::AccountMetrics{std::move(*metrics), chosen}});
  }

  auto order_updates = client->subscribe_order_updates();
  if (!order_updates) {
    return std::unexpected(fail(
        fmt::format("Failed to start order update stream: {}", order_updates.error().message)));
  }
  auto pnl = client->subscribe_pnl(chosen, "");
  if (!pnl) {
    return std::unexpected(
        fail(fmt::format("Failed to start P&L stream: {}", pnl.error().message)));
  }

  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, std::move(client), chosen);
  auto streamer =
      std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), handle);
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace quillterm::ibkr
