// The figures of each account of an Interactive Brokers connection, as the screen gets them.
// Two sources fill them: the account summary (funds, equity, margins, net liquidation, cash,
// buying power) and the P&L subscription (open P&L, the day's realised and net P&L). Each sets
// only its own fields, so that an event of one never blanks the figures of the other: every
// event sent carries the latest of both.
//
//   AccountFigures figures;
//   figures.take_summary("DU1", summary);                        // at connect: nothing sent
//   figures.send(events, "DU1", fresh_summary, pnl_update);      // merged, then sent
//   figures.send_pnl_gone(events, "DU1");                        // P&L fields back to none
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "channel.hpp"
#include "events.hpp"
#include "ibkr/tws/records.hpp"
#include "types.hpp"

namespace quillterm::ibkr {

class AccountFigures {
 public:
  // The summary's own fields of `summary`, without its P&L tags (those come from the P&L
  // subscription only).
  static AccountMetrics summary_part(const AccountMetrics& summary);

  // Stores the summary's fields for the account and returns its figures.
  AccountMetrics take_summary(const std::string& account, const AccountMetrics& summary);
  // Stores what is given (a summary's fields, a P&L update's) and sends the account's figures
  // as BrokerEvent::AccountMetrics. Storing and sending happen under one lock, so that events
  // of two threads reach the screen in the order their figures were made. False when the
  // receiving end is gone.
  bool send(const Sender<BrokerEvent>& events, const std::string& account,
            const std::optional<AccountMetrics>& summary, const std::optional<tws::Pnl>& pnl);
  // The account's P&L subscription ended: its P&L fields go back to none, and the figures are
  // sent when there were any. False when the receiving end is gone.
  bool send_pnl_gone(const Sender<BrokerEvent>& events, const std::string& account);

 private:
  std::mutex mu_;
  std::map<std::string, AccountMetrics> by_account_;  // guarded by mu_
};

}  // namespace quillterm::ibkr
