/*
 * Wraps SQLite's C handles in owning types. Statement finalizes its handle when destroyed or
 * move-assigned, and Connection closes its database only after clearing its statement cache.
 * StatementCache lends each statement out as a CachedStatement, which puts it back reset and
 * unbound when it dies. Every failure comes back as SQLite's message, and the extended code is
 * kept apart for callers to check.
 */
#include "order_log_sqlite.hpp"

#include <sqlite3.h>

namespace quillterm {

namespace order_logger::sqlite {

namespace {
std::string errmsg_of(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  // A null handle or a null message gives a fixed text, so this never returns an empty message.
  return m != nullptr ? m : "out of memory";
}
}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    last_code_ = o.last_code_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(s_);
}

void Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view may point into a temporary,
  // such as the JSON built for a single insert.
  sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
}
void Statement::bind(int i, double v) {
  sqlite3_bind_double(s_, i, v);
}
void Statement::bind_null(int i) {
  sqlite3_bind_null(s_, i);
}

DbResult<void> Statement::run() {
  int rc;
  // Any rows are stepped past and discarded; the loop ends on SQLITE_DONE or on the first error.
  while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
  }
  last_code_ = rc;
  DbResult<void> out;
  // The message is taken before the reset so that it describes this step; bindings survive the
  // reset.
  if (rc != SQLITE_DONE) out = std::unexpected(errmsg_of(sqlite3_db_handle(s_)));
  sqlite3_reset(s_);
  return out;
}

void Statement::clear() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

CachedStatement::~CachedStatement() {
  if (stmt_ && cache_ != nullptr) {
    // Cleared first, so the next user starts with every parameter NULL.
    stmt_.clear();
    cache_->put_back(std::move(sql_), std::move(stmt_));
  }
}

DbResult<CachedStatement> StatementCache::prepare(sqlite3* db, std::string_view sql) {
  // While a statement is lent out it is absent from the list, so a second prepare of the same SQL
  // builds a new one.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == sql) {
      CachedStatement out(this, std::move(it->first), std::move(it->second));
      entries_.erase(it);
      return out;
    }
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement stmt(raw);
  // Wrapped before the checks, so a handle is finalized on the error path as well.
  if (rc != SQLITE_OK) return std::unexpected(errmsg_of(db));
  // Empty or comment-only SQL gives SQLITE_OK with a null handle.
  if (!stmt) return std::unexpected(std::string("no statement in the SQL text"));
  return CachedStatement(this, std::string(sql), std::move(stmt));
}

bool StatementCache::contains(std::string_view sql) const {
  for (const auto& e : entries_)
    if (e.first == sql) return true;
  return false;
}

void StatementCache::put_back(std::string sql, Statement stmt) {
  // A capacity of 0 keeps nothing, and a duplicate SQL text is dropped.
  if (capacity_ == 0 || contains(sql)) return;  // `stmt` is finalized here
  entries_.emplace_front(std::move(sql), std::move(stmt));
  while (entries_.size() > capacity_) entries_.pop_back();
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, int flags,
                                      std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still leave a handle that carries the message; it is closed either way.
    std::string msg = db != nullptr ? errmsg_of(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(msg));
  }
  // Extended codes let callers test the primary code with `& 0xff`.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  return Connection(db);
}

Connection::~Connection() {
  // Statements first: a connection with live statements does not close.
  cache_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
}

int Connection::error_code() const {
  return sqlite3_extended_errcode(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

DbResult<void> Connection::execute_batch(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err != nullptr ? err : errmsg_of(db_);
  sqlite3_free(err);
  return std::unexpected(std::move(msg));
}

}  // namespace order_logger::sqlite

}  // namespace quillterm
