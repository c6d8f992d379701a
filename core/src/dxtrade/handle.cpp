#include "dxtrade/handle.hpp"

#include <fmt/core.h>

#include "diag.hpp"
#include "dxtrade/rest_json.hpp"
#include "dxtrade/session.hpp"
#include "dxtrade/types/wire.hpp"
#include "json.hpp"
#include "json_locate.hpp"
#include "types_json.hpp"

namespace quillterm::dxtrade {

namespace {

using SendResult = std::expected<HttpResponse, HttpError>;

HttpRequest request(std::string method, std::string url, HeaderList headers,
                    std::optional<std::string> body = std::nullopt,
                    std::optional<std::size_t> max_body = kMaxTextBody) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  // Set one by one: a later header replaces an earlier one of the same name.
  for (auto& [k, v] : headers) r.header(std::move(k), std::move(v));
  r.body = std::move(body);
  r.max_body = max_body;
  return r;
}

// The outcome of an order, cancel or close: the body text, or the error. A request that went
// out whole and got no answer (a time-out, a close or reset, the link ended while it waited)
// may have been carried out: its error says so, for the trader to look before sending it
// again. So may one whose success status came without its whole body, since the body is what
// says how the platform took it. A refusal (an error status, whatever became of its body) and
// a request that never went out whole are plain errors.
Result<std::string> text_outcome(SendResult r) {
  if (!r) {
    Error e = error_from(r.error());
    return std::unexpected(r.error().unanswered() ? Error::no_answer(std::move(e)) : std::move(e));
  }
  auto text = r->text();
  if (!text) return std::unexpected(Error::no_answer(Error::io(std::move(text.error()))));
  return std::move(*text);
}

// A body that only feeds a diagnostic line: unreadable gives the empty text.
std::string text_or_empty(const HttpResponse& r) {
  auto text = r.text();
  return text ? std::move(*text) : std::string();
}

// A JSON answer decoded into T; every decoding failure is an I/O error.
template <class T>
Result<T> json_outcome(SendResult r) {
  if (!r) return std::unexpected(error_from(r.error()));
  auto doc = read_json(*r);
  if (!doc) return std::unexpected(Error::io(std::move(doc.error())));
  auto value = json::decode<T>(doc->root(), doc->ctx());
  // Like a syntax error, a wrong shape says where in the answer it lies.
  if (!value)
    return std::unexpected(
        Error::io(json_read_error(json::with_position(value.error(), r->body, doc->root()))));
  return std::move(*value);
}

void pre_check_line(const SendResult& r) {
  if (!r) {
    diag::line(fmt::format("[order] pre-check failed ({}): {}",
                           r.error().is_status() ? "continuing" : "order not sent",
                           r.error().describe()));
    return;
  }
  std::string text = text_or_empty(*r);
  auto doc = json::parse(text);
  if (doc && doc->root().is_object()) {
    const json::Json& v = doc->root();
    auto bp = v.find("resultingBP");
    if (bp != v.end() && bp->is_number()) {
      double effect = 0;
      if (auto e = v.find("estimatedBPEffect"); e != v.end() && e->is_number())
        effect = e->get<double>();
      bool pdt = false;
      if (auto m = v.find("metrics"); m != v.end() && m->is_object())
        if (auto p = m->find("potentialDayTrader"); p != m->end() && p->is_boolean())
          pdt = p->get<bool>();
      diag::line(
          fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}",
                      bp->get<double>(), effect, pdt));
      return;
    }
  }
  diag::line(fmt::format("[order] pre-check response: {}", first_chars(text, 500)));
}

// One subscription request, its lines only with the debug switch. Its failure is returned for
// whoever wants to show it.
Result<void> subscription_put(const DxTradeHandle& h, std::string_view path,
                              const std::string& body, std::string_view sent_tag,
                              std::string_view response_text, std::string_view failed_text) {
  const bool debug = debug_enabled();
  std::string url = h.base_url() + std::string(path);
  if (debug) diag::line(fmt::format("{} PUT {} body={}", sent_tag, url, body));
  auto r = h.agent().send(request("PUT", url, h.auth_headers(), body));
  if (r) {
    std::string text = text_or_empty(*r);
    if (debug) diag::line(fmt::format("{}{}", response_text, first_chars(text, 500)));
    return ok();
  }
  if (debug) diag::line(fmt::format("{}{}", failed_text, r.error().describe()));
  Error e = error_from(r.error());
  return std::unexpected(r.error().unanswered() ? Error::no_answer(std::move(e)) : std::move(e));
}

}  // namespace

DxTradeHandle::DxTradeHandle(Fields f)
    : base_url_(std::move(f.base_url)),
      csrf_token_(std::move(f.csrf_token)),
      tracking_id_(std::move(f.tracking_id)),
      default_stock_route_(std::move(f.default_stock_route)),
      agent_(std::move(f.agent)),
      cookie_jar_(std::move(f.cookie_jar)),
      current_account_(std::move(f.current_account)),
      allow_live_(f.allow_live),
      stream_end_(std::move(f.stream_end)) {
  // A request that waits on a link that is gone (lost, disconnected, quit) would otherwise
  // hold its thread, often the UI thread, for the whole of its time-out.
  if (stream_end_) agent_.abort_when([end = stream_end_] { return end->ended(); });
}

