/*
 * Turns one WebSocket envelope into a DxTradeMessage by choosing a decoder from the envelope's
 * type text, and defines the JSON decoders for the body records that step reads.
 * WsEnvelope::into_message builds a BodyDecoder on the envelope and calls run once. Each branch
 * decodes the body with json::decode_kind, reshapes the record into one variant alternative, and
 * turns any decode failure into Unknown carrying the envelope's own type and body. The decoder
 * moves the envelope's type, body and account text out, so one envelope serves one run. Orders
 * also pass through fix_up_order, and MESSAGE bodies are only searched for an order rejection.
 */
#include "dxtrade/types/message.hpp"

#include <fmt/core.h>

#include "debug_form.hpp"
#include "diag.hpp"
#include "types_json.hpp"

namespace quillterm::dxtrade::types {

namespace {

using Msg = DxTradeMessage;

// The text a key of an object holds; a missing key, a value that is not a
// string, or a value that is not an object at all all give the empty text.
std::string_view text_at(const Json& obj, std::string_view key) {
  // The returned view points into the string held by obj, so it lives only as long as that value;
  // callers copy it into std::string before the body can be moved away.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// A MESSAGE body reports order events as a list of log entries; the first
// trade-log entry of a rejected order that gives a reason is the rejection.
std::optional<Msg::OrderRejection> find_rejection(const Json& body) {
  // The body is an array here because message() checks that first; entries are tried in order, so
  // an entry whose orderStatus is REJECTED but whose rejectReason is empty is skipped and the next
  // entry is tried.
  for (const auto& el : body) {
    if (text_at(el, "messageCategory") != "TRADE_LOG") continue;
    // el is known to be an object at this point, because text_at found a matching messageCategory,
    // which it only does for objects.
    auto p = el.find("parametersTO");
    if (p == el.end()) continue;
    if (text_at(*p, "orderStatus") != "REJECTED") continue;
    std::string_view reason = text_at(*p, "rejectReason");
    if (reason.empty()) continue;
    // *p is an object here as well, since text_at matched its orderStatus; the finds below
    // therefore search object keys.
    std::string_view code;
    // orderKey wins over orderCode; when neither is a string the code stays empty and the
    // rejection is still returned.
    if (auto k = p->find("orderKey"); k != p->end() && k->is_string())
      code = k->get_ref<const std::string&>();
    else if (auto c = p->find("orderCode"); c != p->end() && c->is_string())
      code = c->get_ref<const std::string&>();
    return Msg::OrderRejection{std::string(code), std::string(text_at(*p, "symbol")),
                               std::string(reason)};
  }
  // Without a qualifying entry, message() reports the whole MESSAGE as Unknown.
  return std::nullopt;
}

// Decodes the envelope's body by its type text; holds what every branch needs.
class BodyDecoder {
 public:
  // Keeps a reference to the envelope, so the decoder must not outlive it; the debug switch is
  // read once here, and the account id is turned into text up front because the metrics, orders
  // and positions branches move it into their result.
  explicit BodyDecoder(WsEnvelope& env)
      : env_(env),
        ctx_(env.ctx()),
        debug_(debug_enabled()),
        account_(value_to_string(env.accountId)) {}

  Msg run();

 private:
  // Moves type and body out of the envelope, so each branch returns straight after calling it and
  // reads nothing from env_ afterwards.
  Msg unknown() { return Msg{Msg::Unknown{std::move(env_.type), std::move(env_.body)}}; }

  // The failure rule: one line when debugging, then the envelope as it came.
  Msg failed(std::string_view what, const JsonError& e) {
    if (debug_) diag::line(fmt::format("[ws] Failed to parse {}: {}", what, e.message));
    return unknown();
  }
  // The label reads like "ORDERS body"; default_routes and user_settings pass a label of their own
  // without the word body.
  Msg failed_body(const JsonError& e) { return failed(env_.type + " body", e); }

  // Called before decoding, so the raw body is still logged when the decode that follows fails.
  void raw_body_line() {
    if (debug_)
      diag::line(fmt::format("[ws] {} raw body: {}", env_.type, json::write_compact(env_.body)));
  }

  template <class T>
  json::JResult<T> decode() {
    // Each branch calls this once; the result holds either the record or a JsonError that failed()
    // turns into Unknown.
    return json::decode_kind<T>(env_.body, ctx_);
  }

  Msg accounts();
  Msg account_switched();
  Msg account_metrics();
  Msg orders();
  Msg positions();
  Msg quote();
  Msg trade();
  Msg summary();
  Msg short_locate_destinations();
  Msg short_locate_orders();
  Msg short_locate_update();
  Msg instruments();
  Msg default_routes();
  Msg user_settings();
  Msg ladder();
  Msg time_and_sale();
  Msg message();

  WsEnvelope& env_;
  json::Ctx ctx_;
  bool debug_;
  std::string account_;
};

// Type texts must match exactly, case included. SHORT_LOCATE_ORDER goes to the list decoder, while
// the four other short-locate types share the single-request decoder.
Msg BodyDecoder::run() {
  const std::string& t = env_.type;
  if (t == "ACCOUNTS") return accounts();
  if (t == "ACCOUNT_SWITCHED") return account_switched();
  if (t == "ACCOUNT_METRICS") return account_metrics();
  if (t == "ORDERS") return orders();
  if (t == "POSITIONS") return positions();
  if (t == "QUOTE") return quote();
  if (t == "TRADE") return trade();
  if (t == "SUMMARY") return summary();
  if (t == "SHORT_LOCATE_DESTINATIONS") return short_locate_destinations();
  if (t == "SHORT_LOCATE_ORDER") return short_locate_orders();
  if (t == "SHORT_LOCATE_UPDATE" || t == "SHORT_LOCATE_QUOTE" || t == "SHORT_LOCATE_STATUS" ||
      t == "SHORT_LOCATE_REQUEST")
    return short_locate_update();
  if (t == "INSTRUMENTS") return instruments();
  if (t == "KSDQ_DEFAULT_BROKERAGE_ROUTING") return default_routes();
  if (t == "USER_SETTINGS") return user_settings();
  if (t == "LADDER") return ladder();
  if (t == "TIME_AND_SALE") return time_and_sale();
  if (t == "MESSAGE") return message();
  // The frame parser reports unhandled messages itself.
  return unknown();
}

Msg BodyDecoder::accounts() {
  auto b = decode<AccountsBody>();
  if (!b) return failed_body(b.error());
  return Msg{Msg::Accounts{std::move(b->availableAccounts), std::move(b->currentAccount)}};
}

// There is no decode step here, so a body without a string accountId gives an empty id rather than
// a failure.
Msg BodyDecoder::account_switched() {
  std::string id(text_at(env_.body, "accountId"));
  if (debug_) diag::line(fmt::format("[ws] ACCOUNT_SWITCHED to {}", id));
  return Msg{Msg::AccountSwitched{std::move(id)}};
}

Msg BodyDecoder::account_metrics() {
  auto b = decode<AccountMetricsBody>();
  if (!b) return failed_body(b.error());
  // A metrics message without figures carries nothing to show; not an error.
  if (!b->allMetrics) return unknown();
  // account_ is moved out, which is harmless because a decoder runs only one branch.
  return Msg{Msg::AccountMetrics{std::move(*b->allMetrics), std::move(account_)}};
}

Msg BodyDecoder::orders() {
  raw_body_line();
  auto orders = decode<std::vector<Order>>();
  if (!orders) return failed_body(orders.error());
  // fix_up_order must see the account text before the next line moves account_ into the result;
  // with the order swapped it would get a moved-from string.
  for (auto& o : *orders) fix_up_order(o, account_);
  return Msg{Msg::Orders{std::move(account_), std::move(*orders)}};
}

Msg BodyDecoder::positions() {
  raw_body_line();
  auto positions = decode<std::vector<Position>>();
  if (!positions) return failed_body(positions.error());
  return Msg{Msg::Positions{std::move(account_), std::move(*positions)}};
}

// Wires without a symbol are dropped, so three wires of which one lacks a symbol give two quotes;
// markPrice becomes the last price and date the time.
Msg BodyDecoder::quote() {
  auto wires = decode<std::vector<QuoteWire>>();
  if (!wires) return failed_body(wires.error());
  Msg::Quote out;
  out.quotes.reserve(wires->size());
  for (auto& w : *wires) {
    if (!w.symbol) continue;
    PriceQuote q;
    q.bid = w.bid;
    q.ask = w.ask;
    q.last = w.markPrice;
    q.time = w.date;
    q.symbol = std::move(*w.symbol);
    out.quotes.push_back(std::move(q));
  }
  return Msg{std::move(out)};
}

// Same shape as quote(): wires without a symbol are dropped, and only last, time and volume are
// copied into each PriceQuote.
Msg BodyDecoder::trade() {
  auto wires = decode<std::vector<TradeWire>>();
  if (!wires) return failed_body(wires.error());
  Msg::Trade out;
  out.quotes.reserve(wires->size());
  for (auto& w : *wires) {
    if (!w.symbol) continue;
    PriceQuote q;
    q.last = w.last;
    q.time = w.time;
    q.volume = w.volume;
    q.symbol = std::move(*w.symbol);
    out.quotes.push_back(std::move(q));
  }
  return Msg{std::move(out)};
}

Msg BodyDecoder::summary() {
  auto wires = decode<std::vector<SummaryWire>>();
  if (!wires) return failed_body(wires.error());
  // The decoded summaries only decide between success and failure; a good body always gives an
  // empty Summary, and a malformed one gives Unknown.
  return Msg{Msg::Summary{}};
}

Msg BodyDecoder::short_locate_destinations() {
  auto b = decode<ShortLocateDestinationsBody>();
  if (!b) return failed_body(b.error());
  return Msg{Msg::ShortLocateDestinations{std::move(b->destinationCodes)}};
}

Msg BodyDecoder::short_locate_orders() {
  raw_body_line();
  auto wires = decode<std::vector<ShortLocateOrderWire>>();
  if (!wires) return failed_body(wires.error());
  Msg::ShortLocateOrders out;
  out.requests.reserve(wires->size());
  // into_request consumes each wire, so its strings move into the request.
  for (auto& w : *wires) out.requests.push_back(std::move(w).into_request());
  return Msg{std::move(out)};
}

Msg BodyDecoder::short_locate_update() {
  raw_body_line();
  auto b = decode<ShortLocateUpdateBody>();
  if (!b) return failed_body(b.error());
  auto request = std::move(*b).into_request();
  // A body naming neither id nor requestId yields no request; this gets its own diagnostic line
  // instead of going through failed().
  if (!request) {
    if (debug_)
      diag::line(fmt::format("[ws] Failed to convert {} body to ShortLocateRequest", env_.type));
    return unknown();
  }
  return Msg{Msg::ShortLocateUpdate{std::move(*request)}};
}

Msg BodyDecoder::instruments() {
  auto instruments = decode<std::vector<Instrument>>();
  if (!instruments) return failed_body(instruments.error());
  return Msg{Msg::Instruments{std::move(*instruments)}};
}

Msg BodyDecoder::default_routes() {
  auto b = decode<DefaultRoutesBody>();
  if (!b) return failed("KSDQ_DEFAULT_BROKERAGE_ROUTING", b.error());
  if (debug_) diag::line(fmt::format("[ws] DEFAULT_ROUTES: {}", debug_form(b->defaultRoutes)));
  return Msg{Msg::DefaultRoutes{std::move(b->defaultRoutes)}};
}

Msg BodyDecoder::user_settings() {
  auto b = decode<UserSettingsBody>();
  if (!b) return failed("USER_SETTINGS", b.error());
  if (debug_) diag::line(fmt::format("[ws] USER_SETTINGS: {} keys", b->settings.size()));
  return Msg{Msg::UserSettings{std::move(b->settings)}};
}

Msg BodyDecoder::ladder() {
  auto books = decode<std::vector<LadderBookWire>>();
  if (!books) return failed_body(books.error());
  return Msg{Msg::Ladder{std::move(*books)}};
}

Msg BodyDecoder::time_and_sale() {
  auto symbols = decode<std::vector<TimeAndSaleSymbolWire>>();
  if (!symbols) return failed_body(symbols.error());
  return Msg{Msg::TimeAndSale{std::move(*symbols)}};
}

Msg BodyDecoder::message() {
  // A non-array body, or one without a rejection, passes through as Unknown with no diagnostic
  // line.
  if (!env_.body.is_array()) return unknown();
  auto rejection = find_rejection(env_.body);
  if (!rejection) return unknown();
  // A rejected order must reach the trader even without the debug switch.
  diag::line(fmt::format("[ws] ORDER REJECTED: symbol={} reason={}", rejection->symbol,
                         rejection->reason));
  // The message is returned as an OrderRejection, not as Unknown.
  return Msg{std::move(*rejection)};
}

}  // namespace

// Each step fills a field only while it is empty. A quantity of -100 with no side gives SELL, and
// 0 or any positive quantity gives BUY. For transactionTime, lastFillTime is preferred over
// modifiedTime. An empty account text leaves account unset.
void fix_up_order(Order& o, const std::string& account) {
  if (!o.account && !account.empty()) o.account = account;
  if (!o.instrument && o.instruments) {
    const Json& ins = o.instruments->get();
    // Object keys are held in ascending byte order: the first is the smallest.
    if (ins.is_object() && !ins.empty()) o.instrument = ins.items().begin().key();
  }
  if (!o.side && o.quantity) o.side = *o.quantity < 0 ? "SELL" : "BUY";
  if (!o.tif && o.timeInForce) o.tif = o.timeInForce;
  if (!o.issueTime && o.createdTime)
    o.issueTime = quillterm::types::epoch_ms_to_iso(*o.createdTime);
  if (!o.transactionTime) {
    if (o.lastFillTime)
      o.transactionTime = quillterm::types::epoch_ms_to_iso(*o.lastFillTime);
    else if (o.modifiedTime)
      o.transactionTime = quillterm::types::epoch_ms_to_iso(*o.modifiedTime);
  }
}

// The rvalue qualifier marks the envelope as consumed, since the decoder moves its type, body and
// account out.
DxTradeMessage WsEnvelope::into_message() && {
  return BodyDecoder(*this).run();
}

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

using namespace quillterm::dxtrade::types;

JResult<AccountsBody> Decoder<AccountsBody>::decode(const Json& v, const Ctx& ctx) {
  using B = AccountsBody;
  // The spec is a function-local static, built on the first call and shared by later calls; the
  // language makes that first construction happen only once even across threads.
  static const RecordSpec<B> spec("struct AccountsBody",
                                  {
                                      field("currentAccount", &B::currentAccount),
                                      field("availableAccounts", &B::availableAccounts),
                                  });
  // In the positional form the current account must be there, if only as null.
  if (v.is_array() && v.empty())
    return std::unexpected(invalid_length(0, "struct AccountsBody with 2 elements"));
  // Only the empty positional form is refused above; any other shape, including a one-element
  // array, is left to the spec.
  return spec.decode(v, ctx);
}

JResult<AccountMetricsBody> Decoder<AccountMetricsBody>::decode(const Json& v, const Ctx& ctx) {
  using B = AccountMetricsBody;
  static const RecordSpec<B> spec("struct AccountMetricsBody",
                                  {
                                      field("allMetrics", &B::allMetrics),
                                  });
  return spec.decode(v, ctx);
}

JResult<QuoteWire> Decoder<QuoteWire>::decode(const Json& v, const Ctx& ctx) {
  using W = QuoteWire;
  // Each field entry names the JSON key that its member is read from.
  static const RecordSpec<W> spec("struct QuoteWire", {
                                                          field("symbol", &W::symbol),
                                                          field("bid", &W::bid),
                                                          field("ask", &W::ask),
                                                          field("markPrice", &W::markPrice),
                                                          field("date", &W::date),
                                                      });
  return spec.decode(v, ctx);
}

JResult<TradeWire> Decoder<TradeWire>::decode(const Json& v, const Ctx& ctx) {
  using W = TradeWire;
  static const RecordSpec<W> spec("struct TradeWire", {
                                                          field("symbol", &W::symbol),
                                                          field("last", &W::last),
                                                          field("volume", &W::volume),
                                                          field("quantity", &W::quantity),
                                                          field("time", &W::time),
                                                          field("lastDirection", &W::lastDirection),
                                                      });
  return spec.decode(v, ctx);
}

JResult<SummaryWire> Decoder<SummaryWire>::decode(const Json& v, const Ctx& ctx) {
  using W = SummaryWire;
  static const RecordSpec<W> spec("struct SummaryWire",
                                  {
                                      field("symbol", &W::symbol),
                                      field("dayHigh", &W::dayHigh),
                                      field("dayLow", &W::dayLow),
                                      field("dayOpen", &W::dayOpen),
                                      field("dayClosePrice", &W::dayClosePrice),
                                      field("prevDayClose", &W::prevDayClose),
                                      field("openInterest", &W::openInterest),
                                      field("quantity", &W::quantity),
                                  });
  return spec.decode(v, ctx);
}

JResult<ShortLocateDestinationsBody> Decoder<ShortLocateDestinationsBody>::decode(const Json& v,
                                                                                  const Ctx& ctx) {
  using B = ShortLocateDestinationsBody;
  static const RecordSpec<B> spec("struct ShortLocateDestinationsBody",
                                  {
                                      field("destinationCodes", &B::destinationCodes),
                                  });
  return spec.decode(v, ctx);
}

JResult<UserSettingsBody> Decoder<UserSettingsBody>::decode(const Json& v, const Ctx& ctx) {
  using B = UserSettingsBody;
  // settings is marked required, so a body without it fails, and user_settings() logs that failure
  // under the label USER_SETTINGS.
  static const RecordSpec<B> spec("struct UserSettingsBody",
                                  {
                                      field("settings", &B::settings, /*required=*/true),
                                  });
  return spec.decode(v, ctx);
}

JResult<DefaultRoutesBody> Decoder<DefaultRoutesBody>::decode(const Json& v, const Ctx& ctx) {
  using B = DefaultRoutesBody;
  // defaultRoutes is required in the same way, so a body without it becomes Unknown after a
  // diagnostic line labelled KSDQ_DEFAULT_BROKERAGE_ROUTING.
  static const RecordSpec<B> spec("struct DefaultRoutesBody",
                                  {
                                      field("defaultRoutes", &B::defaultRoutes, true),
                                  });
  return spec.decode(v, ctx);
}

}  // namespace quillterm::json
