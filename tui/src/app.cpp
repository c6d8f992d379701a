#include "app.hpp"

#include <fmt/core.h>

#include <utility>

namespace quillterm {

ConfigEditor ConfigEditor::from_config(const Config& config) {
  ConfigEditor e;
  if (auto creds = config::load_credentials()) {
    e.username = std::move(creds->first);
    e.password = std::move(creds->second);
  }
  e.url = config.broker.base_url;
  e.gateway = config.broker.gateway_address.value_or("");
  if (config.broker.client_id) e.client_id = fmt::format("{}", *config.broker.client_id);
  e.account_id = config.account.id.value_or("");
  e.debug_log = config.tui.debug_log.value_or("");
  e.is_ibkr = config.broker.broker_type == BrokerType::ibkr;
  e.allow_live = config.account.allow_live;
  return e;
}

void Connection::close() {
  if (auto h = std::exchange(handle, nullptr)) h->disconnect();
  if (order_logger) {
    (void)order_logger->shutdown();
    order_logger.reset();
  }
  event_rx.reset();
}

App App::make(Config config) {
  App app;
  app.refresh_ms = config.tui.refresh_ms;
  app.config_editor = ConfigEditor::from_config(config);
  app.config = std::move(config);
  return app;
}

}  // namespace quillterm
