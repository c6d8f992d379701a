// The thin SQLite layer of the order log: a connection, its statements and a cache of
// prepared statements, each failure as SQLite's own message.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace quillterm {

namespace order_logger::sqlite {

template <class T>
using DbResult = std::expected<T, std::string>;  // SQLite's own message

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)), last_code_(o.last_code_) {}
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
  // The extended result code of the last run (SQLITE_DONE after one that worked).
  int last_code() const { return last_code_; }
  // Back to the state of a fresh statement: reset, every parameter NULL.
  void clear();

 private:
  sqlite3_stmt* s_ = nullptr;
  int last_code_ = 0;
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
