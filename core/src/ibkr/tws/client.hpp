// Our TWS API client: one TCP connection to TWS or IB Gateway at server version 193.
//
// Client::connect makes the connection and returns it shared. Every call may come from any
// thread. Fetches block the calling thread until their reply is complete, a time-out passes or
// the connection goes; subscriptions are values of their own that stay readable after the
// client is gone (they then report their end). Releasing the last reference to the Client
// closes the socket, and every wait on it, in fetches and subscriptions alike, ends at once.
//
// A wait that ends because the connection went reports the connection's end as its error:
// ErrorKind::Disconnected (closed or reset by TWS, released or closed by us), or
// ErrorKind::Protocol when TWS's byte stream could not be read any further. is_connected() is
// false from then on, and nothing more is sent on the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/error.hpp"
#include "ibkr/tws/records.hpp"

namespace quillterm::ibkr::tws {

namespace detail {
class Connection;
struct OrderFeed;
struct Inbox;
}  // namespace detail

struct Options {
  // TCP connect plus handshake up to nextValidId. Generous because TWS may ask its user to
  // accept a connection from an address it does not trust yet.
  std::chrono::milliseconds connect_timeout{30'000};
  // How long a fetch waits for the next message of its reply.
  std::chrono::milliseconds request_timeout{15'000};
  // How long cancel_order waits for the order to be reported cancelled.
  std::chrono::milliseconds cancel_timeout{10'000};
  // How many orders all_open_orders keeps of one reply: far beyond a day's orders, so that
  // only a peer gone wrong meets it.
  std::size_t max_open_orders = 1'000'000;
  // A link that drops without an error (a lost Wi-Fi, a stalled proxy) only shows by an answer
  // that does not come: after keepalive_quiet without a message from TWS the client sends
  // reqCurrentTime, and when nothing at all arrives within keepalive_answer after that it
  // closes the connection ("TWS stopped answering").
  std::chrono::milliseconds keepalive_quiet{10'000};
  std::chrono::milliseconds keepalive_answer{10'000};
};

// Request ids are taken from far above the order ids TWS hands out (which start near 1 and
// count up by one per order), because an error message names its subject only by a number
// that may be either kind.
inline constexpr int kFirstRequestId = 1'000'000'000;

// Whether an error message of TWS is about one order: it carries an id, and not one of this
// client's request ids.
inline bool names_order(const Notice& n) {
  return n.id != -1 && n.id < kFirstRequestId;
}

// The reply of a fetch that reads rows up to an end marker. When reading stopped early (the
// connection went, TWS answered with an error, the time-out passed, a row was unreadable),
// `interrupted` says why and `items` holds the rows that came before.
template <class T>
struct Fetched {
  std::vector<T> items;
  std::optional<Error> interrupted;
  // Set when the reply held more rows than the fetch keeps: how many it kept (the first).
  std::optional<std::size_t> cut_at;
};

// The replies to reqAllOpenOrders in arrival order: every open order comes with orderStatus
// messages before or after it.
using OpenOrderItem = std::variant<OpenOrder, OrderStatus>;

// How the wait of cancel_order ended.
struct CancelOutcome {
  enum class Ending {
    Cancelled,         // orderStatus Cancelled / ApiCancelled, or TWS's 202 confirmation
    Refused,           // TWS said the order cannot be cancelled (10147, 10148, 161)
    ConnectionClosed,  // the connection went while waiting
    TimedOut,          // nothing conclusive within Options::cancel_timeout
  };
  Ending ending = Ending::TimedOut;
  // The status text, TWS's notice text or the reason the connection went.
  std::string detail;
};

// Everything the order flow of the connection reports. Notices are all error messages of the
// connection (errors, warnings and informational ones); RawMessage carries execution details
// and commission reports as received.
using OrderUpdate = std::variant<OpenOrder, OrderStatus, Notice, RawMessage>;

// The order-update subscription: a queue of every order update the connection receives from
// the moment it was opened. Polling never waits. Errors are kept here, never raised.
class OrderUpdates {
 public:
  OrderUpdates(OrderUpdates&&) noexcept;
  OrderUpdates& operator=(OrderUpdates&&) noexcept;
  OrderUpdates(const OrderUpdates&) = delete;
  OrderUpdates& operator=(const OrderUpdates&) = delete;
  ~OrderUpdates();

  // The oldest update not yet taken, or nothing when none is waiting.
  std::optional<OrderUpdate> try_next();
  // The latest problem of the subscription: an unreadable order message, updates dropped
  // because nobody polled, or why the connection went. Stays set once set; a later problem
  // replaces it.
  std::optional<Error> error() const;
  // True once the connection is gone and every update it delivered has been taken: nothing
  // will arrive any more.
  bool ended() const;

 private:
  friend class Client;
  OrderUpdates(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::OrderFeed> feed);
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::OrderFeed> feed_;
};

// The P&L subscription of one account. Releasing it cancels the request at TWS.
class PnlSubscription {
 public:
  PnlSubscription(PnlSubscription&&) noexcept;
  PnlSubscription& operator=(PnlSubscription&&) noexcept;
  PnlSubscription(const PnlSubscription&) = delete;
  PnlSubscription& operator=(const PnlSubscription&) = delete;
  ~PnlSubscription();

  // Blocks until the next update; nothing once the subscription has ended (the connection
  // went, or TWS answered the request with an error), at once on every later call.
  std::optional<Pnl> next();
  // As next(), waiting at most `timeout`; nothing also when it passed (see ended()).
  std::optional<Pnl> next_for(std::chrono::milliseconds timeout);
  bool ended() const;
  // Why the subscription ended.
  std::optional<Error> error() const;
  int request_id() const { return req_id_; }

 private:
  friend class Client;
  PnlSubscription(std::shared_ptr<detail::Connection> conn, std::shared_ptr<detail::Inbox> inbox,
                  int req_id);
  std::optional<Pnl> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  void release();
  std::shared_ptr<detail::Connection> conn_;
  std::shared_ptr<detail::Inbox> inbox_;
  int req_id_ = 0;
  std::optional<Error> end_;
};

class Client {
 public:
  // Connects to "host:port" (a host name, an IPv4 literal, "[IPv6]:port"), performs the
  // handshake and startApi with the client id, and returns once TWS sent nextValidId. Error
  // texts: a refused connection contains "Connection refused", a reset "connection reset", a
  // connection closed during the handshake "failed to fill whole buffer"; a client id in use
  // (TWS error 326) and a server version other than 193 say so.
  // A stop ends the connect at once, whichever step waits (the name lookup aside), and it
  // fails with ErrorKind::Connect and kConnectCancelled.
  static Result<std::shared_ptr<Client>> connect(std::string_view address, int client_id,
                                                 const Options& options = {},
                                                 std::stop_token stop = {});

  explicit Client(std::shared_ptr<detail::Connection> conn);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes the connection; every blocking wait on it ends.
  ~Client();

  // Ends the connection now, also while other threads still hold the client: the socket is
  // shut down, every wait on it (fetches, cancels, subscriptions) ends at once with the
  // closing as its error, the reader thread ends, and nothing more is sent.
  void close();
  // As close(), for a thread that must not wait: every wait on the connection ends at once
  // with `reason` as its error, but the reader thread is left to end by itself and the
  // socket to be closed by close() or the last holder.
  void interrupt(Error reason);

  int server_version() const;
  // As TWS wrote it in the handshake, e.g. "20250102 09:30:00 EST".
  std::string connection_time() const;
  int client_id() const;
  bool is_connected() const;
  // Why the connection went (closed or reset by TWS, an unreadable stream, released by us);
  // nothing while it is up.
  std::optional<Error> close_reason() const;
  // The order id the next place_order will use.
  int next_order_id() const;
  // While the keep-alive's reqCurrentTime is unanswered: how long ago TWS last sent any bytes.
  // Nothing while the link answers, before the session is ready and once it has gone.
  std::optional<std::chrono::milliseconds> quiet_for() const;

  // reqManagedAccts: the account ids (blanks trimmed, empty entries dropped).
  Result<std::vector<std::string>> managed_accounts();
  // The three fetches of rows up to an end marker. Each wait for the next message may last
  // Options::request_timeout; `limit`, when given, bounds the whole fetch (waiting for an
  // earlier fetch of the same kind included), for a caller that must not block for long.
  //
  // reqPositions up to positionEnd, then cancelPositions: positions of every account.
  Result<Fetched<Position>> positions(std::optional<std::chrono::milliseconds> limit = {});
  // reqAllOpenOrders up to openOrderEnd: open orders of every client and account, at most
  // Options::max_open_orders of them (the first; `cut_at` says when there were more).
  Result<Fetched<OpenOrderItem>> all_open_orders(
      std::optional<std::chrono::milliseconds> limit = {});
  // reqAccountSummary up to accountSummaryEnd, then cancelAccountSummary.
  Result<Fetched<AccountSummaryRow>> account_summary(
      std::string_view group, std::string_view tags,
      std::optional<std::chrono::milliseconds> limit = {});
  // placeOrder with the next order id; returns that id. No status is awaited. The id is used
  // up also when sending fails.
  Result<int> place_order(const Contract& contract, const Order& order);
  // cancelOrder, then waits for the order's cancelled status (see CancelOutcome). Fails only
  // when the request cannot be sent.
  Result<CancelOutcome> cancel_order(int order_id);
  // reqMatchingSymbols: the contract descriptions of the one symbolSamples reply. An error
  // answer fails with ErrorKind::Server; the connection going first with Disconnected.
  Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);
  // reqContractDetails up to contractDetailsEnd. No match (TWS error 200) is an empty list.
  Result<std::vector<ContractDetails>> contract_details(const Contract& contract);

  Result<OrderUpdates> subscribe_order_updates();
  // reqPnL for the account; releasing the subscription sends cancelPnL.
  Result<PnlSubscription> subscribe_pnl(std::string_view account, std::string_view model_code);

 private:
  std::shared_ptr<detail::Connection> conn_;
};

}  // namespace quillterm::ibkr::tws
