// DxTradeHandle: the DXtrade web session as the rest of the system holds it,
// and its broker operations as REST calls under the base URL.
//
//   DxTradeHandle::Fields f{.base_url = base, .csrf_token = s.csrf_token,
//                           .tracking_id = tid, .default_stock_route = route,
//                           .agent = std::move(agent), .cookie_jar = std::move(s.jar),
//                           .current_account = account, .allow_live = allow_live};
//   std::shared_ptr<const BrokerHandle> h = std::make_shared<DxTradeHandle>(std::move(f));
//
// Every operation blocks its thread for the whole exchange, or until the link ends (lost,
// disconnected, the handle let go): then every request in flight stops at once and fails; an
// order, close or cancel that had gone out fails marked as unanswered. The handle may be
// called from several threads: the cookie jar and the current account sit
// behind two locks that are never held together, and none is held across a
// request except the jar's during an account switch.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker.hpp"
#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/stream_end.hpp"

namespace quillterm::dxtrade {

class DxTradeHandle final : public BrokerHandle {
 public:
  // The handle's fields, in record order; filled by the connect sequence.
  struct Fields {
    std::string base_url;  // already without trailing "/"
    std::string csrf_token;
    std::string tracking_id;
    std::optional<std::string> default_stock_route;
    HttpAgent agent;
    auth::CookieJar cookie_jar;
    std::optional<std::string> current_account;
    bool allow_live = false;
    // Shared with the streamer of the same connect; none: no reason is ever known.
    std::shared_ptr<StreamEnd> stream_end = nullptr;
  };

  explicit DxTradeHandle(Fields fields);
  // The last holder letting go ends the connection as disconnect() does: nothing could ask
  // for the stream's reason any more, and its thread would otherwise run on until the next
  // event found the receiver gone.
  ~DxTradeHandle() override;

  // The 16 headers of the REST calls; the Cookie value is the jar's text at
  // this moment (read under the jar's lock). Never fails.
  HeaderList auth_headers() const;

  const std::string& base_url() const { return base_url_; }
  const std::string& csrf_token() const { return csrf_token_; }
  const std::string& tracking_id() const { return tracking_id_; }
  const std::optional<std::string>& default_stock_route() const { return default_stock_route_; }
  const HttpAgent& agent() const { return agent_; }
  bool allow_live() const { return allow_live_; }
  // Copies, each taken under its lock.
  auth::CookieJar cookie_jar() const;
  std::optional<std::string> current_account() const;

  // ---- BrokerHandle ----
  Result<std::string> place_order(const std::string& symbol, const std::string& side,
                                  double quantity, const std::string& order_type,
                                  std::optional<double> limit_price,
                                  std::optional<double> stop_price,
                                  const std::string& time_in_force,
                                  const std::optional<std::string>& position_effect,
                                  const std::optional<std::string>& instrument_id) const override;
  Result<std::string> cancel_order(const std::string& account_id,
                                   const std::string& order_id) const override;
  Result<std::string> close_position(const std::string& position_code,
                                     const std::string& symbol) const override;
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string& text) const override;
  Result<Instrument> get_instrument_info(const std::string& symbol) const override;
  Result<void> switch_account(const std::string& account_id) const override;
  // The platform made `account` current on this session: later orders, closes and short
  // locates carry its id. A live account is refused as the connect refuses it, unless
  // allow_live; the account then stays as it was.
  Result<void> follow_account(const Account& account) const override;
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) const override;
  Result<void> subscribe_depth(const std::vector<std::string>& add,
                               const std::vector<std::string>& remove) const override;
  Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                     const std::vector<std::string>& remove) const override;
  std::string broker_name() const override { return "dxtrade"; }
  Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
  Result<void> request_short_locate(const std::string& symbol,
                                    std::int64_t quantity) const override;
  Result<void> accept_short_locate(const std::string& id) const override;
  Result<void> decline_short_locate(const std::string& id) const override;
  // The connection is ended on purpose: the stream's end is then no lost connection. The
  // stream thread is woken from its read and ends at once (it closes the socket); the REST
  // calls keep working.
  void disconnect() const override;
  // Why the stream thread ended, once it has ended on a close from the platform or a failed
  // read, and unless disconnect() came first.
  std::optional<std::string> connection_lost_reason() const override;
  // While the stream's keep-alive ping is unanswered: the whole seconds since the stream last
  // received any bytes.
  std::optional<std::int64_t> quiet_seconds() const override;

 private:
  std::string account_or_empty() const;

  const std::string base_url_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  const std::optional<std::string> default_stock_route_;
  HttpAgent agent_;
  mutable std::mutex jar_mutex_;
  mutable auth::CookieJar cookie_jar_;  // guarded by jar_mutex_
  mutable std::mutex account_mutex_;
  mutable std::optional<std::string> current_account_;  // guarded by account_mutex_
  const bool allow_live_;
  const std::shared_ptr<StreamEnd> stream_end_;
};

}  // namespace quillterm::dxtrade
