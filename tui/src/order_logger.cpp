#include "order_logger.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "diag.hpp"

namespace quillterm {

namespace order_logger {

struct DoneState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // Orders handed to the channel, and orders the thread has committed or
  // given up on; the difference is what a quit would lose.
  std::atomic<std::size_t> handed{0};
  std::atomic<std::size_t> settled{0};
  // Why the log cannot write at the moment; guarded by mu.
  std::optional<std::string> trouble;

  void set_trouble(std::optional<std::string> t) {
    std::lock_guard lk(mu);
    trouble = std::move(t);
  }

  void mark() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

bool Done::finished() const {
  std::lock_guard lk(s_->mu);
  return s_->finished;
}

bool Done::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->finished; });
}

std::optional<std::string> Done::trouble() const {
  std::lock_guard lk(s_->mu);
  return s_->trouble;
}

std::size_t Done::unwritten() const {
  // Settled first: handed is raised before every send, so it is never below
  // settled, and it read later can only be larger.
  const std::size_t settled = s_->settled.load();
  const std::size_t handed = s_->handed.load();
  return handed > settled ? handed - settled : 0;
}

QuitReport::~QuitReport() {
  std::size_t n = 0;
  for (const Done& d : done_) n += d.unwritten();
  if (n > 0) diag::line(fmt::format("order log: {} orders not written", n));
}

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

// One insert; its failure only costs this row.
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

// How many orders one transaction takes at most when hand-overs queue up: a
// commit per batch keeps the disk's flushes few, and a bound keeps one batch
// from holding the write lock (and the memory of its messages) for long.
constexpr std::size_t kMaxBatchOrders = 20'000;
constexpr std::size_t kTrimAfterOrders = 1'000;
// How many orders a log that cannot write keeps for its next try, and how long it waits for
// another batch before it tries again by itself.
constexpr std::size_t kMaxWaitingOrders = 200'000;
constexpr std::chrono::milliseconds kRetryAfter{1000};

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

}  // namespace

std::filesystem::path default_db_path() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && is_valid_utf8(home)) ? home : ".";
  return base / ".local" / "share" / "quillterm" / "orders.db";
}

namespace {

// Creates the directories, opens the file (created with mode 0600 when missing) and sets it up.
sqlite::DbResult<sqlite::Connection> open_log(const std::filesystem::path& db_path) {
  if (auto parent = db_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Failed to create DB directory: {}", ec.message()));
  }
  create_private(db_path);

  // The connection never leaves this thread, so SQLite's own mutex is not needed.
  auto conn = sqlite::Connection::open(
      db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      kBusyTimeout);
  if (!conn) return std::unexpected(fmt::format("Failed to open orders DB: {}", conn.error()));
  // WAL plus the busy timeout lets the thread of a later connect write the same
  // file while this one is still draining its queue.
  const auto setup_deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  if (auto r = execute_setup(*conn, "PRAGMA journal_mode=WAL;", setup_deadline); !r)
    return std::unexpected(fmt::format("Failed to set WAL mode: {}", r.error()));
  if (auto r = execute_setup(*conn, kCreateTable, setup_deadline); !r)
    return std::unexpected(fmt::format("Failed to create orders table: {}", r.error()));
  return conn;
}

// The logger thread's side of the file: the connection once it could be set up, and the
// orders that could not be written yet. A log that cannot open or write its file (locked by
// another program, not a database, a read-only home) keeps what it was handed, within a bound,
// and tries again with the next batch; it never gives up for good, and it never writes over a
// file that SQLite does not take for a database.
class LogFile {
 public:
  LogFile(std::filesystem::path path, std::shared_ptr<DoneState> progress)
      : path_(std::move(path)), progress_(std::move(progress)) {}

  bool waiting() const { return !waiting_.empty(); }
  const std::optional<std::string>& trouble() const { return trouble_; }

