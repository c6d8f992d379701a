#include "connect.hpp"

#include <fmt/core.h>

#include <thread>
#include <utility>

#include "debug_log.hpp"
#include "dxtrade/connect.hpp"
#include "ibkr/connect.hpp"

namespace quillterm {

void start_connect(App& app) {
  app.connecting = true;
  bool ibkr = app.config.broker.broker_type == BrokerType::ibkr;
  app.status = fmt::format("Connecting to {}…", ibkr ? "IBKR" : "dxTrade");

  auto [tx, rx] = make_channel<ConnectResult>();
  Config config = app.config;
  if (app.resume_account) config.account.id = *app.resume_account;
  // A disconnect ends the connect's waits on the platform or TWS at once, so that neither
  // its thread nor its sockets outlive it (nor make the quit wait).
  std::stop_source stop;
  try {
    app.background.keep(std::thread(
        [config = std::move(config), tx = std::move(tx), stop = stop.get_token()]() mutable {
          ConnectResult result = config.broker.broker_type == BrokerType::ibkr
                                     ? ibkr::connect(config, {}, stop)
                                     : dxtrade::connect(config, stop);
          // When nobody waits any more (a disconnect came first), the session is
          // released here, on this thread, and never reaches the screen.
          tx.send(std::move(result));
        }));
  } catch (const std::system_error&) {
    // No thread: the channel closes at once and the loop reports the connect
    // thread as dead.
  }
  app.connect_rx = std::move(rx);
  app.connect_stop = std::move(stop);
}

std::optional<order_logger::Done> do_disconnect(App& app) {
  debug_log::line("disconnecting");
  // First, so that a connect still running lets go of its sockets while the rest is done.
  app.connect_stop.request_stop();
  app.connect_stop = std::stop_source(std::nostopstate);
  std::optional<order_logger::Done> done;
  if (app.conn.order_logger) done = app.conn.order_logger->done();
  app.conn.close();
  app.conn = Connection{};
  app.connect_rx.reset();
  app.connecting = false;
  app.resume_account.reset();
  app.order_entry = OrderEntry{};
  app.mode = Mode::Normal;
  app.status = "Disconnected";
  return done;
}

}  // namespace quillterm
