// The order log: every order list that reaches the terminal after a connect is
// written, one row per order, to $HOME/.local/share/quillterm/orders.db. The
// disk work runs on a thread of its own, "order-logger", fed through an
// unbounded channel, so the UI thread only ever copies (or hands over) the list
// and moves on.
//
//   auto logger = OrderLogger::start();           // error text when no thread
//   logger->log_orders(account_id, orders);       // never blocks, never fails
//   logger->shutdown();                           // disconnect: do not wait
//   logger->shutdown().wait(order_logger::kQuitWait);   // quit: let it drain
//
// Each batch of hand-overs waiting in the queue is written in one transaction,
// so a day's backlog takes one commit instead of one per order. Nothing reads
// the database back. A log that cannot set its file up (directory, open, WAL,
// table) or cannot write it (locked by another program) keeps the orders it
// was handed, within a bound, and tries again with the next batch or after a
// quiet second; meanwhile Done::trouble() says why, for the screen. A file
// that SQLite does not take for a database is never written. Each failure's
// text is written to standard error once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "channel.hpp"
#include "types.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillterm {

// The order-log channel's message.
struct LogEvent {
  // One order list as a broker reported it for one account, copied.
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
  };
  // Ends the thread; anything queued behind it is dropped.
  struct Shutdown {};

  std::variant<Orders, Shutdown> value;
};

namespace order_logger {

// How long the quit path waits for the thread to write what it was handed.
inline constexpr std::chrono::milliseconds kQuitWait{2000};

struct DoneState;

// Tells whether a logger thread has ended (orderly or not) and lets a caller
// wait for that. Copies share one state; it outlives the logger it came from.
class Done {
 public:
  explicit Done(std::shared_ptr<DoneState> s) : s_(std::move(s)) {}

  bool finished() const;
  // Waits at most `timeout`; true when the thread has ended by then.
  bool wait(std::chrono::milliseconds timeout) const;
  // Orders handed over that the thread has not yet committed (or given up on).
  std::size_t unwritten() const;
  // "{path}: {failure}" while the log cannot open or write its file; nothing
  // once it writes again.
  std::optional<std::string> trouble() const;

 private:
  std::shared_ptr<DoneState> s_;
};

// The quit path's word about the logs that the bounded wait left behind:
// "order log: {} orders not written", written to standard error when this
// object dies, if their threads still had orders then (all of them counted
// together). Meant to die after the terminal has been restored.
class QuitReport {
 public:
  QuitReport() = default;
  QuitReport(const QuitReport&) = delete;
  QuitReport& operator=(const QuitReport&) = delete;
  ~QuitReport();

  void add(Done done) { done_.push_back(std::move(done)); }

 private:
  std::vector<Done> done_;
};

// $HOME/.local/share/quillterm/orders.db, with "." for an unset HOME or one
// that is not valid UTF-8 (a path relative to the working directory then).
std::filesystem::path default_db_path();

// The thread's work: create the directories, open the database (creating the
// file with mode 0600: it names accounts and their orders), switch to WAL,
// create the table, then write every order list until Shutdown or until every
// sender is gone. A set-up or a transaction that fails is tried again later
// with the orders kept. Returns the trouble that was left at the end, if any; a
// failed insert costs only its row and is not a trouble. `progress`, when
// given, is told how many orders have been dealt with and what the trouble is.
std::expected<void, std::string> logger_thread(Receiver<LogEvent> rx, std::filesystem::path db_path,
                                               std::shared_ptr<DoneState> progress = nullptr);

}  // namespace order_logger

// The sending end of the order log. Copies share the channel; the thread ends
// once the last copy is gone and the queue has drained.
class OrderLogger {
 public:
  // Starts a logger thread on default_db_path(). Fails only when the thread
  // cannot be created: "Failed to spawn order-logger thread: {}". The thread
  // goes to `keep` when one is given (to be joined there), else it is detached.
  static std::expected<OrderLogger, std::string> start(
      const std::function<void(std::thread)>& keep = {});

  // Hands a copy of `orders` to the thread; an empty list sends nothing and a
  // thread that has ended drops the message.
  void log_orders(std::string_view account_id, std::span<const Order> orders) const;
  // The same, handing over the list itself.
  void log_orders(std::string_view account_id, std::vector<Order>&& orders) const;

  // Sends LogEvent::Shutdown (a failed send is ignored) and returns at once.
  // Everything handed over before it is still written; wait on the result to
  // be sure it has been.
  order_logger::Done shutdown() const;

  // The thread's end, without asking it to end.
  order_logger::Done done() const { return order_logger::Done(done_); }

 private:
  OrderLogger(Sender<LogEvent> tx, std::shared_ptr<order_logger::DoneState> done)
      : tx_(std::move(tx)), done_(std::move(done)) {}

  Sender<LogEvent> tx_;
  std::shared_ptr<order_logger::DoneState> done_;
};

// The thin SQLite layer the logger thread uses, exposed for its tests.
namespace order_logger::sqlite {

template <class T>
using DbResult = std::expected<T, std::string>;  // SQLite's own message

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  explicit operator bool() const { return s_ != nullptr; }
  sqlite3_stmt* get() const { return s_; }

  // Parameters are numbered from 1. Texts are copied by SQLite.
  void bind(int i, std::string_view text);
  void bind(int i, std::int64_t v);
  void bind(int i, double v);
  void bind_null(int i);
  template <class T>
  void bind(int i, const std::optional<T>& v) {
    if (v)
      bind(i, *v);
    else
      bind_null(i);
  }

  // Runs a statement that returns no rows, then resets it for the next run.
  DbResult<void> run();
  // Back to the state of a fresh statement: reset, every parameter NULL.
  void clear();

 private:
  sqlite3_stmt* s_ = nullptr;
};

class StatementCache;

// A statement taken out of a cache; it goes back (reset, bindings cleared)
// when this handle dies. Must not outlive the connection it came from.
class CachedStatement {
 public:
  CachedStatement(StatementCache* cache, std::string sql, Statement stmt)
      : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  StatementCache* cache_;
  std::string sql_;
  Statement stmt_;
};

// Prepared statements keyed by their SQL text, least recently used dropped
// first once more than `capacity` are held.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

  DbResult<CachedStatement> prepare(sqlite3* db, std::string_view sql);
  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const;
  void clear() { entries_.clear(); }

 private:
  friend class CachedStatement;
  void put_back(std::string sql, Statement stmt);

  std::size_t capacity_;
  std::list<std::pair<std::string, Statement>> entries_;  // most recent first
};

class Connection {
 public:
  static constexpr std::size_t kCacheCapacity = 16;

  // sqlite3_open_v2 with `flags`, extended result codes on, and the busy
  // timeout set.
  static DbResult<Connection> open(const std::filesystem::path& path, int flags,
                                   std::chrono::milliseconds busy_timeout);

  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements, discarding any rows.
  DbResult<void> execute_batch(const char* sql);
  DbResult<CachedStatement> prepare_cached(std::string_view sql) {
    return cache_.prepare(db_, sql);
  }
  // The extended result code of the last call that failed.
  int error_code() const;
  // True between a BEGIN and the COMMIT or ROLLBACK that ends it (also false
  // once SQLite has rolled a transaction back by itself after an error).
  bool in_transaction() const;
  const StatementCache& cache() const { return cache_; }
  sqlite3* get() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db), cache_(kCacheCapacity) {}

  sqlite3* db_;
  StatementCache cache_;
};

}  // namespace order_logger::sqlite

}  // namespace quillterm