  // Queues one hand-over behind the ones still waiting. Past the bound the oldest go: they
  // stay counted as not written.
  void add(LogEvent::Orders msg) {
    waiting_orders_ += msg.orders.size();
    waiting_.push_back(std::move(msg));
    while (waiting_orders_ > kMaxWaitingOrders && waiting_.size() > 1) {
      waiting_orders_ -= waiting_.front().orders.size();
      waiting_.pop_front();
    }
  }

  // Opens the file when it is not open yet, then writes everything waiting in one
  // transaction.
  void flush() {
    if (!conn_) {
      auto c = open_log(path_);
      if (!c) return stopped(c.error());
      conn_.emplace(std::move(*c));
    }
    if (waiting_.empty()) return resumed();
    auto st = conn_->prepare_cached(kInsert);
    if (!st) {
      // The table is not ours: no later try can do better, so the orders are given up.
      report_row_failure(st.error());
      settle();
      return;
    }
    // Taking the write lock first waits (busy timeout) for another writer instead of failing
    // half-way; when even that fails, nothing was written and everything stays for the next try.
    if (auto r = conn_->execute_batch("BEGIN IMMEDIATE"); !r)
      return stopped(fmt::format("Failed to write orders: {}", r.error()));
    for (const auto& msg : waiting_)
      for (const Order& o : msg.orders)
        if (auto r = insert_order(**st, msg.account_id, o); !r) report_row_failure(r.error());
    if (conn_->in_transaction()) {
      if (auto r = conn_->execute_batch("COMMIT"); !r) {
        (void)conn_->execute_batch("ROLLBACK");
        return stopped(fmt::format("Failed to write orders: {}", r.error()));
      }
    }
    const std::size_t written = waiting_orders_;
    // The trouble goes first: whoever sees the orders settled sees it over.
    resumed();
    settle();
    // A large batch (a refresh's or a connect's whole list) freed a lot of
    // memory at once and filled SQLite's page cache; without this both stay
    // with the process for good. The cache refills as the next batch needs.
    if (written >= kTrimAfterOrders) {
      sqlite3_db_release_memory(conn_->get());
      ::malloc_trim(0);
    }
  }

 private:
  // The trouble for the screen, and a line on standard error the first time it comes.
  void stopped(std::string what) {
    std::string text = fmt::format("{}: {}", path_.string(), what);
    say(text);
    trouble_ = text;
    if (progress_) progress_->set_trouble(std::move(text));
  }
  void resumed() {
    if (!trouble_) return;
    trouble_.reset();
    if (progress_) progress_->set_trouble(std::nullopt);
  }
  // A row that fails costs only that row; its reason goes to standard error once.
  void report_row_failure(const std::string& what) {
    say(fmt::format("{}: Failed to write orders: {}", path_.string(), what));
  }
  // Each text once per thread, however many batches meet the same failure.
  void say(const std::string& text) {
    if (said_.insert(text).second) diag::line(fmt::format("order log: {}", text));
  }
  void settle() {
    if (progress_) progress_->settled += waiting_orders_;
    waiting_.clear();
    waiting_orders_ = 0;
  }

  std::filesystem::path path_;
  std::shared_ptr<DoneState> progress_;
  std::optional<sqlite::Connection> conn_;
  std::deque<LogEvent::Orders> waiting_;
  std::size_t waiting_orders_ = 0;
  std::optional<std::string> trouble_;
  std::set<std::string> said_;
};

}  // namespace

