#include "dxtrade/connect.hpp"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "debug_form.hpp"
#include "diag.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/session.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/types/frame.hpp"
#include "dxtrade/ws.hpp"
#include "json.hpp"

namespace quillterm::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

void debug_line(const std::string& text) {
  if (debug_enabled()) diag::line(text);
}

std::optional<std::string> stock_route(const AppState& state, const std::string& account_id) {
  auto acc = state.default_routes.find(account_id);
  if (acc == state.default_routes.end()) return std::nullopt;
  auto route = acc->second.find("STOCK");
  if (route == acc->second.end()) return std::nullopt;
  return route->second;
}

Error cancelled() {
  return Error::io(
      IoError{std::make_error_code(std::errc::operation_canceled), std::string(kConnectCancelled)});
}

// Waits for `duration`, or until the stop, whichever comes first.
void pause(const std::stop_token& stop, ws::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

// Reads what the platform sends after an account switch into the state, for
// `duration`. Tracking ids are not taken; a close, a failed read or the stop ends it.
void drain(ws::Socket& socket, AppState& state, OrdersStamper& stamper, ws::milliseconds duration,
           const std::stop_token& stop) {
  std::stop_callback wake(stop, socket.waker());
  const auto end = Clock::now() + duration;
  while (Clock::now() < end && !stop.stop_requested()) {
    auto msg = socket.read();
    if (!msg) {
      if (msg.error().timed_out) continue;
      return;
    }
    if (msg->kind == ws::WsMessage::Kind::Close) return;
    if (msg->kind != ws::WsMessage::Kind::Text) continue;
    for (auto& m : types::parse_atmosphere_frame(msg->data).messages)
      ws::apply_message(state, std::move(m), &stamper);
  }
}

// The settings through REST when the stream would not take them. Its outcome
// is only reported: the connect goes on either way.
void put_settings_rest(const HttpAgent& agent, const std::string& base_url,
                       const std::string& csrf_token, const auth::CookieJar& jar,
                       const json::Json& settings) {
  json::Json body = json::Json::object();
  body["settings"] = settings;
  HttpRequest req{
      .method = "PUT",
      .url = base_url + "/api/users/settings",
      .headers = {{"Content-Type", "application/json; charset=UTF-8"},
                  {"X-CSRF-Token", csrf_token},
                  {"Cookie", jar.to_header_string()}},
      .body = json::write_compact(body),
  };
  auto resp = agent.send(req);
  if (!resp) {
    diag::line(fmt::format("[connect] WARNING: Could not set default stock route via REST: {}",
                           resp.error().describe()));
    return;
  }
  auto text = resp->text();
  debug_line(fmt::format("[connect] userSettings REST response: {}",
                         first_chars(text ? *text : std::string(), 200)));
}

}  // namespace

