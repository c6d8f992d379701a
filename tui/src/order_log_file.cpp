#include "order_log_file.hpp"

#include <fmt/core.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>

#include "diag.hpp"
#include "packed_order.hpp"

namespace quillterm::order_logger {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

constexpr const char* kCreateTable = R"(CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  logged_at TEXT NOT NULL DEFAULT (datetime('now')),
  account_id TEXT,
  order_id TEXT,
  order_chain_id TEXT,
  version INTEGER,
  instrument TEXT,
  side TEXT,
  order_type TEXT,
  status TEXT,
  final_status INTEGER,
  quantity REAL,
  limit_price REAL,
  average_price REAL,
  filled_quantity REAL,
  tif TEXT,
  issue_time TEXT,
  transaction_time TEXT,
  raw_json TEXT,
  UNIQUE(order_id, version)
);)";

constexpr std::string_view kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

// A batch freed this many orders or more: worth handing the memory back (see write).
constexpr std::size_t kTrimAfterOrders = 1'000;

// One insert.
sqlite::DbResult<void> insert_order(sqlite::Statement& st, const std::string& account_id,
                                    const Order& o) {
  std::string json;
  try {
    json = types::order_to_log_json(o);
  } catch (...) {
    json.clear();
  }
  st.bind(1, std::string_view(account_id));
  st.bind(2, o.orderId);
  st.bind(3, o.orderChainId);
  st.bind(4, o.version);
  st.bind(5, o.instrument);
  st.bind(6, o.side);
  st.bind(7, o.type);
  st.bind(8, o.status);
  if (o.finalStatus)
    st.bind(9, std::int64_t{*o.finalStatus ? 1 : 0});
  else
    st.bind_null(9);
  st.bind(10, o.quantity);
  st.bind(11, o.limitPrice);
  st.bind(12, o.averagePrice);
  st.bind(13, o.filledQuantity);
  st.bind(14, o.tif);
  st.bind(15, o.issueTime);
  st.bind(16, o.transactionTime);
  st.bind(17, std::string_view(json));
  return st.run();
}

// Failures that belong to the row being inserted, not to the file: the next row may well go in.
bool row_fault(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

// Another writer has the file: the connection itself is fine, and keeping it spares the next
// try the set-up.
bool lock_fault(int code) {
  return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED;
}

// The file with mode 0600 when it does not exist yet: SQLite would create it
// readable by everyone, and its journal files take the file's mode.
void create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // Any failure (it exists, the directory is not writable) is left to the
  // open that follows, which reports it.
}

// A set-up statement, tried again while another connection has the file
// locked. SQLite answers "database is locked" at once, without its busy
// handler, when waiting could deadlock: two loggers that open a new file at the
// same moment both read it and then both want to switch it to WAL. Only one
// statement is running then, so the loser may simply try again.
sqlite::DbResult<void> execute_setup(sqlite::Connection& conn, const char* sql,
                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto r = conn.execute_batch(sql);
    if (r || (conn.error_code() & 0xff) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() >= deadline)
      return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first column of every row of `sql`, as text.
sqlite::DbResult<std::vector<std::string>> texts(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  sqlite::Statement st(raw);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    out.emplace_back(t != nullptr ? t : "");
  }
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return out;
}

// What makes the `orders` table ours: its columns (name, declared type, NOT NULL, default,
// key) in their order, and the UNIQUE constraints; nothing when there is no such table.
sqlite::DbResult<std::vector<std::string>> layout_of(sqlite3* db) {
  auto cols = texts(db,
                    "SELECT name || '|' || type || '|' || \"notnull\" || '|' || "
                    "ifnull(dflt_value, '') || '|' || pk FROM pragma_table_info('orders') "
                    "ORDER BY cid");
  if (!cols || cols->empty()) return cols;
  auto unique = texts(db,
                      "SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM "
                      "pragma_index_info(l.name) ORDER BY seqno)) FROM pragma_index_list('orders') "
                      "AS l WHERE l.origin = 'u' ORDER BY 1");
  if (!unique) return unique;
  for (auto& u : *unique) cols->push_back("UNIQUE(" + u + ")");
  return cols;
}

// The layout our own statement makes, taken from a table made in memory: what a file's table
// must match, and nothing to keep in step by hand. Never destroyed: a log thread that outlives
// quit's bounded wait may still be opening its file while the process runs its exit handlers.
const std::vector<std::string>& our_layout() {
  static const std::vector<std::string>* const layout = new std::vector<std::string>([] {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) == SQLITE_OK) {
      if (auto l = layout_of(db)) out = std::move(*l);
    }
    sqlite3_close(db);
    return out;
  }());
  return *layout;
}

enum class Layout { None, Ours, Other, Unknown };

Layout layout_in(sqlite::Connection& conn) {
  auto l = layout_of(conn.get());
  if (!l) return Layout::Unknown;
  if (l->empty()) return Layout::None;
  return *l == our_layout() ? Layout::Ours : Layout::Other;
}

constexpr const char* kOtherLayout = "the orders table has another layout";

}  // namespace

LogFile::LogFile(std::filesystem::path path,
                 std::function<void(std::optional<std::string>)> publish)
    : path_(std::move(path)), publish_(std::move(publish)) {}

