#include "ibkr/tws/requests.hpp"

#include <cmath>

#include "ibkr/tws/wire.hpp"

namespace quillterm::ibkr::tws::req {

namespace {

using wire::MessageBuilder;

Encoded done(const MessageBuilder& b) {
  if (!b.ok()) return {{}, b.problem()};
  return {b.frame(), {}};
}

}  // namespace

Encoded start_api(int client_id) {
  MessageBuilder b;
  b.integer(kStartApi).integer(2).integer(client_id).empty();  // no optional capabilities
  return done(b);
}

Encoded managed_accounts() {
  MessageBuilder b;
  b.integer(kManagedAccounts).integer(1);
  return done(b);
}

Encoded current_time() {
  MessageBuilder b;
  b.integer(kCurrentTime).integer(1);
  return done(b);
}

Encoded positions() {
  MessageBuilder b;
  b.integer(kPositions).integer(1);
  return done(b);
}

Encoded cancel_positions() {
  MessageBuilder b;
  b.integer(kCancelPositions).integer(1);
  return done(b);
}

Encoded all_open_orders() {
  MessageBuilder b;
  b.integer(kAllOpenOrders).integer(1);
  return done(b);
}

Encoded account_summary(int req_id, std::string_view group, std::string_view tags) {
  MessageBuilder b;
  b.integer(kAccountSummary).integer(1).integer(req_id).text(group).text(tags);
  return done(b);
}

Encoded cancel_account_summary(int req_id) {
  MessageBuilder b;
  b.integer(kCancelAccountSummary).integer(1).integer(req_id);
  return done(b);
}

Encoded pnl(int req_id, std::string_view account, std::string_view model_code) {
  MessageBuilder b;
  b.integer(kPnl).integer(req_id).text(account).text(model_code);
  return done(b);
}

Encoded cancel_pnl(int req_id) {
  MessageBuilder b;
  b.integer(kCancelPnl).integer(req_id);
  return done(b);
}

Encoded matching_symbols(int req_id, std::string_view pattern) {
  MessageBuilder b;
  b.integer(kMatchingSymbols).integer(req_id).text(pattern);
  return done(b);
}

Encoded contract_details(int req_id, const Contract& c) {
  MessageBuilder b;
  b.integer(kContractDetails).integer(8).integer(req_id);
  b.integer(c.conId).text(c.symbol).text(c.secType).text(c.lastTradeDateOrContractMonth);
  b.real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primaryExchange);
  b.text(c.currency).text(c.localSymbol).text(c.tradingClass);
  b.flag(false);  // includeExpired
  b.text(c.secIdType).text(c.secId).text(c.issuerId);
  return done(b);
}

std::string unsupported_order(const Contract& c, const Order& o) {
  // Each of these makes TWS expect extra field groups (combo legs, benchmark or best/mid peg
  // offsets, a minimum trade quantity) that this client has no values for; sending the plain
  // layout would shift every later field.
  if (c.secType == "BAG") return "combination (BAG) orders are not supported";
  if (o.orderType == "PEG BENCH" || o.orderType == "PEG BEST" || o.orderType == "PEG MID") {
    return "order type " + o.orderType + " is not supported";
  }
  if (c.exchange == "IBKRATS") return "orders routed to IBKRATS are not supported";
  if (!std::isfinite(o.totalQuantity)) return "the order quantity is not a finite number";
  if (o.lmtPrice && !std::isfinite(*o.lmtPrice)) return "the limit price is not a finite number";
  if (o.auxPrice && !std::isfinite(*o.auxPrice)) return "the stop price is not a finite number";
  return {};
}

