// Decoding of the messages TWS sends, at server version 193.
//
// decode() never fails: a message id we do not use becomes Unknown (the frame length already
// told where it ends), and a known message whose fields do not fit its layout becomes
// Malformed, naming the request id when the decoder got that far so that the waiting request
// can be told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/records.hpp"

namespace quillterm::ibkr::tws::msg {

// Incoming message ids.
enum : int {
  kOrderStatus = 3,
  kError = 4,
  kOpenOrder = 5,
  kNextValidId = 9,
  kContractData = 10,
  kExecutionData = 11,
  kManagedAccounts = 15,
  kContractDataEnd = 52,
  kOpenOrderEnd = 53,
  kCommissionReport = 59,
  kPosition = 61,
  kPositionEnd = 62,
  kAccountSummary = 63,
  kAccountSummaryEnd = 64,
  kSymbolSamples = 79,
  kPnl = 94,
};

struct NextValidId {
  int orderId = 0;
};
struct ManagedAccounts {
  std::string accountsList;  // comma-separated as TWS sent it
};
struct PositionEnd {};
struct OpenOrderEnd {};
struct AccountSummary {
  int reqId = 0;
  AccountSummaryRow row;
};
struct AccountSummaryEnd {
  int reqId = 0;
};
struct PnlUpdate {
  int reqId = 0;
  Pnl pnl;
};
struct SymbolSamples {
  int reqId = 0;
  std::vector<ContractDescription> descriptions;
};
struct ContractData {
  int reqId = 0;
  ContractDetails details;
};
struct ContractDataEnd {
  int reqId = 0;
};
struct Unknown {
  int messageId = 0;
};
struct Malformed {
  int messageId = -1;  // -1 when even the id was unreadable
  std::optional<int> reqId;
  std::string reason;
};

using Incoming =
    std::variant<Notice, NextValidId, ManagedAccounts, Position, PositionEnd, OpenOrder,
                 OrderStatus, OpenOrderEnd, AccountSummary, AccountSummaryEnd, PnlUpdate,
                 SymbolSamples, ContractData, ContractDataEnd, RawMessage, Unknown, Malformed>;

// Decodes one frame payload.
Incoming decode(std::string_view payload);

// The account ids of a managedAccounts list: split at commas, blanks trimmed, empty entries
// dropped.
std::vector<std::string> split_accounts(std::string_view list);

// The sessions of a trading-hours text: split at ';', empty entries dropped.
std::vector<std::string> split_sessions(std::string_view hours);

}  // namespace quillterm::ibkr::tws::msg