bool LogFile::open() {
  if (conn_) return true;
  if (auto parent = path_.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return stopped(fmt::format("Failed to create DB directory: {}", ec.message()));
  }
  create_private(path_);

  // The connection never leaves this thread, so SQLite's own mutex is not needed.
  auto conn = sqlite::Connection::open(
      path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      kBusyTimeout);
  if (!conn) return stopped(fmt::format("Failed to open orders DB: {}", conn.error()));
  // SQLite opens a file it may not write read-only, without a word; reading it would then
  // leave journal files behind with the file's read-only mode, which outlast the file's own
  // mode being mended. Closed before anything is read, it is tried afresh next time.
  if (sqlite3_db_readonly(conn->get(), "main") == 1)
    return stopped(fmt::format("Failed to open orders DB: {}", sqlite3_errstr(SQLITE_READONLY)));
  // Looked at before anything is changed: a file whose table is not ours is left as it was,
  // not even switched to WAL. When it cannot be read, the set-up below says why.
  const Layout before = layout_in(*conn);
  if (before == Layout::Other) return stopped(kOtherLayout);
  // WAL plus the busy timeout lets the thread of a later connect write the same
  // file while this one is still draining its queue.
  const auto setup_deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  if (auto r = execute_setup(*conn, "PRAGMA journal_mode=WAL;", setup_deadline); !r)
    return stopped(fmt::format("Failed to set WAL mode: {}", r.error()));
  if (auto r = execute_setup(*conn, kCreateTable, setup_deadline); !r)
    return stopped(fmt::format("Failed to create orders table: {}", r.error()));
  if (before == Layout::Unknown && layout_in(*conn) != Layout::Ours) return stopped(kOtherLayout);
  conn_.emplace(std::move(*conn));
  return true;
}

bool LogFile::write(std::span<WaitingList> batch) {
  if (!open()) return false;
  const std::size_t orders = attempt(batch);
  if (failure_) {
    auto [what, code] = *std::exchange(failure_, std::nullopt);
    return stopped(fmt::format("Failed to write orders: {}", what),
                   lock_fault(code) ? Keep::Connection : Keep::Nothing);
  }
  resumed();
  // A large batch freed a lot of memory at once and filled SQLite's page cache; without this
  // both stay with the process for good. The cache refills as the next batch needs.
  if (orders >= kTrimAfterOrders) {
    sqlite3_db_release_memory(conn_->get());
    ::malloc_trim(0);
  }
  return true;
}

// The transaction of write(). Its statement is back in the cache when this returns, before
// a failure may close the connection.
std::size_t LogFile::attempt(std::span<WaitingList> batch) {
  auto fail = [&](std::string what, int code) {
    failure_.emplace(std::move(what), code);
    return std::size_t{0};
  };
  auto st = conn_->prepare_cached(kInsert);
  if (!st) return fail(st.error(), conn_->error_code());
  // Taking the write lock first waits (busy timeout) for another writer instead of failing
  // half-way; when even that fails, nothing was written and everything stays for the next try.
  if (auto r = conn_->execute_batch("BEGIN IMMEDIATE"); !r)
    return fail(r.error(), conn_->error_code());
  std::size_t orders = 0;
  for (WaitingList& list : batch) {
    for (WaitingOrder& w : list.orders) {
      ++orders;
      w.refused = false;
      auto r = insert_order(**st, list.account_id, unpack_order(w.packed));
      if (r) continue;
      const int code = (*st)->last_code();
      // SQLite rolls the whole transaction back by itself on some errors (an I/O error, a
      // full disk): a row's own error only counts as one while the batch is still open.
      if (row_fault(code) && conn_->in_transaction()) {
        w.refused = true;
        report_row_failure(r.error());
        continue;
      }
      if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
      return fail(r.error(), code);
    }
  }
  if (auto r = conn_->execute_batch("COMMIT"); !r) {
    const int code = conn_->error_code();
    if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
    return fail(r.error(), code);
  }
  return orders;
}

void LogFile::resumed() {
  if (!trouble_) return;
  trouble_.reset();
  publish_(std::nullopt);
}

// The trouble for the screen, and a line on standard error the first time it comes. The
// connection is closed unless `keep` says otherwise: the next try opens the file afresh, so
// that one opened read-only (its mode, a read-only mount) becomes writable once the cause is
// gone, and a file replaced meanwhile is the one written.
bool LogFile::stopped(const std::string& what, Keep keep) {
  if (keep == Keep::Nothing) conn_.reset();
  std::string text = fmt::format("{}: {}", path_.string(), what);
  say(text);
  if (trouble_ != text) {
    trouble_ = text;
    publish_(std::move(text));
  }
  return false;
}

// A row that fails costs only that row; its reason goes to standard error once.
void LogFile::report_row_failure(const std::string& what) {
  say(fmt::format("{}: Failed to write orders: {}", path_.string(), what));
}

// Each text once per thread, however many batches meet the same failure.
void LogFile::say(const std::string& text) {
  if (said_.insert(text).second) diag::line(fmt::format("order log: {}", text));
}

}  // namespace quillterm::order_logger
