/*
 * Keeps each account's figures under one mutex and merges into them either a summary's fields or a
 * P&L update's, each kind touching only its own fields. The whole merged record is sent on the
 * channel after each update.
 */
#include "ibkr/figures.hpp"

namespace quillterm::ibkr {

namespace {

// Copies only the seven summary fields, leaving openPl, dayClosedPl and dayNetPl as they were.
void set_summary(AccountMetrics& m, const AccountMetrics& summary) {
  m.availableFunds = summary.availableFunds;
  m.equity = summary.equity;
  m.initialMargin = summary.initialMargin;
  m.maintenanceMargin = summary.maintenanceMargin;
  m.netLiquidation = summary.netLiquidation;
  m.cashWithoutLoan = summary.cashWithoutLoan;
  m.stockBuyingPower = summary.stockBuyingPower;
}

void set_pnl(AccountMetrics& m, const tws::Pnl& p) {
  m.openPl = p.unrealizedPnL;
  // A missing realized P&L becomes 0.0, while missing unrealized or daily P&L stays none.
  m.dayClosedPl = p.realizedPnL.value_or(0.0);
  m.dayNetPl = p.dailyPnL;
}

}  // namespace

AccountMetrics AccountFigures::summary_part(const AccountMetrics& summary) {
  AccountMetrics m;
  set_summary(m, summary);
  return m;
}

AccountMetrics AccountFigures::take_summary(const std::string& account,
                                            const AccountMetrics& summary) {
  std::lock_guard lk(mu_);
  // operator[] starts an account not seen before with default figures.
  AccountMetrics& m = by_account_[account];
  set_summary(m, summary);
  return m;
}

bool AccountFigures::send(const Sender<BrokerEvent>& events, const std::string& account,
                          const std::optional<AccountMetrics>& summary,
                          const std::optional<tws::Pnl>& pnl) {
  std::lock_guard lk(mu_);
  AccountMetrics& m = by_account_[account];
  // A summary that could not be had leaves the last one's figures: they are older, not gone.
  if (summary) set_summary(m, *summary);
  if (pnl) set_pnl(m, *pnl);
  return events.send(BrokerEvent{BrokerEvent::AccountMetrics{m, account}});
}

bool AccountFigures::send_pnl_gone(const Sender<BrokerEvent>& events, const std::string& account) {
  std::lock_guard lk(mu_);
  auto it = by_account_.find(account);
  if (it == by_account_.end()) return true;  // nothing on screen to take back
  AccountMetrics& m = it->second;
  // Only the P&L fields go; the summary's figures stay on screen.
  m.openPl.reset();
  m.dayClosedPl.reset();
  m.dayNetPl.reset();
  return events.send(BrokerEvent{BrokerEvent::AccountMetrics{m, account}});
}

}  // namespace quillterm::ibkr
