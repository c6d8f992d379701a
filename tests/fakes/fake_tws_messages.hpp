// Server-side TWS messages at server version 193, built field by field from the protocol
// notes (independently of the client's decoder, so that tests compare two readings of the same
// layout). Each Spec holds the values of the notes' fixtures by default.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/fakes/fake_tws.hpp"

namespace quillterm::fakes::tws_msg {

// The reply to the API opening. serve sends it with the configured server version and a fixed time
// unless an opening handler replaces it.
TwsFields version_answer(int version, std::string connection_time);
TwsFields managed_accounts(std::string list);
TwsFields next_valid_id(int order_id);
// The answer to reqCurrentTime: TWS's clock in seconds since the epoch.
TwsFields current_time(long long epoch_seconds);
// The default startApi handler passes id -1 for its farm notices. reject_json is always written as
// the last field.
TwsFields error(int id, int code, std::string text, std::string reject_json = "");

// Every field is text written out unchanged, so a test can put malformed numbers into position or
// avgCost.
struct PositionSpec {
  std::string account = "DU1234567";
  std::string conId = "265598";
  std::string symbol = "AAPL";
  std::string secType = "STK";
  std::string exchange = "NASDAQ";
  std::string currency = "USD";
  std::string localSymbol = "AAPL";
  std::string tradingClass = "NMS";
  std::string position = "100";
  std::string avgCost = "150.1234";
};
TwsFields position(const PositionSpec& p);
TwsFields position_end();

// The values open_order writes at fixed positions, followed by the counts and flags that decide
// which optional groups it adds.
struct OpenOrderSpec {
  std::string orderId = "7";
  std::string conId = "265598";
  std::string symbol = "AAPL";
  std::string secType = "STK";
  std::string action = "BUY";
  std::string totalQuantity = "10";
  std::string orderType = "LMT";
  std::string lmtPrice = "140.0";
  std::string auxPrice = "0.0";
  std::string tif = "GTC";
  std::string account = "DU1234567";
  std::string orderRef = "old-7";
  std::string clientId = "0";
  std::string permId = "987654321";
  std::string outsideRth = "0";
  std::string parentId = "0";
  std::string status = "Submitted";
  // The same text that open_order writes into its kMax fields.
  std::string commission = "1.7976931348623157E308";
  std::string warningText;
  // Layout-changing groups; the defaults give the plain 141-field message.
  std::string deltaNeutralOrderType = "None";  // empty drops 8 fields
  // Combo legs, leg prices and smart combo params each write their count, then that many groups of
  // 8, 1 and 2 fields.
  int comboLegs = 0;
  int orderComboLegPrices = 0;
  int smartComboParams = 0;
  // scale adds 7 fields after the scale value, hedge 1 after the hedge type, and
  // deltaNeutralContract 3 after its flag.
  bool scale = false;
  bool hedge = false;
  bool deltaNeutralContract = false;
  int algoParams = -1;  // -1: no algo strategy
  int conditions = 0;   // each condition is written as a price condition
};
TwsFields open_order(const OpenOrderSpec& o);
TwsFields open_order_end();

// Written in this order straight after the message id, with no version field.
struct OrderStatusSpec {
  std::string orderId = "1001";
  std::string status = "Submitted";
  std::string filled = "0";
  std::string remaining = "100";
  std::string avgFillPrice = "0";
  std::string permId = "123456789";
  std::string parentId = "0";
  std::string lastFillPrice = "0";
  std::string clientId = "0";
  std::string whyHeld;
  std::string mktCapPrice = "0";
};
TwsFields order_status(const OrderStatusSpec& s);

TwsFields account_summary(int req_id, std::string account, std::string tag, std::string value,
                          std::string currency);
TwsFields account_summary_end(int req_id);

TwsFields pnl(int req_id, std::string daily, std::string unrealized, std::string realized);

struct SymbolSampleSpec {
  std::string conId = "265598";
  std::string symbol = "AAPL";
  std::string secType = "STK";
  std::string primaryExchange = "NASDAQ";
  std::string currency = "USD";
  std::vector<std::string> derivativeSecTypes = {"CFD", "OPT", "IOPT", "WAR", "BAG"};
  std::string description = "APPLE INC";
  // Empty by default but still written as the last field of the sample.
  std::string issuerId;
};
TwsFields symbol_samples(int req_id, const std::vector<SymbolSampleSpec>& samples);

struct ContractDetailsSpec {
  std::string symbol = "AAPL";
  // "FUND" makes contract_details add its 17 fund fields.
  std::string secType = "STK";
  std::string exchange = "SMART";
  std::string currency = "USD";
  std::string conId = "265598";
  std::string minTick = "0.01";
  std::string multiplier;
  std::string longName = "APPLE INC";
  std::string primaryExchange = "NASDAQ";
  std::string timeZoneId = "US/Eastern";
  std::string tradingHours = "20250102:0400-20250102:2000;20250103:0400-20250103:2000";
  std::string liquidHours = "20250102:0930-20250102:1600;20250103:0930-20250103:1600";
  std::vector<std::pair<std::string, std::string>> secIds = {{"ISIN", "US0378331005"}};
  std::string stockType = "COMMON";
  std::vector<std::pair<std::string, std::string>> ineligibilityReasons;
};
TwsFields contract_details(int req_id, const ContractDetailsSpec& d);
TwsFields contract_details_end(int req_id);

}  // namespace quillterm::fakes::tws_msg