namespace {

Result<BrokerSession> connect_steps(const Config& config, const detail::ConnectOptions& options) {
  const ws::Timings& t = options.timings;
  // Before anything goes out: without a scheme of its own the login would be sent as plain
  // http. The reader and the configuration pop-up refuse such a base_url already; a config
  // built any other way meets the same rule here.
  if (auto fault = config::base_url_fault(config.broker.base_url))
    return std::unexpected(Error::config(std::move(*fault)));
  const std::stop_token& stop = options.stop;
  auto agent = HttpAgent::create({.stop = stop});
  if (!agent) return std::unexpected(std::move(agent.error()));
  const std::string base_url = trim_base_url(config.broker.base_url);
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string>& configured = config.account.id;

  // The credentials live only as long as the login needs them.
  auto session = [&]() -> Result<LoginSession> {
    auto credentials = config::detail::load_credentials(options.keyring_service);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return login(*agent, base_url, credentials->first, credentials->second);
  }();
  if (!session) return std::unexpected(std::move(session.error()));
  auth::CookieJar jar = std::move(session->jar);
  const std::string csrf_token = std::move(session->csrf_token);

  auto first = ws::handshake(base_url, jar.to_header_string(), t, stop);
  if (!first) return std::unexpected(std::move(first.error()));
  AppState state = std::move(first->state);
  std::string tracking_id = std::move(first->tracking_id);
  ws::Socket socket = std::move(first->socket);
  OrdersStamper stamper = std::move(first->stamper);

  // The wanted account is made current on the platform even when it already
  // is: the switch is what makes the platform send that account's data.
  const std::optional<std::string> target = configured ? configured : state.current_account_id();
  if (target) {
    const auto current = state.current_account_id();
    const bool needs_new_ws = !current || *current != *target;
    diag::line(fmt::format("[connect] Account switch: target={}, current={}, needs_new_ws={}",
                           *target, debug_form(current), needs_new_ws));
    diag::line(fmt::format("[connect] Pre-drain short locate: {} destinations, {} requests",
                           state.short_locate_destinations.size(), state.short_locates.size()));
    if (auto r = auth::switch_account(*agent, base_url, csrf_token, *target, jar); !r)
      return std::unexpected(std::move(r.error()));
    pause(stop, t.switch_pause);
    socket.set_read_timeout(t.drain_read_timeout);
    drain(socket, state, stamper, t.drain, stop);
    if (stop.stop_requested()) return std::unexpected(cancelled());
    socket.set_read_timeout(t.snapshot_read_timeout);
    diag::line(fmt::format("[connect] Post-drain short locate: {} destinations, {} requests",
                           state.short_locate_destinations.size(), state.short_locates.size()));

    if (needs_new_ws) {
      // The platform sends short-locate data once per stream; a new stream
      // may not repeat what the old one brought.
      auto saved_destinations = state.short_locate_destinations;
      auto saved_requests = state.short_locates;
      diag::line(fmt::format("[connect] Saved {} destinations and {} locates before new WS",
                             saved_destinations.size(), saved_requests.size()));
      (void)socket.close();
      auto again = ws::handshake(base_url, jar.to_header_string(), t, stop);
      if (!again) return std::unexpected(std::move(again.error()));
      state = std::move(again->state);
      tracking_id = std::move(again->tracking_id);
      socket = std::move(again->socket);
      stamper = std::move(again->stamper);
      diag::line(fmt::format("[connect] New WS handshake: {} destinations, {} requests",
                             state.short_locate_destinations.size(), state.short_locates.size()));
      if (state.short_locate_destinations.empty() && !saved_destinations.empty()) {
        debug_line(
            fmt::format("[connect] Merging {} saved short locate destinations from pre-switch WS",
                        saved_destinations.size()));
        state.short_locate_destinations = std::move(saved_destinations);
      }
      if (state.short_locates.empty() && !saved_requests.empty()) {
        debug_line(
            fmt::format("[connect] Merging {} saved short locate requests from pre-switch WS",
                        saved_requests.size()));
        state.short_locates = std::move(saved_requests);
      }
    }
    diag::line(fmt::format("[connect] Final short locate: {} destinations, {} requests",
                           state.short_locate_destinations.size(), state.short_locates.size()));
  }

  if (!allow_live) {
    if (!state.current_account)
      return std::unexpected(Error::live_account_guard("unknown", std::nullopt));
    const Account& acc = *state.current_account;
    if (acc.paperMoney != true)
      return std::unexpected(Error::live_account_guard(acc.id, acc.paperMoney));
  }

  std::optional<std::string> route;
  if (auto current = state.current_account_id()) route = stock_route(state, *current);
  debug_line(fmt::format("[connect] default_stock_route={} user_has_stock_route={}",
                         debug_form(route), state.has_user_route()));
  if (!state.has_user_route() && target) {
    std::string value = stock_route(state, *target).value_or("SMART");
    std::string key = fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", *target);
    debug_line(
        fmt::format("[connect] USER_SETTINGS missing STOCK route — setting {}={}", key, value));
    json::Json settings = json::Json::object();
    settings[key] = value;
    json::Json body = json::Json::object();
    body["settings"] = settings;
    json::Json frame = json::Json::object();
    frame["body"] = std::move(body);
    frame["type"] = "SAVE_USER_SETTINGS";
    const std::string text = json::write_compact(frame);
    if (ws::debug_enabled()) diag::line(fmt::format("[ws] Writing user settings: {}", text));
    if (auto w = socket.write_text(text); w) {
      debug_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
      pause(stop, t.settings_pause);
    } else {
      debug_line(fmt::format("[connect] WS settings write failed: {} — trying REST fallback",
                             ws::error_from(w.error()).to_string()));
      put_settings_rest(*agent, base_url, csrf_token, jar, settings);
    }
    if (!route) route = std::move(value);
  }

  // The stream thread and the handle share nothing else: this is where the thread says why
  // the platform went, for the handle to tell.
  auto stream_end = std::make_shared<StreamEnd>();
  auto handle = std::make_shared<DxTradeHandle>(DxTradeHandle::Fields{
      .base_url = base_url,
      .csrf_token = csrf_token,
      .tracking_id = std::move(tracking_id),
      .default_stock_route = std::move(route),
      .agent = std::move(*agent),
      .cookie_jar = std::move(jar),
      .current_account = configured ? configured : state.current_account_id(),
      .allow_live = allow_live,
      .stream_end = stream_end,
  });
  auto streamer = std::make_unique<DxTradeStreamer>(std::move(socket), std::move(stream_end),
                                                    std::move(stamper));
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer)};
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  return detail::connect(config, detail::ConnectOptions{});
}

Result<BrokerSession> connect(const Config& config, std::stop_token stop) {
  return detail::connect(config, detail::ConnectOptions{.stop = std::move(stop)});
}

Result<BrokerSession> detail::connect(const Config& config, const ConnectOptions& options) {
  auto session = connect_steps(config, options);
  // Whatever a step made of its cut-short wait, and whatever was built before the stop
  // (released here), the connect was given up.
  if (options.stop.stop_requested()) return std::unexpected(cancelled());
  return session;
}

}  // namespace quillterm::dxtrade