std::expected<void, std::string> logger_thread(Receiver<LogEvent> rx, std::filesystem::path db_path,
                                               std::shared_ptr<DoneState> progress) {
  LogFile file(std::move(db_path), std::move(progress));
  file.flush();  // opens the file, so that trouble shows before the first orders come
  while (true) {
    std::optional<LogEvent> ev;
    if (!file.waiting()) {
      ev = rx.recv();
      if (!ev) break;
    } else {
      // Orders wait for a file that could not be written: try again when the next batch
      // comes, or after a quiet while.
      auto r = rx.recv_timeout(kRetryAfter);
      if (r.status == RecvStatus::Closed) break;
      if (r.status == RecvStatus::Empty) {
        file.flush();
        continue;
      }
      ev = std::move(r.value);
    }
    auto* first = std::get_if<LogEvent::Orders>(&ev->value);
    if (first == nullptr) break;  // Shutdown
    // Whatever else is waiting joins the same transaction, in order, up to a
    // Shutdown (which ends the thread once the batch is written).
    std::size_t orders = first->orders.size();
    file.add(std::move(*first));
    bool stop = false;
    while (orders < kMaxBatchOrders) {
      auto more = rx.try_recv();
      if (more.status != RecvStatus::Value) break;
      auto* msg = std::get_if<LogEvent::Orders>(&more.value->value);
      if (msg == nullptr) {
        stop = true;
        break;
      }
      orders += msg->orders.size();
      file.add(std::move(*msg));
    }
    file.flush();
    if (stop) break;
  }
  // A last try for what still waits: the file may have come free meanwhile.
  if (file.waiting()) file.flush();
  if (file.trouble()) return std::unexpected(*file.trouble());
  return {};
}

}  // namespace order_logger

std::expected<OrderLogger, std::string> OrderLogger::start(
    const std::function<void(std::thread)>& keep) {
  auto path = order_logger::default_db_path();
  auto [tx, rx] = make_channel<LogEvent>();
  auto done = std::make_shared<order_logger::DoneState>();
  try {
    std::thread t([rx = std::move(rx), path = std::move(path), done]() mutable {
      ::pthread_setname_np(::pthread_self(), "order-logger");
      const std::string where = path.string();
      try {
        // Its trouble has been written out as it came; what it returns says nothing new.
        (void)order_logger::logger_thread(std::move(rx), std::move(path), done);
      } catch (...) {
        // Out of memory inside the logger ends the log, not the terminal.
        diag::line(fmt::format("order log: {}: out of memory", where));
      }
      done->mark();
    });
    if (keep)
      keep(std::move(t));
    else
      t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx), std::move(done));
}

void OrderLogger::log_orders(std::string_view account_id, std::span<const Order> orders) const {
  if (orders.empty()) return;
  log_orders(account_id, std::vector<Order>(orders.begin(), orders.end()));
}

void OrderLogger::log_orders(std::string_view account_id, std::vector<Order>&& orders) const {
  if (orders.empty()) return;
  const std::size_t n = orders.size();
  // Counted before the send, so that the thread never settles more than was handed.
  done_->handed += n;
  if (!tx_.send(LogEvent{LogEvent::Orders{std::string(account_id), std::move(orders)}}))
    done_->handed -= n;
}

order_logger::Done OrderLogger::shutdown() const {
  (void)tx_.send(LogEvent{LogEvent::Shutdown{}});
  return done();
}

namespace order_logger::sqlite {

namespace {
std::string errmsg_of(sqlite3* db) {
  const char* m = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return m != nullptr ? m : "out of memory";
}
}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(s_);
}

void Statement::bind(int i, std::string_view text) {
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
  while ((rc = sqlite3_step(s_)) == SQLITE_ROW) {
  }
  DbResult<void> out;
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
    stmt_.clear();
    cache_->put_back(std::move(sql_), std::move(stmt_));
  }
}

DbResult<CachedStatement> StatementCache::prepare(sqlite3* db, std::string_view sql) {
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
  if (rc != SQLITE_OK) return std::unexpected(errmsg_of(db));
  if (!stmt) return std::unexpected(std::string("no statement in the SQL text"));
  return CachedStatement(this, std::string(sql), std::move(stmt));
}

bool StatementCache::contains(std::string_view sql) const {
  for (const auto& e : entries_)
    if (e.first == sql) return true;
  return false;
}

void StatementCache::put_back(std::string sql, Statement stmt) {
  if (capacity_ == 0 || contains(sql)) return;  // `stmt` is finalized here
  entries_.emplace_front(std::move(sql), std::move(stmt));
  while (entries_.size() > capacity_) entries_.pop_back();
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, int flags,
                                      std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? errmsg_of(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(std::move(msg));
  }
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
