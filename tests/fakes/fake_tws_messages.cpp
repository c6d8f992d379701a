/*
 * Each builder returns the fields of one server message as text, ready for FakeTwsSession::send to
 * frame. Apart from version_answer, the first field is the message id. Some messages then carry a
 * version field, while others such as open_order, order_status, pnl and contract_details go
 * straight on to their ids. Most builders put their arguments at fixed positions. open_order,
 * symbol_samples and contract_details also append counted or optional groups whose presence and
 * sizes come from their arguments, so their field count varies.
 */
#include "tests/fakes/fake_tws_messages.hpp"

namespace quillterm::fakes::tws_msg {

namespace {
const std::string kMax = "1.7976931348623157E308";
const std::string kUnsetInt = "2147483647";
}  // namespace

// The opening reply has no message id: just the server version and the connection time.
TwsFields version_answer(int version, std::string connection_time) {
  return {std::to_string(version), std::move(connection_time)};
}

TwsFields managed_accounts(std::string list) {
  return {"15", "1", std::move(list)};
}

TwsFields next_valid_id(int order_id) {
  return {"9", "1", std::to_string(order_id)};
}

TwsFields current_time(long long epoch_seconds) {
  return {"49", "1", std::to_string(epoch_seconds)};
}

// reject_json is written even when empty, so an error always has six fields.
TwsFields error(int id, int code, std::string text, std::string reject_json) {
  return {
      "4", "2", std::to_string(id), std::to_string(code), std::move(text), std::move(reject_json)};
}

// The literals fill the contract fields that PositionSpec does not set, keeping account at index 2
// and avgCost at index 15.
TwsFields position(const PositionSpec& p) {
  return {"61", "3", p.account,  p.conId,    p.symbol,      p.secType,      "",         "0",
          "",   "",  p.exchange, p.currency, p.localSymbol, p.tradingClass, p.position, p.avgCost};
}

TwsFields position_end() {
  return {"62", "1"};
}

// Indices in the markers count from 0 at the message id and hold for the default spec. With no
// optional groups the list ends at index 140, which makes the 141 fields named in the header.
TwsFields open_order(const OpenOrderSpec& o) {
  TwsFields f = {"5",         o.orderId,   o.conId,    o.symbol,   o.secType,
                 "",          "0",         "?",        "",         "SMART",
                 "USD",       o.symbol,    "NMS",      o.action,   o.totalQuantity,
                 o.orderType, o.lmtPrice,  o.auxPrice, o.tif,      "",
                 o.account,   "",          "0",        o.orderRef, o.clientId,
                 o.permId,    o.outsideRth};
  // 27 hidden .. 47 stockRangeUpper
  for (const char* v : {"0", "0", "", "",   "",  "", "", "", "", "0", "",
                        "",  "0", "", "-1", "0", "", "", "", "", ""}) {
    f.push_back(v);
  }
  // 48 displaySize .. 56 nbboPriceCap
  for (const char* v : {"2147483647", "0", "0", "0", "", "3", "0", "0", ""}) f.push_back(v);
  f.push_back(o.parentId);               // 57
  f.insert(f.end(), {"0", "", "0"});     // triggerMethod, volatility, volatilityType
  f.push_back(o.deltaNeutralOrderType);  // 61
  f.push_back("");                       // 62 deltaNeutralAuxPrice
  // The eight delta-neutral fields appear only for a non-empty type. The default "None" keeps
  // them, and an empty type shifts every later index down by 8.
  if (!o.deltaNeutralOrderType.empty()) {
    f.insert(f.end(), {"0", "", "", "", "?", "0", "0", ""});  // 63-70
  }
  f.insert(f.end(), {"0", "0", "", "", "", "", ""});  // 71-77
  f.push_back(std::to_string(o.comboLegs));           // 78
  // Each combo leg adds 8 fixed fields after the count at 78; comboLegs = 2 adds 16 and moves
  // every later field along by 16.
  for (int i = 0; i < o.comboLegs; ++i) {
    f.insert(f.end(), {"1234", "1", "BUY", "SMART", "0", "0", "", "-1"});
  }
  f.push_back(std::to_string(o.orderComboLegPrices));  // 79
  for (int i = 0; i < o.orderComboLegPrices; ++i) f.push_back("1.5");
  f.push_back(std::to_string(o.smartComboParams));  // 80
  // Each smart combo param is a tag and value pair, 2 fields.
  for (int i = 0; i < o.smartComboParams; ++i) f.insert(f.end(), {"NonGuaranteed", "1"});
  f.insert(f.end(), {"", ""});         // 81-82 scale level sizes
  // With scale set, 83 holds a value followed by 7 more fields; otherwise 83 is empty and nothing
  // follows it.
  f.push_back(o.scale ? "0.05" : "");  // 83
  if (o.scale) f.insert(f.end(), {"", "", "", "0", "", "", "0"});
  f.push_back(o.hedge ? "D" : "");  // 84
  if (o.hedge) f.push_back("0.5");
  f.insert(f.end(), {"0", "", "IB", "0"});          // 85-88
  f.push_back(o.deltaNeutralContract ? "1" : "0");  // 89
  // A delta-neutral contract adds 3 fields after its flag.
  if (o.deltaNeutralContract) f.insert(f.end(), {"12345", "0.5", "100.0"});
  // algoParams -1 leaves 90 empty with no count. 0 or more writes "Adaptive", then the count, then
  // that many pairs, so algoParams = 0 adds only the count field.
  f.push_back(o.algoParams >= 0 ? "Adaptive" : "");  // 90
  if (o.algoParams >= 0) {
    f.push_back(std::to_string(o.algoParams));
    for (int i = 0; i < o.algoParams; ++i) f.insert(f.end(), {"adaptivePriority", "Normal"});
  }
  f.insert(f.end(), {"0", "0"});                                     // 91 solicited, 92 whatIf
  f.push_back(o.status);                                             // 93
  for (int i = 0; i < 9; ++i) f.push_back(kMax);                     // 94-102
  f.insert(f.end(), {o.commission, kMax, kMax, "", o.warningText});  // 103-107
  f.insert(f.end(), {"0", "0"});                                     // 108-109
  // Only the PEG BENCH order type adds these 5 fields, which come before the condition count.
  if (o.orderType == "PEG BENCH") f.insert(f.end(), {"0", "0", "0", "0", ""});
  f.push_back(std::to_string(o.conditions));  // 110
  // Every condition is the same 7 fields, and a non-zero count adds 2 trailing fields; with 0 only
  // the count is written.
  if (o.conditions > 0) {
    for (int i = 0; i < o.conditions; ++i) {
      f.insert(f.end(), {"1", "a", "1", "150.0", "265598", "SMART", "0"});
    }
    f.insert(f.end(), {"0", "0"});
  }
  f.insert(f.end(), {"None", kMax, kMax, kMax, kMax, kMax, kMax, "0"});  // 111-118
  f.insert(f.end(), {"", "", "", "0", "1", "0", "0", "0"});              // 119-126
  f.insert(f.end(), {kUnsetInt, kUnsetInt, "0", kUnsetInt, kUnsetInt});  // 127-131
  f.insert(f.end(), {kMax, kMax, kMax});                                 // 132-134
  f.insert(f.end(), {"", "0", "", "0", "", kUnsetInt});                  // 135-140
  return f;
}

TwsFields open_order_end() {
  return {"53", "1"};
}

TwsFields order_status(const OrderStatusSpec& s) {
  return {"3",      s.orderId,  s.status,        s.filled,   s.remaining, s.avgFillPrice,
          s.permId, s.parentId, s.lastFillPrice, s.clientId, s.whyHeld,   s.mktCapPrice};
}

TwsFields account_summary(int req_id, std::string account, std::string tag, std::string value,
                          std::string currency) {
  return {"63",
          "1",
          std::to_string(req_id),
          std::move(account),
          std::move(tag),
          std::move(value),
          std::move(currency)};
}

TwsFields account_summary_end(int req_id) {
  return {"64", "1", std::to_string(req_id)};
}

TwsFields pnl(int req_id, std::string daily, std::string unrealized, std::string realized) {
  return {"94", std::to_string(req_id), std::move(daily), std::move(unrealized),
          std::move(realized)};
}

// The sample count comes first. Each sample then writes five fields, the count of its derivative
// types, those types and two more, so the default sample takes 13 fields.
TwsFields symbol_samples(int req_id, const std::vector<SymbolSampleSpec>& samples) {
  TwsFields f = {"79", std::to_string(req_id), std::to_string(samples.size())};
  for (const auto& s : samples) {
    f.insert(f.end(), {s.conId, s.symbol, s.secType, s.primaryExchange, s.currency});
    f.push_back(std::to_string(s.derivativeSecTypes.size()));
    f.insert(f.end(), s.derivativeSecTypes.begin(), s.derivativeSecTypes.end());
    f.insert(f.end(), {s.description, s.issuerId});
  }
  return f;
}

TwsFields contract_details(int req_id, const ContractDetailsSpec& d) {
  TwsFields f = {"10",
                 std::to_string(req_id),
                 d.symbol,
                 d.secType,
                 "",
                 "",
                 "0",
                 "",
                 d.exchange,
                 d.currency,
                 d.symbol,
                 "NMS",
                 "NMS",
                 d.conId,
                 d.minTick,
                 d.multiplier,
                 "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AON,AVGCOST,BASKET",
                 "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,NASDAQ",
                 "1",
                 "0",
                 d.longName,
                 d.primaryExchange,
                 "",
                 "Technology",
                 "Computers",
                 "Computers",
                 d.timeZoneId,
                 d.tradingHours,
                 d.liquidHours,
                 "",
                 "0"};
  // The fixed part above fills indices 0 to 30, so the sec id count lands at 31.
  f.push_back(std::to_string(d.secIds.size()));  // 31
  // Each sec id is a tag and value pair; the single default pair adds 2 fields.
  for (const auto& [tag, value] : d.secIds) f.insert(f.end(), {tag, value});
  f.insert(f.end(), {"1", "", "", "26,26", "", d.stockType, "0.0001", "0.0001", "100"});
  // Only FUND adds these 17 fields, between the nine fixed fields above and the ineligibility
  // count.
  if (d.secType == "FUND") {
    f.insert(f.end(), {"Fund name", "Family", "Type", "0", "0", "", "0.5", "0", "0", "0", "0",
                       "1000", "100", "", "", "", ""});
  }
  // The count comes first, then the id and text pairs; the default empty list writes just "0".
  f.push_back(std::to_string(d.ineligibilityReasons.size()));
  for (const auto& [id, text] : d.ineligibilityReasons) f.insert(f.end(), {id, text});
  return f;
}

TwsFields contract_details_end(int req_id) {
  return {"52", "1", std::to_string(req_id)};
}

}  // namespace quillterm::fakes::tws_msg