Encoded place_order(int order_id, const Contract& c, const Order& o) {
  if (std::string why = unsupported_order(c, o); !why.empty()) return {{}, why};
  const auto unset_int = wire::kUnsetInt;
  const auto unset_double = wire::kUnsetDouble;
  MessageBuilder b;
  b.integer(kPlaceOrder).integer(order_id);
  // Contract (fields 2-15).
  b.integer(c.conId).text(c.symbol).text(c.secType).text(c.lastTradeDateOrContractMonth);
  b.real(c.strike).text(c.right).text(c.multiplier).text(c.exchange).text(c.primaryExchange);
  b.text(c.currency).text(c.localSymbol).text(c.tradingClass).text(c.secIdType).text(c.secId);
  // Main order fields (16-27).
  b.text(o.action).real(o.totalQuantity).text(o.orderType).real(o.lmtPrice).real(o.auxPrice);
  b.text(o.tif).text(o.ocaGroup).text(o.account).text(o.openClose);
  b.integer(0);  // origin: customer
  b.text(o.orderRef);
  b.flag(true);  // transmit: anything else leaves the order held in TWS
  // Extended fields (28-54).
  b.integer(o.parentId);
  b.flag(false).flag(false);  // blockOrder, sweepToFill
  b.integer(0).integer(0);    // displaySize, triggerMethod
  b.flag(o.outsideRth).flag(o.hidden);
  b.empty();       // sharesAllocation (deprecated)
  b.literal("0");  // discretionaryAmt
  b.text(o.goodAfterTime).text(o.goodTillDate);
  b.empty().empty().empty();  // faGroup, faMethod, faPercentage
  b.text(o.modelCode);
  b.integer(0);       // shortSaleSlot
  b.empty();          // designatedLocation
  b.integer(-1);      // exemptCode: none
  b.integer(0);       // ocaType
  b.empty().empty();  // rule80A, settlingFirm
  b.flag(false);      // allOrNone
  b.empty().empty();  // minQty, percentOffset
  // eTradeOnly and firmQuoteOnly must be 0 and nbboPriceCap empty: TWS rejects anything else.
  b.flag(false).flag(false).empty();
  // Auction, volatility and delta-neutral fields (55-67), all unused.
  b.integer(0);                                         // auctionStrategy
  b.empty().empty().empty().empty().empty();            // startingPrice .. stockRangeUpper
  b.flag(false);                                        // overridePercentageConstraints
  b.empty().empty();                                    // volatility, volatilityType
  b.empty().empty();                                    // deltaNeutralOrderType, -AuxPrice
  b.flag(false);                                        // continuousUpdate
  b.empty();                                            // referencePriceType
  b.empty().empty();                                    // trailStopPrice, trailingPercent
  b.empty().empty().empty().empty().empty().empty();    // scale fields, activeStart/StopTime
  b.empty();                                            // hedgeType
  b.flag(false);                                        // optOutSmartRouting
  b.empty().empty();                                    // clearingAccount, clearingIntent
  b.flag(false);                                        // notHeld
  b.flag(false);                                        // deltaNeutralContractPresent
  b.empty().empty();                                    // algoStrategy, algoId
  b.flag(false);                                        // whatIf
  b.empty();                                            // orderMiscOptions
  b.flag(false).flag(false).flag(false);                // solicited, randomizeSize, randomizePrice
  b.integer(0);                                         // conditionsCount
  b.empty();                                            // adjustedOrderType
  for (int i = 0; i < 5; ++i) b.literal(unset_double);  // triggerPrice .. adjustedTrailingAmount
  b.integer(0);                                         // adjustableTrailingUnit
  b.empty().empty().empty();                // extOperator, softDollarTierName, softDollarTierValue
  b.literal(unset_double);                  // cashQty
  b.empty().empty().empty().empty();        // MiFID II fields
  b.flag(false).flag(false).flag(false);    // dontUseAutoPriceForHedge, isOmsContainer,
                                            // discretionaryUpToLimitPrice
  b.empty();                                // usePriceMgmtAlgo: TWS default
  b.literal(unset_int).literal(unset_int);  // duration, postToAts
  b.flag(false);                            // autoCancelParent
  b.empty().empty().empty();                // advancedErrorOverride, manualOrderTime,
                                            // customerAccount
  b.flag(false).flag(false);                // professionalCustomer, includeOvernight
  b.literal(unset_int);                     // manualOrderIndicator
  return done(b);
}

Encoded cancel_order(int order_id) {
  MessageBuilder b;
  // manualOrderCancelTime and extOperator empty, manualOrderIndicator unset.
  b.integer(kCancelOrder).integer(order_id).empty().empty().literal(wire::kUnsetInt);
  return done(b);
}

}  // namespace quillterm::ibkr::tws::req