DxTradeHandle::~DxTradeHandle() {
  disconnect();
}

HeaderList DxTradeHandle::auth_headers() const {
  std::lock_guard lock(jar_mutex_);
  return xhr_headers(XhrUse::Rest, base_url_, csrf_token_, tracking_id_,
                     cookie_jar_.to_header_string());
}

auth::CookieJar DxTradeHandle::cookie_jar() const {
  std::lock_guard lock(jar_mutex_);
  return cookie_jar_;
}

std::optional<std::string> DxTradeHandle::current_account() const {
  std::lock_guard lock(account_mutex_);
  return current_account_;
}

std::string DxTradeHandle::account_or_empty() const {
  std::lock_guard lock(account_mutex_);
  return current_account_.value_or(std::string());
}

Result<std::string> DxTradeHandle::place_order(
    const std::string& symbol, const std::string& side, double quantity,
    const std::string& order_type, std::optional<double> limit_price,
    std::optional<double> stop_price, const std::string& time_in_force,
    const std::optional<std::string>& position_effect,
    const std::optional<std::string>& instrument_id) const {
  std::string account = account_or_empty();
  std::string request_id = order_request_id(tracking_id_);
  OrderParams p{
      .symbol = symbol,
      .side = side,
      .quantity = quantity,
      .order_type = order_type,
      .limit_price = limit_price,
      .stop_price = stop_price,
      .time_in_force = time_in_force,
      .position_effect = position_effect,
      .instrument_id = instrument_id,
  };
  std::string payload = order_payload(p, account, default_stock_route_, request_id);
  HeaderList headers = auth_headers();  // one list for both requests
  diag::line(fmt::format("[order] payload: {}", payload));

  // The platform's own client asks for the buying-power effect first; its
  // answer is only reported, the order goes out whatever it says. A pre-check
  // that got no answer at all is another matter: the link is down or stalled,
  // and an order sent behind it could reach the platform long after its price
  // was made, or tie up the screen for a second time-out.
  std::string pre_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  diag::line(fmt::format("[order] POST {} (pre-check)", pre_url));
  auto pre = agent_.send(request("POST", pre_url, headers, payload));
  pre_check_line(pre);
  if (!pre && !pre.error().is_status())
    return std::unexpected(
        Error::http(fmt::format("the platform did not answer the order check — order not sent ({})",
                                pre.error().describe())));

  std::string url = base_url_ + "/api/orders/single";
  diag::line(fmt::format("[order] POST {} (order)", url));
  return text_outcome(agent_.send(request("POST", url, std::move(headers), std::move(payload))));
}

Result<std::string> DxTradeHandle::cancel_order(const std::string& account_id,
                                                const std::string& order_id) const {
  std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                                account_id, order_id);
  return text_outcome(agent_.send(request("DELETE", url, auth_headers())));
}

Result<std::string> DxTradeHandle::close_position(const std::string& position_code,
                                                  const std::string& symbol) const {
  types::ClosePositionRequest body{
      .positionKey = {.accountId = current_account(),
                      .positionCode = position_code,
                      .symbol = symbol},
      .requestId = close_request_id(),
  };
  HeaderList headers = auth_headers();
  bool has_type = false;
  for (const auto& [k, v] : headers)
    if (k == "Content-Type") has_type = true;
  if (!has_type) headers.emplace_back("Content-Type", "application/json");
  return text_outcome(agent_.send(
      request("POST", base_url_ + "/api/positions/close", std::move(headers), body.to_json())));
}

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(const std::string& text) const {
  std::string url = fmt::format(
      "{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE",
      base_url_, text);
  auto decoded = json_outcome<types::MultiAssetSuggestResponse>(
      agent_.send(request("GET", url, auth_headers(), std::nullopt, std::nullopt)));
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  std::vector<SymbolSuggest> out;
  out.reserve(decoded->root.suggests.size());
  for (auto& s : decoded->root.suggests) {
    out.push_back(SymbolSuggest{
        // The id in the form the stream's account ids take: a string as is,
        // anything else as its compact JSON text; a null id stays absent.
        .id = s.id ? std::optional<std::string>(types::value_to_string(s.id->get())) : std::nullopt,
        .name = std::move(s.name),
        .description = std::move(s.description),
        .type = std::move(s.type),
        .exchange = std::move(s.exchange),
        .tickSize = s.tickSize,
    });
  }
  return out;
}

Result<Instrument> DxTradeHandle::get_instrument_info(const std::string& symbol) const {
  std::string url =
      fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                  base_url_, symbol);
  return json_outcome<Instrument>(
      agent_.send(request("GET", url, auth_headers(), std::nullopt, std::nullopt)));
}

