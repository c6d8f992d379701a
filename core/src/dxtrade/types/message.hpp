// One decoded DXtrade stream message, and the body records it is decoded from.
//
//   DxTradeMessage msg = std::move(envelope).into_message();   // never fails
//   if (auto* o = msg.get_if<DxTradeMessage::Orders>()) ...
//   std::vector<BrokerEvent> events = std::move(msg).into_broker_events();
//
// A type text that is not known, or a body that does not decode, gives
// DxTradeMessage::Unknown with the envelope's own type text and body; the
// failure only shows as a diagnostic line when the debug switch is on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dxtrade/types/short_locate.hpp"
#include "dxtrade/types/wire.hpp"
#include "events.hpp"
#include "json.hpp"
#include "types.hpp"

namespace quillterm::dxtrade::types {

// account id -> instrument type -> route
using RouteMap = std::map<std::string, std::map<std::string, std::string>>;

struct DxTradeMessage {
  struct Accounts {
    std::vector<DxTradeAccount> accounts;
    std::optional<DxTradeAccount> current;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    quillterm::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct Quote {
    std::vector<PriceQuote> quotes;
  };
  struct Trade {
    std::vector<PriceQuote> quotes;
  };
  struct Summary {
    std::vector<PriceQuote> quotes;  // summaries carry no quote data we use: always empty
  };
  struct ShortLocateDestinations {
    std::vector<std::string> codes;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct ShortLocateOrders {
    std::vector<ShortLocateRequest> requests;
  };
  struct DefaultRoutes {
    RouteMap routes;
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Ladder {
    std::vector<LadderBookWire> books;
  };
  struct TimeAndSale {
    std::vector<TimeAndSaleSymbolWire> symbols;
  };
  struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  struct Unknown {
    std::string message_type;
    Json body;
  };

  std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments, Quote,
               Trade, Summary, ShortLocateDestinations, ShortLocateUpdate, ShortLocateOrders,
               DefaultRoutes, UserSettings, Ladder, TimeAndSale, OrderRejection, Unknown>
      value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // The broker events the message stands for, possibly none (frame.cpp).
  std::vector<BrokerEvent> into_broker_events() &&;
};

// ---- body records ----

struct AccountsBody {
  std::optional<DxTradeAccount> currentAccount;
  std::vector<DxTradeAccount> availableAccounts;
};

struct AccountMetricsBody {
  std::optional<quillterm::AccountMetrics> allMetrics;
};

struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> markPrice;
  std::optional<std::int64_t> date;  // epoch ms
};

struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> time;  // epoch ms
  std::optional<std::int64_t> lastDirection;
};

// Read so that a malformed summary is noticed; none of it is used.
struct SummaryWire {
  std::optional<std::string> symbol;
  std::optional<double> dayHigh;
  std::optional<double> dayLow;
  std::optional<double> dayOpen;
  std::optional<double> dayClosePrice;
  std::optional<double> prevDayClose;
  std::optional<std::int64_t> openInterest;
  std::optional<std::int64_t> quantity;
};

struct ShortLocateDestinationsBody {
  std::vector<std::string> destinationCodes;
};

struct UserSettingsBody {
  std::map<std::string, std::string> settings;  // required
};

struct DefaultRoutesBody {
  RouteMap defaultRoutes;  // required
};

// The fix-ups every order of an ORDERS message gets, in place; `account` is
// the envelope's account text. Fields the platform sent are never replaced.
void fix_up_order(Order& o, const std::string& account);

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

#define QT_DX_DECODER(T)                                                     \
  template <>                                                                \
  struct Decoder<dxtrade::types::T> {                                        \
    static JResult<dxtrade::types::T> decode(const Json& v, const Ctx& ctx); \
  };
QT_DX_DECODER(AccountsBody)
QT_DX_DECODER(AccountMetricsBody)
QT_DX_DECODER(QuoteWire)
QT_DX_DECODER(TradeWire)
QT_DX_DECODER(SummaryWire)
QT_DX_DECODER(ShortLocateDestinationsBody)
QT_DX_DECODER(UserSettingsBody)
QT_DX_DECODER(DefaultRoutesBody)
#undef QT_DX_DECODER

}  // namespace quillterm::json
