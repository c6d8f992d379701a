/*
 * Default bodies for BrokerHandle's non-pure operations: subscriptions, account following and
 * history requests succeed doing nothing, list fetches return an absent Listing so callers keep
 * their stream-fed lists, the short-locate calls fail, and the connection queries report nothing.
 */
#include "broker.hpp"

namespace quillterm {

namespace {
// Shared by all three short-locate defaults, so a back end without locates fails each with the
// same error.
Result<void> not_supported() {
  return std::unexpected(Error::http("Short locate not supported"));
}
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) const {
  return {};
}
Result<void> BrokerHandle::subscribe_depth(const std::vector<std::string>&,
                                           const std::vector<std::string>&) const {
  return {};
}
Result<void> BrokerHandle::subscribe_timeandsale(const std::vector<std::string>&,
                                                 const std::vector<std::string>&) const {
  return {};
}
Result<void> BrokerHandle::follow_account(const Account&) const {
  return {};
}
Result<Listing<Position>> BrokerHandle::get_positions() const {
  // A value-initialized Listing is nullopt, not an empty list, so the caller keeps the positions
  // it has.
  return Listing<Position>{};
}
Result<Listing<Order>> BrokerHandle::get_orders() const {
  return Listing<Order>{};
}
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) const {
  return {};
}
Result<void> BrokerHandle::request_short_locate(const std::string&, std::int64_t) const {
  return not_supported();
}
Result<void> BrokerHandle::accept_short_locate(const std::string&) const {
  return not_supported();
}
Result<void> BrokerHandle::decline_short_locate(const std::string&) const {
  return not_supported();
}
void BrokerHandle::disconnect() const {}
std::optional<std::string> BrokerHandle::connection_lost_reason() const {
  return std::nullopt;
}
std::optional<std::int64_t> BrokerHandle::quiet_seconds() const {
  return std::nullopt;
}

}  // namespace quillterm
