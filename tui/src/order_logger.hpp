// The order log: every order list that reaches the terminal after a connect is
// written, one row per order, to $HOME/.local/share/quillterm/orders.db. The
// disk work runs on a thread of its own, "order-logger", fed through a channel
// of its own, so the UI thread only ever packs the list and moves on.
//
//   auto logger = OrderLogger::start();           // error text when no thread
//   logger->log_orders(account_id, orders);       // never blocks, never fails
//   logger->shutdown();                           // disconnect: do not wait
//   logger->shutdown().wait(order_logger::kQuitWait);   // quit: let it drain
//
// The orders wait in a compact form (packed_order.hpp) and are written in
// batches of one transaction each, so a day's backlog takes few commits.
// Nothing reads the database back. A log that cannot set its file up or write
// it (order_log_file.hpp says what counts) keeps the orders it was handed and
// tries again after a quiet second; meanwhile Done::trouble() says why, for the
// screen. Orders handed over and not written, in the channel and at the file
// together, are never more than kMaxWaitingOrders: past that the oldest go. A
// run's Ledger counts the order versions that never reached the file, for the
// word the quit leaves on standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "types.hpp"

namespace quillterm {

class OrderLogger;

// The order-log channel's message.
struct LogEvent {
  // One order list as a broker reported it for one account, copied.
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  // Ends the thread once what was handed over before it is written (or
  // could not be); anything sent after it is dropped.
  struct Shutdown {};

  std::variant<Orders, Shutdown> value;
};

namespace order_logger {

// How long the quit path waits for the thread to write what it was handed.
inline constexpr std::chrono::milliseconds kQuitWait{2000};
// Orders one log holds at most that it was handed and has not written: those in its channel
// and those being written, together.
inline constexpr std::size_t kMaxWaitingOrders = 200'000;

// What became of the orders handed to the order logs of one run, counted by order version:
// the order's key with its version, and for an order without a version (as Interactive
// Brokers reports them, a row in the file for each copy) each content it was handed over
// with, the account included. A version is not written while no copy of it has reached the
// file, however many copies were handed over: an unversioned order's Filled copy is not
// written until a copy of it with that very content is, whatever Submitted copies of it the
// file holds; the same content handed over again (a reconnect's open orders) counts once.
// Shared by the logs that use it; safe to use from any thread.
class Ledger;
std::shared_ptr<Ledger> make_ledger();
// Order versions handed over of which no copy is in the file (yet): waiting, dropped past
// the bound, refused by the file, or left when their log ended.
std::size_t not_written(const Ledger& ledger);

struct QueueState;

// Tells whether a logger thread has ended (orderly or not) and lets a caller
// wait for that. Copies share one state; it outlives the logger it came from.
class Done {
 public:
  explicit Done(std::shared_ptr<QueueState> s) : s_(std::move(s)) {}

  bool finished() const;
  // Waits at most `timeout`; true when the thread has ended by then.
  bool wait(std::chrono::milliseconds timeout) const;
  // not_written() of the log's ledger.
  std::size_t unwritten() const;
  // Orders (copies, not versions) handed to this log that it has neither written nor
  // dropped yet.
  std::size_t pending() const;
  // "{path}: {failure}" while the log cannot open or write its file; nothing
  // once it writes again.
  std::optional<std::string> trouble() const;

 private:
  friend class ::quillterm::OrderLogger;  // marks the end of the thread it started
  std::shared_ptr<QueueState> s_;
};

// The quit path's word about what the logs left behind: "order log: {} orders
// not written", written to standard error when this object dies, if their
// ledgers count any then. Meant to die after the terminal has been restored.
class QuitReport {
 public:
  QuitReport() = default;
  QuitReport(const QuitReport&) = delete;
  QuitReport& operator=(const QuitReport&) = delete;
  ~QuitReport();

  // A ledger added twice counts once.
  void add(std::shared_ptr<const Ledger> ledger);

 private:
  std::vector<std::shared_ptr<const Ledger>> ledgers_;
};

// $HOME/.local/share/quillterm/orders.db, with "." for an unset HOME or one
// that is not valid UTF-8 (a path relative to the working directory then).
std::filesystem::path default_db_path();

// The sending end of a log's channel. Copies share it; the receiver sees it closed once the
// last copy is gone.
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<QueueState> s);
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender();

  // Queues the event; false when the log no longer takes orders (it has ended, or a
  // Shutdown went before), and the orders then count as not written.
  bool send(LogEvent ev) const;
  // LogEvent::Orders with a copy of `orders`, packed here; an empty list sends nothing.
  bool send_orders(std::string_view account_id, std::span<const Order> orders) const;
  Done done() const { return Done(s_); }

 private:
  std::shared_ptr<QueueState> s_;
};

// The receiving end, for logger_thread. The orders still queued when it dies count as not
// written.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<QueueState> s) : s_(std::move(s)) {}
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver();

 private:
  friend std::expected<void, std::string> logger_thread(Receiver rx, std::filesystem::path db_path);
  std::shared_ptr<QueueState> s_;
};

// A channel counting into `ledger`, holding at most `bound` orders not written.
std::pair<Sender, Receiver> make_channel(std::shared_ptr<Ledger> ledger = make_ledger(),
                                         std::size_t bound = kMaxWaitingOrders);

// The thread's work: open the file and set it up (LogFile), then write every order list
// until Shutdown or until every sender is gone. A set-up or a batch that fails is tried
// again a second later with the orders kept. Returns the trouble that was left at the end,
// if any; a row refused for its own sake is not a trouble.
std::expected<void, std::string> logger_thread(Receiver rx, std::filesystem::path db_path);

}  // namespace order_logger

// The sending end of the order log. Copies share the channel; the thread ends
// once the last copy is gone and the queue has drained.
class OrderLogger {
 public:
  // Starts a logger thread on default_db_path(), counting into `ledger` (a ledger of its own
  // when none is given). Fails only when the thread cannot be created: "Failed to spawn
  // order-logger thread: {}". The thread goes to `keep` when one is given (to be joined
  // there), else it is detached.
  static std::expected<OrderLogger, std::string> start(
      const std::function<void(std::thread)>& keep = {},
      std::shared_ptr<order_logger::Ledger> ledger = nullptr);

  // Hands a packed copy of `orders` to the thread; an empty list sends nothing and a
  // thread that has ended drops the message.
  void log_orders(std::string_view account_id, std::span<const Order> orders) const;

  // Sends LogEvent::Shutdown (a failed send is ignored) and returns at once.
  // Everything handed over before it is still written; wait on the result to
  // be sure it has been.
  order_logger::Done shutdown() const;

  // The thread's end, without asking it to end.
  order_logger::Done done() const { return tx_.done(); }

 private:
  explicit OrderLogger(order_logger::Sender tx) : tx_(std::move(tx)) {}

  order_logger::Sender tx_;
};

}  // namespace quillterm
