#include "ibkr/tws/messages.hpp"

#include <utility>

#include "ibkr/tws/wire.hpp"

namespace quillterm::ibkr::tws::msg {

namespace {

using wire::FieldReader;

// Every decoder reads its whole layout and reports a failure once at the end; the request id,
// when the layout has one, is handed back as soon as it is read so a failure can name it.
Incoming finish(FieldReader& r, int id, std::optional<int> req, Incoming ok) {
  if (r.failed()) return Malformed{id, req, r.error()};
  return ok;
}

Incoming decode_error(FieldReader& r) {
  Notice n;
  r.skip(1);  // version
  n.id = r.i32();
  n.code = r.i32();
  n.message = r.unescaped_text();
  // The reject JSON field exists at our version; an error message is too important to drop
  // only because a sender left it out, so it is read when present.
  if (!r.failed() && !r.at_end()) n.advancedOrderRejectJson = r.unescaped_text();
  n.kind = classify_notice(n.id, n.code);
  return finish(r, kError, std::nullopt, std::move(n));
}

Incoming decode_position(FieldReader& r) {
  Position p;
  int version = r.i32();
  p.account = r.text();
  Contract& c = p.contract;
  c.conId = r.i32();
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  c.strike = r.optional_real();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  if (version >= 2) c.tradingClass = r.text();
  p.position = r.decimal();
  if (version >= 3) p.avgCost = r.real();
  return finish(r, kPosition, std::nullopt, std::move(p));
}

Incoming decode_order_status(FieldReader& r) {
  OrderStatus s;
  s.orderId = r.i32();
  s.status = r.text();
  s.filled = r.decimal();
  s.remaining = r.decimal();
  s.avgFillPrice = r.real();
  s.permId = r.i64();
  s.parentId = r.i32();
  s.lastFillPrice = r.real();
  s.clientId = r.i32();
  s.whyHeld = r.text();
  s.mktCapPrice = r.real();
  return finish(r, kOrderStatus, std::nullopt, std::move(s));
}

// A count field followed by `count * group` fields that we pass over.
bool skip_groups(FieldReader& r, std::uint64_t group, std::string& why) {
  int n = r.i32();
  if (r.failed()) return false;
  if (n < 0) {
    why = "field " + std::to_string(r.index() - 1) + ": negative count " + std::to_string(n);
    return false;
  }
  r.skip(static_cast<std::uint64_t>(n) * group);
  return !r.failed();
}

Incoming decode_open_order(FieldReader& r) {
  OpenOrder o;
  Contract& c = o.contract;
  Order& ord = o.order;
  OrderState& st = o.orderState;
  std::string why;
  auto bad = [&](std::string reason) -> Incoming {
    return Malformed{kOpenOrder, std::nullopt, r.failed() ? r.error() : std::move(reason)};
  };

  o.orderId = ord.orderId = r.i32();
  c.conId = r.i32();
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  c.strike = r.optional_real();
  c.right = r.text();
  c.multiplier = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  c.tradingClass = r.text();
  ord.action = r.text();
  ord.totalQuantity = r.decimal();
  ord.orderType = r.text();
  ord.lmtPrice = r.optional_real();
  ord.auxPrice = r.optional_real();
  ord.tif = r.text();
  ord.ocaGroup = r.text();
  ord.account = r.text();
  ord.openClose = r.text();
  r.skip(1);  // origin
  ord.orderRef = r.text();
  ord.clientId = r.i32();
  ord.permId = r.i64();
  ord.outsideRth = r.boolean();
  ord.hidden = r.boolean();
  r.skip(1);  // discretionaryAmt
  ord.goodAfterTime = r.text();
  r.skip(4);  // sharesAllocation, faGroup, faMethod, faPercentage
  ord.modelCode = r.text();
  ord.goodTillDate = r.text();
  // rule80A, percentOffset, settlingFirm, shortSaleSlot, designatedLocation, exemptCode,
  // auctionStrategy, startingPrice, stockRefPrice, delta, stockRangeLower, stockRangeUpper,
  // displaySize, blockOrder, sweepToFill, allOrNone, minQty, ocaType, eTradeOnly,
  // firmQuoteOnly, nbboPriceCap
  r.skip(21);
  ord.parentId = r.i32();
  r.skip(3);  // triggerMethod, volatility, volatilityType
  // TWS writes "None" here for ordinary orders: any non-empty text brings the 8 delta-neutral
  // fields along.
  bool delta_neutral = !r.next().empty();
  r.skip(1);  // deltaNeutralAuxPrice
  if (delta_neutral) r.skip(8);
  // continuousUpdate, referencePriceType, trailStopPrice, trailingPercent, basisPoints,
  // basisPointsType, comboLegsDescrip
  r.skip(7);
  if (!skip_groups(r, 8, why)) return bad(why);  // combo legs
  if (!skip_groups(r, 1, why)) return bad(why);  // order combo leg prices
  if (!skip_groups(r, 2, why)) return bad(why);  // smart combo routing params
  r.skip(2);                                     // scaleInitLevelSize, scaleSubsLevelSize
  std::optional<double> scale_increment = r.optional_real();
  if (scale_increment && *scale_increment > 0) r.skip(7);
  if (!r.next().empty()) r.skip(1);  // hedgeType, hedgeParam
  r.skip(4);                         // optOutSmartRouting, clearingAccount, clearingIntent, notHeld
  if (r.boolean()) r.skip(3);        // delta-neutral contract: conId, delta, price
  if (!r.next().empty()) {           // algoStrategy, then its parameters
    if (!skip_groups(r, 2, why)) return bad(why);
  }
  r.skip(2);  // solicited, whatIf
  st.status = r.text();
  r.skip(9);  // margin figures (what-if only)
  st.commission = r.optional_real();
  st.minCommission = r.optional_real();
  st.maxCommission = r.optional_real();
  st.commissionCurrency = r.text();
  st.warningText = r.text();
  r.skip(2);  // randomizeSize, randomizePrice
  if (ord.orderType == "PEG BENCH") r.skip(5);
  int conditions = r.i32();
  if (r.failed()) return bad({});
  if (conditions < 0) return bad("field " + std::to_string(r.index() - 1) + ": negative count");
  if (conditions > 0) {
    // Order conditions have per-type layouts this client does not read; nothing we keep comes
    // after them, so the message ends here for us.
    return o;
  }
  // adjusted-order fields (8), soft-dollar tier (3), cashQty, dontUseAutoPriceForHedge,
  // isOmsContainer, discretionaryUpToLimitPrice, usePriceMgmtAlgo, duration, postToAts,
  // autoCancelParent, minTradeQty, minCompeteSize, competeAgainstBestOffset, midOffsetAtWhole,
  // midOffsetAtHalf, customerAccount, professionalCustomer, bondAccruedInterest,
  // includeOvernight, extOperator, manualOrderIndicator. Read (not kept) so that a layout
  // that lost fields on the way is noticed.
  r.skip(30);
  return finish(r, kOpenOrder, std::nullopt, std::move(o));
}

Incoming decode_account_summary(FieldReader& r) {
  AccountSummary a;
  r.skip(1);  // version
  a.reqId = r.i32();
  std::optional<int> req = r.failed() ? std::nullopt : std::optional<int>(a.reqId);
  a.row.account = r.text();
  a.row.tag = r.text();
  a.row.value = r.text();
  a.row.currency = r.text();
  return finish(r, kAccountSummary, req, std::move(a));
}

Incoming decode_pnl(FieldReader& r) {
  PnlUpdate u;
  u.reqId = r.i32();
  std::optional<int> req = r.failed() ? std::nullopt : std::optional<int>(u.reqId);
  u.pnl.dailyPnL = r.real();
  if (!r.failed() && !r.at_end()) u.pnl.unrealizedPnL = r.optional_real();
  if (!r.failed() && !r.at_end()) u.pnl.realizedPnL = r.optional_real();
  return finish(r, kPnl, req, std::move(u));
}

Incoming decode_symbol_samples(FieldReader& r) {
  SymbolSamples s;
  s.reqId = r.i32();
  std::optional<int> req = r.failed() ? std::nullopt : std::optional<int>(s.reqId);
  int n = r.i32();
  if (!r.failed() && n < 0) return Malformed{kSymbolSamples, req, "negative count"};
  // No reserve(n): the count is the sender's word, the fields are what actually came.
  for (int i = 0; i < n && !r.failed(); ++i) {
    ContractDescription d;
    d.contract.conId = r.i32();
    d.contract.symbol = r.text();
    d.contract.secType = r.text();
    d.contract.primaryExchange = r.text();
    d.contract.currency = r.text();
    int m = r.i32();
    if (!r.failed() && m < 0) return Malformed{kSymbolSamples, req, "negative count"};
    for (int j = 0; j < m && !r.failed(); ++j) d.derivativeSecTypes.push_back(r.text());
    d.contract.description = r.text();
    d.contract.issuerId = r.text();
    if (!r.failed()) s.descriptions.push_back(std::move(d));
  }
  return finish(r, kSymbolSamples, req, std::move(s));
}

Incoming decode_contract_data(FieldReader& r) {
  ContractData out;
  out.reqId = r.i32();
  std::optional<int> req = r.failed() ? std::nullopt : std::optional<int>(out.reqId);
  ContractDetails& d = out.details;
  Contract& c = d.contract;
  c.symbol = r.text();
  c.secType = r.text();
  c.lastTradeDateOrContractMonth = r.text();
  d.lastTradeDate = r.text();
  c.strike = r.optional_real();
  c.right = r.text();
  c.exchange = r.text();
  c.currency = r.text();
  c.localSymbol = r.text();
  d.marketName = r.text();
  c.tradingClass = r.text();
  c.conId = r.i32();
  d.minTick = r.real();
  c.multiplier = r.text();
  d.orderTypes = r.text();
  d.validExchanges = r.text();
  d.priceMagnifier = r.i32();
  d.underConId = r.i32();
  d.longName = r.unescaped_text();
  c.primaryExchange = r.text();
  d.contractMonth = r.text();
  d.industry = r.text();
  d.category = r.text();
  d.subcategory = r.text();
  d.timeZoneId = r.text();
  d.tradingHours = split_sessions(r.next());
  d.liquidHours = split_sessions(r.next());
  d.evRule = r.text();
  d.evMultiplier = r.real();
  int ids = r.i32();
  if (!r.failed() && ids < 0) return Malformed{kContractData, req, "negative count"};
  for (int i = 0; i < ids && !r.failed(); ++i) {
    std::string tag = r.text();
    std::string value = r.text();
    if (!r.failed()) d.secIdList.emplace_back(std::move(tag), std::move(value));
  }
  d.aggGroup = r.i32();
  d.underSymbol = r.text();
  d.underSecType = r.text();
  d.marketRuleIds = r.text();
  d.realExpirationDate = r.text();
  d.stockType = r.text();
  d.minSize = r.decimal();
  d.sizeIncrement = r.decimal();
  d.suggestedSizeIncrement = r.decimal();
  if (c.secType == "FUND") r.skip(17);  // fund fields
  std::string why;
  if (!skip_groups(r, 2, why) && !r.failed()) return Malformed{kContractData, req, why};
  return finish(r, kContractData, req, std::move(out));
}

Incoming decode_with_id(int id, FieldReader& r, std::string_view payload) {
  switch (id) {
    case kError:
      return decode_error(r);
    case kNextValidId: {
      r.skip(1);
      NextValidId v{r.i32()};
      return finish(r, id, std::nullopt, v);
    }
    case kManagedAccounts: {
      r.skip(1);
      ManagedAccounts m{r.text()};
      return finish(r, id, std::nullopt, std::move(m));
    }
    case kPosition:
      return decode_position(r);
    case kPositionEnd:
      return PositionEnd{};
    case kOrderStatus:
      return decode_order_status(r);
    case kOpenOrder:
      return decode_open_order(r);
    case kOpenOrderEnd:
      return OpenOrderEnd{};
    case kAccountSummary:
      return decode_account_summary(r);
    case kAccountSummaryEnd: {
      r.skip(1);
      AccountSummaryEnd e{r.i32()};
      return finish(r, id, std::nullopt, e);
    }
    case kPnl:
      return decode_pnl(r);
    case kSymbolSamples:
      return decode_symbol_samples(r);
    case kContractData:
      return decode_contract_data(r);
    case kContractDataEnd: {
      r.skip(1);
      ContractDataEnd e{r.i32()};
      return finish(r, id, std::nullopt, e);
    }
    case kExecutionData:
    case kCommissionReport:
      return RawMessage{id, std::string(payload)};
    default:
      return Unknown{id};
  }
}

}  // namespace

Incoming decode(std::string_view payload) {
  FieldReader r(payload);
  // An empty id field would read as 0; it is no message id at all.
  bool empty_id = payload.empty() || payload.front() == '\0';
  int id = r.i32();
  if (r.failed() || empty_id) {
    return Malformed{-1, std::nullopt,
                     "unreadable message id (" + (empty_id ? "field 0: empty" : r.error()) + ")"};
  }
  return decode_with_id(id, r, payload);
}

std::vector<std::string> split_accounts(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::vector<std::string> split_sessions(std::string_view hours) {
  std::vector<std::string> out;
  while (!hours.empty()) {
    auto semi = hours.find(';');
    std::string_view item = hours.substr(0, semi);
    hours = semi == std::string_view::npos ? std::string_view{} : hours.substr(semi + 1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

}  // namespace quillterm::ibkr::tws::msg
