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
constexpr const char* kCancelled = "Connect cancelled";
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

Result<BrokerSession> connect_steps(const Config& config, const tws::Options& options,
                                    const std::stop_token& stop);

}  // namespace

Result<BrokerSession> connect(const Config& config, const tws::Options& options,
                              std::stop_token stop) {
  auto session = connect_steps(config, options, stop);
  // Whatever a step made of its cut-short wait, and whatever was built before the stop
  // (released here, which closes the connection), the connect was given up.
  if (stop.stop_requested()) return std::unexpected(fail(kCancelled));
  return session;
}

namespace {

Result<BrokerSession> connect_steps(const Config& config, const tws::Options& options,
                                    const std::stop_token& stop) {
  const std::string address = config.broker.gateway_address.value_or(kDefaultGateway);
  const std::int32_t base = config.broker.client_id.value_or(kDefaultClientId);
  // Wraps like the 32-bit addition it is, rather than overflowing.
  const auto client_id = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(CLIENT_ID_OFFSET.fetch_add(1)));

  diag::line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));
  auto connected = tws::Client::connect(address, client_id, options, stop);
  if (!connected) {
    const std::string& text = connected.error().message;
    return std::unexpected(
        fail(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}", address,
                         client_id, text, connect_hint(text))));
  }
  std::shared_ptr<tws::Client> client = std::move(*connected);
  // The stop ends the waits of the account list and the snapshot. Declared after the client,
  // so that it is gone before this function lets go of the client.
  std::stop_callback cut(stop, [c = client.get()] {
    c->interrupt(tws::Error{tws::kConnectCancelled, tws::ErrorKind::Disconnected});
  });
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

  // The snapshot; none of it can fail the connect, but a stop ends it, rather than let every
  // later request fail on the closed connection and say so.
  const auto cancelled = [] { return std::unexpected(fail(kCancelled)); };
  if (stop.stop_requested()) return cancelled();
  if (auto positions = fetch_positions(*client, chosen); !positions.empty()) {
    state.apply(BrokerEvent{BrokerEvent::Positions{chosen, std::move(positions)}});
  }
  // Every account's open orders, each under its own account: the state keeps the chosen
  // one's, and the order stream starts from all of them for the switches to come.
  if (stop.stop_requested()) return cancelled();
  OpenOrderSnapshot open_orders = fetch_open_order_snapshot(*client);
  std::optional<std::string> notice;
  if (open_orders.cut_at) {
    diag::line(
        fmt::format("[ibkr] open orders: TWS reported more than {} orders; the first {} "
                    "are shown",
                    *open_orders.cut_at, *open_orders.cut_at));
    notice = fmt::format("Orders: first {} shown", *open_orders.cut_at);
  }
  if (!open_orders.orders.empty()) {
    for (AccountOrders& part : split_orders_by_account(std::move(open_orders.orders), chosen)) {
      if (part.orders.empty()) continue;
      state.apply(
          BrokerEvent{BrokerEvent::Orders{std::move(part.account_id), std::move(part.orders)}});
    }
  }
  // The summary gives the account's funds and margins; its P&L comes from the P&L stream.
  if (stop.stop_requested()) return cancelled();
  std::optional<AccountMetrics> summary = fetch_account_summary(*client, chosen);
  if (summary) {
    state.apply(
        BrokerEvent{BrokerEvent::AccountMetrics{AccountFigures::summary_part(*summary), chosen}});
  }

  if (stop.stop_requested()) return cancelled();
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
  if (summary) handle->figures().take_summary(chosen, *summary);
  auto streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl), handle,
                                                 std::move(open_orders.known));
  BrokerSession session{std::move(state), std::move(handle), std::move(streamer)};
  session.notice = std::move(notice);
  return session;
}

}  // namespace

}  // namespace quillterm::ibkr
