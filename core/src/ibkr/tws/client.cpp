// The client's connect, its accessors and its request-and-reply operations.
#include "ibkr/tws/client.hpp"

#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/net.hpp"

namespace quillterm::ibkr::tws {

using detail::Connection;
using detail::Limit;
using detail::Listen;
using detail::RowRequest;
using Step = detail::Connection::Step;

namespace {

// Turns a relative allowance into an absolute Limit counted from this call. No allowance means the
// fetch has no overall bound, and only each wait for the next message is limited by
// request_timeout.
std::optional<Limit> limit_of(std::optional<std::chrono::milliseconds> allowed) {
  if (!allowed) return std::nullopt;
  return Limit::from_now(*allowed);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::connect(std::string_view address, int client_id,
                                                const Options& options, std::stop_token stop) {
  // One deadline covers both the TCP connect and the handshake. With the default 30 s, a connect
  // that takes 2 s leaves the handshake 28 s.
  auto deadline = detail::Clock::now() + options.connect_timeout;
  auto where = net::parse_address(address);
  if (!where) return std::unexpected(where.error());
  auto fd = net::connect_tcp(*where, deadline, stop);
  if (!fd) return std::unexpected(fd.error());
  auto conn = std::make_shared<Connection>(*fd, client_id, options);
  // Built once, so both the stop callback and the check after the handshake report the same error.
  const Error cancelled{kConnectCancelled, ErrorKind::Connect};
  Result<void> ok;
  {
    // The stop wakes the handshake's waits (the socket shut down, the waiters told).
    std::stop_callback cut(stop, [&conn, &cancelled] { conn->interrupt(cancelled); });
    // The callback runs only while this scope is open. Leaving the scope destroys the
    // std::stop_callback, which waits for a callback already running on another thread, so `conn`
    // cannot be touched after this block.
    ok = conn->handshake(deadline);
  }
  // A stop that races with the handshake takes precedence over its outcome, even a success. The
  // caller then always sees kConnectCancelled after asking to stop.
  if (stop.stop_requested()) ok = std::unexpected(cancelled);
  if (!ok) {
    // Closing on failure joins the reader thread if the handshake started it, and releases the
    // socket.
    conn->close();
    return std::unexpected(ok.error());
  }
  return std::make_shared<Client>(std::move(conn));
}

Client::Client(std::shared_ptr<detail::Connection> conn) : conn_(std::move(conn)) {}

// Guards against a null connection, since the public constructor accepts any pointer.
Client::~Client() {
  if (conn_) conn_->close();
}

void Client::close() {
  conn_->close();
}

void Client::interrupt(Error reason) {
  conn_->interrupt(std::move(reason));
}

std::optional<std::chrono::milliseconds> Client::quiet_for() const {
  return conn_->quiet_for();
}

int Client::server_version() const {
  return conn_->server_version_;
}
std::string Client::connection_time() const {
  return conn_->connection_time_;
}
int Client::client_id() const {
  return conn_->client_id_;
}
bool Client::is_connected() const {
  return conn_->connected();
}

std::optional<Error> Client::close_reason() const {
  return conn_->close_reason();
}

int Client::next_order_id() const {
  // Read under mu_, so this never overlaps a thread that changes the id while holding that lock.
  std::lock_guard lk(conn_->mu_);
  return conn_->next_order_id_;
}

Result<std::vector<std::string>> Client::managed_accounts() {
  Connection& c = *conn_;
  // Takes the accounts_fetch_ slot, waiting at most request_timeout. Every path after a successful
  // acquire reaches the release below.
  auto inbox = c.acquire(&Connection::accounts_fetch_, "reqManagedAccts",
                         Limit::from_now(c.options_.request_timeout));
  if (!inbox) return std::unexpected(inbox.error());
  std::optional<Error> failed;
  std::vector<std::string> accounts;
  if (auto sent = c.send(req::managed_accounts(), "reqManagedAccts"); !sent) {
    failed = sent.error();
  } else {
    auto stopped = c.collect(
        **inbox, "managedAccounts",
        [&](msg::Incoming& m) {
          if (auto* a = std::get_if<msg::ManagedAccounts>(&m)) {
            accounts = msg::split_accounts(a->accountsList);
            return Step::Done;
          }
          // Any notice that reaches this inbox ends the fetch as a server error, whatever its
          // kind.
          if (auto* n = std::get_if<Notice>(&m)) {
            failed = detail::server_error(*n);
            return Step::Done;
          }
          return Step::More;
        },
        std::nullopt, "reqManagedAccts");
    // A stop from collect (time-out or the connection going) overrides a notice that was already
    // seen.
    if (stopped) failed = stopped;
  }
  // Must run on every path, or the next managed_accounts call could not take the slot.
  c.release(&Connection::accounts_fetch_);
  if (failed) return std::unexpected(*failed);
  return accounts;
}

Result<Fetched<Position>> Client::positions(std::optional<std::chrono::milliseconds> limit) {
  return detail::fetch_rows<Position>(
      *conn_, Listen{.slot = &Connection::positions_fetch_},
      RowRequest{"reqPositions", "positionEnd", req::positions(), req::cancel_positions(),
                 "cancelPositions"},
      limit_of(limit), [](msg::Incoming& m, std::vector<Position>& rows) {
        if (auto* p = std::get_if<Position>(&m)) rows.push_back(std::move(*p));
        // Messages other than positions and positionEnd are passed over without ending the fetch.
        return std::holds_alternative<msg::PositionEnd>(m) ? Step::Done : Step::More;
      });
}

Result<Fetched<OpenOrderItem>> Client::all_open_orders(
    std::optional<std::chrono::milliseconds> limit) {
  const std::size_t max_orders = conn_->options_.max_open_orders;
  // The bound is on orders, which a trader can count; the messages may be a few per order
  // (its statuses), and beyond that only a peer gone wrong sends more.
  constexpr std::size_t kMessagesPerOrder = 4;
  constexpr std::size_t kOtherMessages = 10'000;
  // Bounds the messages read, not only the orders kept. With the default 1,000,000 orders the
  // bound is 4,000,000 + 10,000 = 4,010,000. When max_orders is so large that multiplying by 4
  // would overflow, there is no bound (SIZE_MAX).
  const std::size_t max_messages = max_orders > (SIZE_MAX - kOtherMessages) / kMessagesPerOrder
                                       ? SIZE_MAX
                                       : max_orders * kMessagesPerOrder + kOtherMessages;
  std::size_t orders = 0;
  bool cut = false;
  auto reply = detail::fetch_rows<OpenOrderItem>(
      *conn_, Listen{.slot = &Connection::open_orders_fetch_},
      RowRequest{"reqAllOpenOrders",
                 "openOrderEnd",
                 req::all_open_orders(),
                 std::nullopt,
                 {},
                 detail::ReplyBounds{max_messages, SIZE_MAX}},
      limit_of(limit), [&](msg::Incoming& m, std::vector<OpenOrderItem>& rows) {
        if (std::holds_alternative<msg::OpenOrderEnd>(m)) return Step::Done;
        // Past the cut the rest is read to its end and dropped: left unread, it would be taken
        // for the reply to the next reqAllOpenOrders.
        if (cut) return Step::More;
        if (auto* o = std::get_if<OpenOrder>(&m)) {
          // With max_orders = 2, the first two orders are kept and the third sets `cut`. That
          // third order is not stored.
          if (orders == max_orders) {
            cut = true;
            return Step::More;
          }
          ++orders;
          rows.emplace_back(std::move(*o));
        } else if (auto* s = std::get_if<OrderStatus>(&m)) {
          // Statuses have no count of their own; only max_messages bounds them.
          rows.emplace_back(std::move(*s));
        }
        return Step::More;
      });
  // Set only on a successful reply. An interrupted reply that had also passed the cut does carry
  // cut_at.
  if (reply && cut) reply->cut_at = max_orders;
  return reply;
}

Result<Fetched<AccountSummaryRow>> Client::account_summary(
    std::string_view group, std::string_view tags, std::optional<std::chrono::milliseconds> limit) {
  // A fresh id per call; the reply is routed by this id rather than by a shared slot.
  int req_id = conn_->new_request_id();
  return detail::fetch_rows<AccountSummaryRow>(
      *conn_, Listen{.req_id = req_id},
      RowRequest{"reqAccountSummary", "accountSummaryEnd",
                 req::account_summary(req_id, group, tags), req::cancel_account_summary(req_id),
                 "cancelAccountSummary"},
      limit_of(limit), [](msg::Incoming& m, std::vector<AccountSummaryRow>& rows) {
        if (auto* a = std::get_if<msg::AccountSummary>(&m)) rows.push_back(std::move(a->row));
        return std::holds_alternative<msg::AccountSummaryEnd>(m) ? Step::Done : Step::More;
      });
}

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::matching_symbols(req_id, pattern);
  // Registered before sending, so a reply that arrives right after the send already has an inbox
  // to land in.
  auto inbox = c.register_request(req_id);
  if (auto sent = c.send(encoded, "reqMatchingSymbols"); !sent) {
    // The inbox is removed on a failed send as well, so no registration outlives the call.
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  std::optional<Error> failed;
  std::vector<ContractDescription> found;
  auto stopped = c.collect(
      *inbox, "symbolSamples",
      [&](msg::Incoming& m) {
        if (auto* s = std::get_if<msg::SymbolSamples>(&m)) {
          found = std::move(s->descriptions);
          return Step::Done;
        }
        // Only Error notices fail the search; warnings and informational notices are passed over.
        if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
          failed = detail::server_error(*n);
          return Step::Done;
        }
        return Step::More;
      },
      std::nullopt, "reqMatchingSymbols");
  // Unregistered before the outcome is examined, on every path that got past the send.
  c.unregister_request(req_id);
  // A stop is reported before a server error: a time-out or lost connection wins over an error
  // notice seen earlier.
  if (stopped) return std::unexpected(*stopped);
  if (failed) return std::unexpected(*failed);
  return found;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::contract_details(req_id, contract);
  auto inbox = c.register_request(req_id);
  if (auto sent = c.send(encoded, "reqContractDetails"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  std::optional<Error> failed;
  std::vector<ContractDetails> found;
  auto stopped = c.collect(
      *inbox, "contractDetailsEnd",
      [&](msg::Incoming& m) {
        if (auto* d = std::get_if<msg::ContractData>(&m)) {
          found.push_back(std::move(d->details));
          // Details accumulate until contractDetailsEnd, so one request may return many contracts.
          return Step::More;
        }
        if (std::holds_alternative<msg::ContractDataEnd>(m)) return Step::Done;
        if (auto* n = std::get_if<Notice>(&m); n && n->kind == NoticeKind::Error) {
          // 200, "No security definition has been found", is TWS's way of saying "no match".
          if (n->code != 200) failed = detail::server_error(*n);
          return Step::Done;
        }
        return Step::More;
      },
      std::nullopt, "reqContractDetails");
  c.unregister_request(req_id);
  if (stopped) return std::unexpected(*stopped);
  if (failed) return std::unexpected(*failed);
  return found;
}

Result<OrderUpdates> Client::subscribe_order_updates() {
  auto feed = conn_->add_feed();
  if (!feed) return std::unexpected(feed.error());
  // The subscription shares the connection, so it stays readable after the Client is released.
  return OrderUpdates(conn_, std::move(*feed));
}

Result<PnlSubscription> Client::subscribe_pnl(std::string_view account,
                                              std::string_view model_code) {
  Connection& c = *conn_;
  int req_id = c.new_request_id();
  auto encoded = req::pnl(req_id, account, model_code);
  // Registered with drop_oldest set, unlike the fetches above, and before sending, for the same
  // reason as in matching_symbols.
  auto inbox = c.register_request(req_id, /*drop_oldest=*/true);
  if (auto sent = c.send(encoded, "reqPnL"); !sent) {
    c.unregister_request(req_id);
    return std::unexpected(sent.error());
  }
  // The subscription now owns the inbox and the request id; releasing it is what sends cancelPnL.
  return PnlSubscription(conn_, std::move(inbox), req_id);
}

}  // namespace quillterm::ibkr::tws