Result<void> DxTradeHandle::switch_account(const std::string& account_id) const {
  {
    // Held for the whole request, so that no header list is built from a jar
    // that the switch's answer is about to change.
    std::lock_guard lock(jar_mutex_);
    auto r = auth::switch_account(agent_, base_url_, csrf_token_, account_id, cookie_jar_);
    if (!r) return r;
  }
  std::lock_guard lock(account_mutex_);
  current_account_ = account_id;
  return ok();
}

Result<void> DxTradeHandle::follow_account(const Account& account) const {
  // The platform's choice does not lift the live guard: a switch to a live account in a web
  // window must not let this terminal trade there.
  if (!allow_live_ && account.paperMoney != true)
    return std::unexpected(Error::live_account_guard(account.id, account.paperMoney));
  std::lock_guard lock(account_mutex_);
  current_account_ = account.id;
  return ok();
}

Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) const {
  auto instruments = subscription_put(
      *this, "/api/instruments/subscribeInstrumentSymbols", instrument_subscription_body(symbols),
      "[instruments]", "[instruments] subscribe response: ", "[instruments] subscribe failed: ");
  // A first request without an answer means a link that is not carrying: a second one behind it
  // would only wait out a time-out of its own.
  if (!instruments && instruments.error().unanswered) return instruments;
  auto quotes = subscription_put(
      *this, "/api/marketdata", market_data_body(symbols), "[quotes]",
      "[quotes] marketdata subscribe response: ", "[quotes] marketdata subscribe failed: ");
  if (!quotes) return quotes;
  return instruments;
}

Result<void> DxTradeHandle::subscribe_depth(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove) const {
  (void)subscription_put(
      *this, "/api/marketdepth", market_depth_body(add, remove), "[depth]",
      "[depth] marketdepth subscribe response: ", "[depth] marketdepth subscribe failed: ");
  return ok();
}

Result<void> DxTradeHandle::subscribe_timeandsale(const std::vector<std::string>& add,
                                                  const std::vector<std::string>& remove) const {
  (void)subscription_put(
      *this, "/api/timeandsale", time_and_sales_body(add, remove), "[tas]",
      "[tas] timeandsale subscribe response: ", "[tas] timeandsale subscribe failed: ");
  return ok();
}

Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
  const bool debug = debug_enabled();
  std::string url =
      fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  if (debug) diag::line(fmt::format("[orders] POST {}", url));
  // The orders come back as ORDERS messages on the stream; the answer itself
  // carries nothing we need, but a request that failed means none will come.
  auto r = agent_.send(request("POST", url, auth_headers(), std::string()));
  if (debug) {
    if (r)
      diag::line("[orders] historyToOrders request accepted");
    else
      diag::line(fmt::format("[orders] historyToOrders failed: {}", r.error().describe()));
  }
  if (!r) return std::unexpected(error_from(r.error()));
  return ok();
}

Result<void> DxTradeHandle::request_short_locate(const std::string& symbol,
                                                 std::int64_t quantity) const {
  const bool debug = debug_enabled();
  std::string url = fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}",
                                base_url_, account_or_empty(), symbol, quantity);
  if (debug) diag::line(fmt::format("[sls] POST {}", url));
  auto r = agent_.send(request("POST", url, auth_headers(), std::string()));
  if (!r) {
    std::string what = r.error().describe();
    if (debug) diag::line(fmt::format("[sls] issue failed: {}", what));
    return std::unexpected(Error::http(fmt::format("Short locate issue failed: {}", what)));
  }
  std::string text = text_or_empty(*r);
  if (debug) diag::line(fmt::format("[sls] issue response: {}", first_chars(text, 500)));
  return ok();
}

Result<void> DxTradeHandle::accept_short_locate(const std::string& id) const {
  const bool debug = debug_enabled();
  std::string url = fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}",
                                base_url_, account_or_empty(), id);
  if (debug) diag::line(fmt::format("[sls] POST {} (accept)", url));
  auto r = agent_.send(request("POST", url, auth_headers(), std::string()));
  if (!r) {
    std::string what = r.error().describe();
    if (debug) diag::line(fmt::format("[sls] accept failed: {}", what));
    return std::unexpected(Error::http(fmt::format("Short locate accept failed: {}", what)));
  }
  return ok();
}

Result<void> DxTradeHandle::decline_short_locate(const std::string& id) const {
  const bool debug = debug_enabled();
  std::string url = fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                                account_or_empty(), id);
  if (debug) diag::line(fmt::format("[sls] POST {} (decline)", url));
  auto r = agent_.send(request("POST", url, auth_headers(), std::string()));
  if (!r) {
    std::string what = r.error().describe();
    if (debug) diag::line(fmt::format("[sls] decline failed: {}", what));
    return std::unexpected(Error::http(fmt::format("Short locate decline failed: {}", what)));
  }
  return ok();
}

void DxTradeHandle::disconnect() const {
  if (stream_end_) stream_end_->disconnected();
}

std::optional<std::string> DxTradeHandle::connection_lost_reason() const {
  return stream_end_ ? stream_end_->reason() : std::nullopt;
}

std::optional<std::int64_t> DxTradeHandle::quiet_seconds() const {
  return stream_end_ ? stream_end_->quiet_seconds() : std::nullopt;
}

}  // namespace quillterm::dxtrade
