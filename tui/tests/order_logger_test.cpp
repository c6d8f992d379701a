// The order log against real SQLite files in a temporary HOME, read back with
// a second connection of our own.
#include "order_logger.hpp"

#include "order_log_sqlite.hpp"
#include "packed_order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "support/order_log_db.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;
using order_log_test::Complaints;
using order_log_test::Db;
using order_log_test::eventually;
using order_log_test::kTestWait;
using order_log_test::order;
using order_log_test::orders;
using order_log_test::Row;
using quillterm::testing::ScopedEnv;
using quillterm::testing::StderrCapture;
using quillterm::testing::TempDir;
namespace fs = std::filesystem;

// A HOME of its own for each test.
class OrderLogTest : public ::testing::Test {
 protected:
  fs::path db_path() const { return home_.path() / ".local/share/quillterm/orders.db"; }

  OrderLogger start() {
    auto lg = OrderLogger::start();
    EXPECT_TRUE(lg.has_value()) << lg.error();
    return *lg;
  }

  // The quit path: shut down, then wait until everything handed over is written.
  static void finish(const OrderLogger& lg) { ASSERT_TRUE(lg.shutdown().wait(kTestWait)); }

  TempDir home_;
  ScopedEnv env_{"HOME", home_.path().c_str()};
};

TEST_F(OrderLogTest, CreatesTheTableInWalMode) {
  auto lg = start();
  finish(lg);
  Db db(db_path());
  std::vector<Row> cols;
  for (auto& r :
       db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('orders')"))
    cols.push_back(r);
  const std::vector<Row> want = {
      {"id", "INTEGER", "0", std::nullopt, "1"},
      {"logged_at", "TEXT", "1", "datetime('now')", "0"},
      {"account_id", "TEXT", "0", std::nullopt, "0"},
      {"order_id", "TEXT", "0", std::nullopt, "0"},
      {"order_chain_id", "TEXT", "0", std::nullopt, "0"},
      {"version", "INTEGER", "0", std::nullopt, "0"},
      {"instrument", "TEXT", "0", std::nullopt, "0"},
      {"side", "TEXT", "0", std::nullopt, "0"},
      {"order_type", "TEXT", "0", std::nullopt, "0"},
      {"status", "TEXT", "0", std::nullopt, "0"},
      {"final_status", "INTEGER", "0", std::nullopt, "0"},
      {"quantity", "REAL", "0", std::nullopt, "0"},
      {"limit_price", "REAL", "0", std::nullopt, "0"},
      {"average_price", "REAL", "0", std::nullopt, "0"},
      {"filled_quantity", "REAL", "0", std::nullopt, "0"},
      {"tif", "TEXT", "0", std::nullopt, "0"},
      {"issue_time", "TEXT", "0", std::nullopt, "0"},
      {"transaction_time", "TEXT", "0", std::nullopt, "0"},
      {"raw_json", "TEXT", "0", std::nullopt, "0"},
  };
  EXPECT_EQ(cols, want);
  // AUTOINCREMENT keeps its bookkeeping table; the unique pair has its index.
  EXPECT_EQ(db.rows("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_sequence'"),
            std::vector<Row>{{"1"}});
  EXPECT_EQ(db.rows("SELECT group_concat(name) FROM pragma_index_info("
                    "(SELECT name FROM pragma_index_list('orders') WHERE \"unique\" = 1))"),
            std::vector<Row>{{"order_id,version"}});
  EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<Row>{{"wal"}});
}

// What a sequence of hand-overs leaves: (order_id, version, rows).
TEST_F(OrderLogTest, OneRowPerOrderAndVersion) {
  struct Case {
    const char* name;
    std::vector<std::vector<Order>> lists;
    std::vector<Row> want;  // order_id, version, count(*), ordered by order_id, version
  };
  const std::vector<Case> cases = {
      {"empty list writes nothing", {{}}, {}},
      {"versions logged twice are replaced",
       {{order("a", 1), order("b", 1)}, {order("a", 1), order("b", 1)}},
       {{"a", "1", "1"}, {"b", "1", "1"}}},
      {"a new version adds a row",
       {{order("a", 1)}, {order("a", 2)}, {order("a", 2)}},
       {{"a", "1", "1"}, {"a", "2", "1"}}},
      {"no version gains a row each time",
       {{order("a", std::nullopt), order("b", std::nullopt)},
        {order("a", std::nullopt), order("b", std::nullopt)}},
       {{"a", std::nullopt, "2"}, {"b", std::nullopt, "2"}}},
      {"no order id never collides",
       {{order("", 1)}, {Order{}}, {Order{}}},
       {{std::nullopt, std::nullopt, "2"}, {"", "1", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env("HOME", home.path().c_str());
    auto lg = start();
    for (const auto& l : c.lists) lg.log_orders("ACC1", l);
    finish(lg);
    Db db(home.path() / ".local/share/quillterm/orders.db");
    EXPECT_EQ(db.rows("SELECT order_id, version, count(*) FROM orders "
                      "GROUP BY order_id, version ORDER BY order_id, version"),
              c.want);
  }
}

TEST_F(OrderLogTest, ReplacingGivesTheRowANewId) {
  auto lg = start();
  Order a = order("a", 7);
  a.status = "WORKING";
  lg.log_orders("ACC1", std::vector{a, order("b", 1)});
  a.status = "FILLED";
  lg.log_orders("ACC2", std::vector{a});
  finish(lg);
  Db db(db_path());
  EXPECT_EQ(db.rows("SELECT id, order_id, status, account_id FROM orders ORDER BY id"),
            (std::vector<Row>{{"2", "b", std::nullopt, "ACC1"}, {"3", "a", "FILLED", "ACC2"}}));
}

TEST_F(OrderLogTest, ColumnsComeFromTheOrder) {
  Order full;
  full.account = "acct-field";
  full.orderId = "1001";
  full.orderCode = "OC";
  full.version = 4;
  full.type = "LIMIT";
  full.instrument = "MSFT";
  full.status = "COMPLETED";
  full.finalStatus = true;
  full.side = "SELL";
  full.tif = "GTC";
  full.timeInForce = "DAY";
  OrderLeg leg;
  leg.instrument = "MSFT";
  leg.price = 10.5;
  full.legs = std::vector<OrderLeg>{leg};
  full.issueTime = "2024-01-02T03:04:05Z";
  full.transactionTime = "2024-01-02T03:04:06Z";
  full.orderChainId = "chain-9";
  full.quantity = 100;
  full.limitPrice = 412.25;
  full.averagePrice = 412.5;
  full.filledQuantity = 60;
  full.remainingQuantity = 40;
  full.rejectReason = "none";

  Order open;  // finalStatus false, tif only as timeInForce
  open.orderId = "1002";
  open.finalStatus = false;
  open.timeInForce = "DAY";

  Order bare;  // nothing at all
  bare.orderId = "1003";

  auto lg = start();
  lg.log_orders("ACC-7", std::vector{full, open, bare});
  finish(lg);

  Db db(db_path());
  auto rows = db.rows(
      "SELECT account_id, order_id, order_chain_id, version, typeof(version), instrument, side, "
      "order_type, status, final_status, typeof(final_status), quantity, typeof(quantity), "
      "limit_price, average_price, filled_quantity, tif, issue_time, transaction_time "
      "FROM orders ORDER BY order_id");
  const std::vector<Row> want = {
      {"ACC-7", "1001", "chain-9", "4", "integer", "MSFT", "SELL", "LIMIT", "COMPLETED", "1",
       "integer", "100.0", "real", "412.25", "412.5", "60.0", "GTC", "2024-01-02T03:04:05Z",
       "2024-01-02T03:04:06Z"},
      {"ACC-7", "1002", std::nullopt, std::nullopt, "null", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, "0", "integer", std::nullopt, "null", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"ACC-7", "1003", std::nullopt, std::nullopt, "null", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, "null", std::nullopt, "null", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(rows, want);

  auto json = db.rows("SELECT raw_json FROM orders ORDER BY order_id");
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[0][0], types::order_to_log_json(full));
  EXPECT_EQ(json[1][0], types::order_to_log_json(open));
  EXPECT_EQ(json[2][0], types::order_to_log_json(bare));

  // SQLite's own UTC time of the insert.
  auto at = db.rows(
      "SELECT count(*) FROM orders WHERE logged_at GLOB "
      "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'");
  EXPECT_EQ(at, std::vector<Row>{{"3"}});
}

TEST_F(OrderLogTest, DatabasePathFollowsHome) {
  const fs::path tail = fs::path(".local") / "share" / "quillterm" / "orders.db";
  const std::vector<std::tuple<const char*, const char*, fs::path>> cases = {
      {"set", "/home/trader", fs::path("/home/trader") / tail},
      {"unset", nullptr, fs::path(".") / tail},
      {"not UTF-8", "/home/\xff", fs::path(".") / tail},
  };
  for (const auto& [name, home, want] : cases) {
    SCOPED_TRACE(name);
    ScopedEnv env("HOME", home);
    EXPECT_EQ(order_logger::default_db_path(), want);
  }
}

// Runs from a scratch working directory, and comes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(OrderLogTest, WithoutHomeTheDatabaseIsUnderTheWorkingDirectory) {
  TempDir cwd;
  ScopedCwd in(cwd.path());
  ScopedEnv env("HOME", nullptr);
  auto lg = start();
  lg.log_orders("ACC1", std::vector{order("a", 1)});
  finish(lg);
  Db db(cwd.path() / ".local/share/quillterm/orders.db");
  EXPECT_EQ(db.count(), 1);
}

// A log that cannot set its file up keeps trying while orders wait and ends with the trouble
// it was left with; a file that is not a database is never written.
TEST_F(OrderLogTest, StartUpFailuresAreTheTroubleItEndsWith) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setup;  // returns the database path
    const char* want_prefix;
  };
  const std::vector<Case> cases = {
      {"directory blocked by a file",
       [](const fs::path& d) {
         std::ofstream(d / "file") << "x";
         return d / "file" / "quillterm" / "orders.db";
       },
       "Failed to create DB directory: "},
      {"database path is a directory",
       [](const fs::path& d) {
         fs::create_directories(d / "orders.db");
         return d / "orders.db";
       },
       "Failed to open orders DB: "},
      {"file is not a database",
       [](const fs::path& d) {
         std::ofstream(d / "orders.db") << std::string(4096, 'z');
         return d / "orders.db";
       },
       "Failed to set WAL mode: "},
      {"name taken by an index",
       [](const fs::path& d) {
         Db(d / "orders.db").exec("CREATE TABLE t (x); CREATE INDEX orders ON t (x);");
         return d / "orders.db";
       },
       "Failed to create orders table: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = c.setup(dir.path());
    const std::string before = fs::is_regular_file(path) ? quillterm::testing::read_file(path) : "";
    auto [tx, rx] = order_logger::make_channel();
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", {order("a", 1)}}}));
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Shutdown{}}));
    StderrCapture err;
    auto r = order_logger::logger_thread(std::move(rx), path);
    ASSERT_FALSE(r.has_value());
    const std::string want = fmt::format("{}: {}", path.string(), c.want_prefix);
    EXPECT_THAT(r.error(), ::testing::StartsWith(want));
    EXPECT_GT(r.error().size(), want.size());
    EXPECT_EQ(err.finish(), "order log: " + r.error() + "\n") << "said once";
    if (std::string_view(c.name) == "file is not a database") {
      EXPECT_TRUE(quillterm::testing::read_file(path) == before) << "the file is left as it was";
    }
  }
}

// The trouble lasts as long as its cause: once the directory can be made, the orders kept
// meanwhile are written.
TEST_F(OrderLogTest, AnUncreatableDirectoryIsTriedAgainWhileOrdersWait) {
  std::ofstream(home_.path() / ".local") << "not a directory";
  StderrCapture err;
  auto lg = start();
  const std::string trouble =
      fmt::format("{}: Failed to create DB directory: Not a directory", db_path().string());
  ASSERT_TRUE(eventually([&] { return lg.done().trouble() == trouble; }));
  lg.log_orders("ACC1", std::vector{order("a", 1), order("b", 1)});
  EXPECT_TRUE(eventually([&] { return lg.done().unwritten() == 2; }));
  EXPECT_FALSE(lg.done().finished()) << "the log does not give up";
  fs::remove(home_.path() / ".local");
  lg.log_orders("ACC1", std::vector{order("c", 1)});
  ASSERT_TRUE(eventually([&] { return lg.done().unwritten() == 0; }));
  EXPECT_EQ(lg.done().trouble(), std::nullopt);
  finish(lg);
  EXPECT_EQ(Db(db_path()).count(), 3);
  EXPECT_EQ(err.finish(), "order log: " + trouble + "\n");
}

// Another program holding the write lock for longer than the busy wait: the orders wait for it,
// the trouble says why meanwhile, and they are written once the lock is gone without any more
// hand-overs.
TEST_F(OrderLogTest, ALockedDatabaseIsWrittenOnceTheLockIsGone) {
  {
    auto lg = start();
    finish(lg);
  }
  Db db(db_path());
  db.exec("BEGIN IMMEDIATE");
  StderrCapture err;
  auto lg = start();
  lg.log_orders("ACC1", orders("o", 1000, 1));
  ASSERT_TRUE(eventually([&] { return lg.done().trouble().has_value(); }));
  EXPECT_EQ(lg.done().trouble(),
            fmt::format("{}: Failed to write orders: database is locked", db_path().string()));
  EXPECT_EQ(lg.done().unwritten(), 1000u);
  db.exec("COMMIT");
  ASSERT_TRUE(eventually([&] { return lg.done().unwritten() == 0; }));
  EXPECT_EQ(lg.done().trouble(), std::nullopt);
  EXPECT_EQ(db.count(), 1000);
  finish(lg);
  EXPECT_EQ(err.finish(), fmt::format("order log: {}: Failed to write orders: database is locked\n",
                                      db_path().string()));
}

// A trigger that rolls the whole transaction back on one row: SQLite reports a constraint,
// as for a row's own failure, but the rows before it are gone too. The batch stops and waits,
// and is written once the trigger is gone.
TEST_F(OrderLogTest, ARowFailureThatRolledTheBatchBackStopsTheBatch) {
  {
    auto lg = start();
    finish(lg);
  }
  Db db(db_path());
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
      "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END;");
  StderrCapture err;
  auto ledger = order_logger::make_ledger();
  auto lg = *OrderLogger::start({}, ledger);
  lg.log_orders("ACC1", std::vector{order("a", 1), order("bad", 1), order("b", 1)});
  const std::string trouble =
      fmt::format("{}: Failed to write orders: rolled back", db_path().string());
  ASSERT_TRUE(eventually([&] { return lg.done().trouble() == trouble; }));
  EXPECT_EQ(db.count(), 0);
  EXPECT_EQ(order_logger::not_written(*ledger), 3u);
  db.exec("DROP TRIGGER refuse");
  ASSERT_TRUE(eventually([&] { return lg.done().pending() == 0; }));
  EXPECT_EQ(db.count(), 3);
  EXPECT_EQ(order_logger::not_written(*ledger), 0u);
  finish(lg);
  EXPECT_EQ(err.finish(), "order log: " + trouble + "\n");
}

TEST_F(OrderLogTest, FailedInsertsAreSkipped) {
  {
    auto lg = start();
    finish(lg);
  }
  Db db(db_path());
  db.exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  StderrCapture err;
  auto lg = start();
  lg.log_orders("ACC1", std::vector{order("a", 1), order("bad", 1), order("b", 1)});
  finish(lg);
  EXPECT_EQ(db.rows("SELECT order_id FROM orders ORDER BY order_id"),
            (std::vector<Row>{{"a"}, {"b"}}));
  EXPECT_EQ(lg.done().unwritten(), 1u) << "the refused row is not in the file";
  EXPECT_EQ(lg.done().trouble(), std::nullopt) << "a row's own failure is no trouble";
  EXPECT_EQ(err.finish(),
            fmt::format("order log: {}: Failed to write orders: refused\n", db_path().string()));
}

// A log that cannot write says so once, however many orders fail after it.
TEST_F(OrderLogTest, AWriteFailureIsReportedOnce) {
  {
    auto lg = start();
    finish(lg);
  }
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::function<void()> mend_it;
    const char* want;  // in the line, after the path
    bool rows_refused;
  };
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const std::vector<Case> cases = {
      {"every row refused",
       [&] {
         Db(db_path()).exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON orders "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
       },
       [&] { Db(db_path()).exec("DROP TRIGGER refuse"); }, "Failed to write orders: refused", true},
      // Files may not grow past 64 KiB, as on a full disk (SQLite calls the
      // refused growth of its journal an I/O error).
      {"no room to grow",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit lim = saved;
         lim.rlim_cur = 64 * 1024;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
       },
       [&] {
         ::setrlimit(RLIMIT_FSIZE, &saved);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "Failed to write orders: disk I/O error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = Db(db_path()).count();
    StderrCapture err;
    auto lg = start();
    // Let the thread open the file before it is broken.
    lg.log_orders("ACC1", std::vector{order(std::string(c.name) + "-first", 1)});
    ASSERT_TRUE(eventually([&] { return lg.done().unwritten() == 0; }));
    c.break_it();
    for (int m = 0; m < 5; ++m)
      lg.log_orders("ACC1", orders(std::string(c.name) + std::to_string(m) + "-", 400, 1));
    auto done = lg.shutdown();
    const bool ended = done.wait(kTestWait);
    c.mend_it();
    ASSERT_TRUE(ended);
    const std::string text = err.finish();
    EXPECT_EQ(text, fmt::format("order log: {}: {}\n", db_path().string(), c.want));
    if (c.rows_refused) {
      EXPECT_EQ(Db(db_path()).count(), before + 1);
    }
  }
}

// Root writes files whatever their mode; without this capability it is held to the mode too.
bool drop_dac_override() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
  return ::syscall(SYS_capset, &head, data) == 0;
}

// Writes to `dir` until its file system is full.
void fill(const fs::path& dir) {
  std::FILE* f = std::fopen((dir / "fill").c_str(), "wb");
  if (f == nullptr) return;
  const std::string block(4096, 'x');
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
  }
  std::fclose(f);
}

// A file that cannot take the orders (a file-size limit, a read-only file, a full file
// system) stops each batch: while it lasts every order version handed over is either in the
// file or counted as not written, the trouble says so, and once the cause is gone the orders
// that waited are written. Each case runs in a child process of its own, as the limits, the
// capabilities and the mounts it changes are the whole process's.
TEST_F(OrderLogTest, FileFaultsStopTheBatchAndTheOrdersWaitForTheCauseToGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const fs::path dir = db_path().parent_path();
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // false: not possible here
    std::function<void()> break_it;
    std::function<void()> mend_it;
  };
  const std::vector<Case> cases = {
      {"a file-size limit", [] { return true; },
       [&] {
         struct rlimit lim = saved;
         lim.rlim_cur = 64 * 1024;
         ::setrlimit(RLIMIT_FSIZE, &lim);
       },
       [&] { ::setrlimit(RLIMIT_FSIZE, &saved); }},
      {"a read-only file", [] { return ::geteuid() != 0 || drop_dac_override(); },
       [&] { fs::permissions(db_path(), fs::perms::owner_read); },
       [&] { fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write); }},
      {"a full file system",
       [&] {
         fs::create_directories(dir);
         return ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("quillterm-test", dir.c_str(), "tmpfs", 0, "size=2m") == 0;
       },
       [&] { fill(dir); }, [&] { fs::remove(dir / "fill"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          Complaints k;
          ::signal(SIGXFSZ, SIG_IGN);
          if (!c.prepare()) {
            std::fprintf(stderr, "skipped: %s cannot be made here\n", c.name);
            k.end();
          }
          {  // the file as an earlier log left it
            auto lg = start();
            lg.log_orders("ACC1", std::vector{order("first", 1)});
            k.check(lg.shutdown().wait(kTestWait), "the first log ends");
          }
          c.break_it();
          auto ledger = order_logger::make_ledger();
          auto lg = OrderLogger::start({}, ledger);
          const auto v1 = orders("k", 500, 1);
          lg->log_orders("ACC1", v1);
          lg->log_orders("ACC1", v1);
          lg->log_orders("ACC1", orders("k", 500, 2));
          const auto done = lg->done();
          k.check(eventually([&] { return done.trouble().has_value(); }), "trouble shown");
          const std::string trouble = done.trouble().value_or("");
          std::fprintf(stderr, "trouble: %s\n", trouble.c_str());
          k.check(trouble.starts_with(db_path().string() + ": Failed to "), "the file named");
          // Nothing can be committed meanwhile: the counts hold still. (Read without touching
          // the file: a reader of a file it may not write leaves read-only journal files.)
          k.check(Db::snapshot(db_path()).count() == 1, "nothing written meanwhile");
          k.check(order_logger::not_written(*ledger) == 1000, "two versions of 500 orders");
          k.check(done.pending() == 1500, "every copy still waits");
          c.mend_it();
          k.check(eventually([&] { return done.pending() == 0 && !done.trouble(); }),
                  "written once the cause is gone: " + done.trouble().value_or(""));
          k.check(Db(db_path()).count() == 1001, "every version in the file");
          k.check(order_logger::not_written(*ledger) == 0, "nothing left unwritten");
          k.check(lg->shutdown().wait(kTestWait), "the log ends");
          k.end();
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The columns of our table, written on one line: the same layout as the program's own
// statement makes, whatever the white space.
constexpr const char* kOurColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, order_id TEXT, order_chain_id TEXT, version INTEGER, instrument TEXT, "
    "side TEXT, order_type TEXT, status TEXT, final_status INTEGER, quantity REAL, "
    "limit_price REAL, average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, "
    "transaction_time TEXT, raw_json TEXT";

// An orders table of another layout is trouble: nothing is written to it, every order version
// counts as not written, and the file is left as it was (not even switched to WAL).
TEST_F(OrderLogTest, AnOrdersTableOfAnotherLayoutIsTroubleAndTheFileIsLeftAlone) {
  const std::string ours = kOurColumns;
  struct Case {
    const char* name;
    std::string create;
    bool other;
  };
  const std::vector<Case> cases = {
      {"other columns", "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)", true},
      {"no unique pair", "CREATE TABLE orders (" + ours + ")", true},
      {"an extra column",
       "CREATE TABLE orders (" + ours + ", note TEXT, UNIQUE(order_id, version))", true},
      {"the unique pair the other way round",
       "CREATE TABLE orders (" + ours + ", UNIQUE(version, order_id))", true},
      {"our layout written otherwise", "CREATE TABLE orders(" + ours + ",UNIQUE(order_id,version))",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "orders.db";
    Db(path).exec(c.create);
    const std::string before = quillterm::testing::read_file(path);
    auto ledger = order_logger::make_ledger();
    auto [tx, rx] = order_logger::make_channel(ledger);
    const std::vector<Order> list = {order("a", 1), order("b", 1)};
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", list}}));
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", list}}));
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", {order("a", 2)}}}));
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Shutdown{}}));
    StderrCapture err;
    auto r = order_logger::logger_thread(std::move(rx), path);
    const std::string said = err.finish();
    if (!c.other) {
      EXPECT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(Db(path).count(), 3);
      EXPECT_EQ(order_logger::not_written(*ledger), 0u);
      continue;
    }
    const std::string trouble = path.string() + ": the orders table has another layout";
    EXPECT_EQ(r, std::unexpected(trouble));
    EXPECT_EQ(said, "order log: " + trouble + "\n");
    EXPECT_EQ(order_logger::not_written(*ledger), 3u) << "three versions, five copies";
    EXPECT_TRUE(quillterm::testing::read_file(path) == before) << "the file is left as it was";
    EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  }
}

// Orders sent behind a Shutdown are not written, and count as such.
TEST_F(OrderLogTest, ShutdownDropsWhatComesAfterIt) {
  auto ledger = order_logger::make_ledger();
  auto [tx, rx] = order_logger::make_channel(ledger);
  ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", {order("a", 1)}}}));
  ASSERT_TRUE(tx.send(LogEvent{LogEvent::Shutdown{}}));
  EXPECT_FALSE(tx.send(LogEvent{LogEvent::Orders{"ACC1", {order("b", 1)}}}));
  EXPECT_TRUE(order_logger::logger_thread(std::move(rx), db_path()).has_value());
  EXPECT_EQ(Db(db_path()).rows("SELECT order_id FROM orders"), std::vector<Row>{{"a"}});
  EXPECT_EQ(order_logger::not_written(*ledger), 1u);
  EXPECT_FALSE(tx.send(LogEvent{LogEvent::Orders{"ACC1", {order("c", 1)}}})) << "thread gone";
  EXPECT_EQ(order_logger::not_written(*ledger), 2u);
}

// What the bound drops and what the count counts: the lists are all handed over before the
// thread starts, so the bound has cut them by the time it writes; `writable` false leaves the
// file unreachable (its directory blocked by a file).
TEST_F(OrderLogTest, TheBoundDropsTheOldestAndTheCountIsByOrderVersion) {
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::vector<Order>> lists;
    bool writable;
    std::vector<Row> rows;  // order_id, version written
    std::size_t not_written;
  };
  const std::vector<Case> cases = {
      {"the oldest go, part of a list too",
       5,
       {{order("a", 1), order("b", 1), order("c", 1)},
        {order("d", 1), order("e", 1)},
        {order("f", 1), order("g", 1)}},
       true,
       {{"c", "1"}, {"d", "1"}, {"e", "1"}, {"f", "1"}, {"g", "1"}},
       2},
      {"a dropped copy of a version written later is not lost",
       2,
       {{order("a", 1), order("b", 1)}, {order("a", 1), order("b", 1)}},
       true,
       {{"a", "1"}, {"b", "1"}},
       0},
      {"a list longer than the bound keeps its last orders",
       2,
       {{order("a", 1), order("b", 1), order("c", 1)}},
       true,
       {{"b", "1"}, {"c", "1"}},
       1},
      {"copies of a version count once",
       100,
       {{order("a", 1), order("b", 1)}, {order("a", 1), order("b", 1)}, {order("a", 2)}},
       false,
       {},
       3},
      {"identical copies of orders without a version count once",
       100,
       {{order("a", none), order("b", none)}, {order("a", none), order("b", none)}},
       false,
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.writable) std::ofstream(dir.path() / "blocked") << "x";
    const fs::path path = dir.path() / (c.writable ? "ok" : "blocked") / "orders.db";
    auto ledger = order_logger::make_ledger();
    auto [tx, rx] = order_logger::make_channel(ledger, c.bound);
    for (const auto& l : c.lists) ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{"ACC1", l}}));
    EXPECT_LE(tx.done().pending(), c.bound);
    ASSERT_TRUE(tx.send(LogEvent{LogEvent::Shutdown{}}));
    StderrCapture err;
    (void)order_logger::logger_thread(std::move(rx), path);
    (void)err.finish();
    EXPECT_EQ(order_logger::not_written(*ledger), c.not_written);
    if (c.writable) {
      EXPECT_EQ(Db(path).rows("SELECT order_id, version FROM orders ORDER BY order_id"), c.rows);
    }
  }
}

// An order without a version gains a row for each copy, so each content of it that never
// reached the file counts, whatever the file holds of its key; a copy whose very content is in
// the file already (as a reconnect hands the open orders over again) does not. Orders with a
// version count by version. The copies in `written` go through a log that writes them; those
// in `lost` then reach a second log of the same run whose file cannot be made.
TEST_F(OrderLogTest, EachCopyOfAnOrderWithoutAVersionCountsWhateverWasWrittenOfItsKey) {
  const auto none = std::nullopt;
  auto with = [](Order o, const char* status) {
    o.status = status;
    return o;
  };
  const Order submitted = with(order("7", none), "Submitted");
  const Order filled = with(order("7", none), "Filled");
  using Lists = std::vector<std::pair<std::string, std::vector<Order>>>;  // account, orders
  struct Case {
    const char* name;
    Lists written;
    Lists lost;
    std::size_t not_written;
  };
  const std::vector<Case> cases = {
      {"a lost Filled copy after a written Submitted copy",
       {{"U1", {submitted}}},
       {{"U1", {filled}}},
       1},
      {"the written copy handed over again",
       {{"U1", {submitted}}},
       {{"U1", {submitted}}, {"U1", {submitted}}},
       0},
      {"each content lost counts once", {}, {{"U1", {submitted, filled}}, {"U1", {filled}}}, 2},
      {"the written copy handed over for another account",
       {{"U1", {submitted}}},
       {{"U2", {submitted}}},
       1},
      {"a version written counts by version, whatever its content",
       {{"U1", {with(order("a", 1), "WORKING")}}},
       {{"U1", {with(order("a", 1), "FILLED"), order("a", 2)}}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::ofstream(dir.path() / "blocked") << "x";
    auto ledger = order_logger::make_ledger();
    auto run = [&](const Lists& lists, const fs::path& path) {
      auto [tx, rx] = order_logger::make_channel(ledger);
      for (const auto& [account, l] : lists)
        ASSERT_TRUE(tx.send(LogEvent{LogEvent::Orders{account, l}}));
      ASSERT_TRUE(tx.send(LogEvent{LogEvent::Shutdown{}}));
      StderrCapture err;  // the blocked file's trouble
      (void)order_logger::logger_thread(std::move(rx), path);
      (void)err.finish();
    };
    run(c.written, dir.path() / "orders.db");
    long rows = 0;
    for (const auto& l : c.written) rows += static_cast<long>(l.second.size());
    ASSERT_EQ(Db(dir.path() / "orders.db").count(), rows);
    ASSERT_EQ(order_logger::not_written(*ledger), 0u);
    run(c.lost, dir.path() / "blocked" / "orders.db");
    EXPECT_EQ(order_logger::not_written(*ledger), c.not_written);
  }
}

TEST_F(OrderLogTest, RunsOnAThreadNamedOrderLogger) {
  auto named = [] {
    for (const auto& t : fs::directory_iterator("/proc/self/task"))
      if (quillterm::testing::read_file(t.path() / "comm") == "order-logger\n") return true;
    return false;
  };
  auto lg = start();
  bool seen = false;
  for (int i = 0; i < 1000 && !(seen = named()); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen);
  finish(lg);
}

// A reconnect replaces the logger: the old thread drains its queue and ends
// once its last sender is gone, with no shutdown sent.
TEST_F(OrderLogTest, DroppingTheLoggerDrainsItsQueue) {
  std::optional<order_logger::Done> done;
  {
    auto lg = start();
    for (int i = 0; i < 10; ++i)
      lg.log_orders("ACC1", orders("m" + std::to_string(i) + "-", 20, 1));
    done = lg.done();
  }
  ASSERT_TRUE(done->wait(kTestWait));
  EXPECT_EQ(Db(db_path()).count(), 200);
}

TEST_F(OrderLogTest, TwoLoggersOnOneFileLoseNothing) {
  // Both start before the file exists, so they also race to create it.
  auto first = start();
  auto second = start();
  auto feed = [](const OrderLogger& lg, std::string prefix) {
    for (int m = 0; m < 10; ++m)
      lg.log_orders("ACC1", orders(prefix + std::to_string(m) + "-", 30, 1));
  };
  std::thread a(feed, std::cref(first), "a");
  std::thread b(feed, std::cref(second), "b");
  a.join();
  b.join();
  auto d1 = first.shutdown();
  auto d2 = second.shutdown();
  ASSERT_TRUE(d1.wait(kTestWait));
  ASSERT_TRUE(d2.wait(kTestWait));
  Db db(db_path());
  EXPECT_EQ(db.count("order_id GLOB 'a*'"), 300);
  EXPECT_EQ(db.count("order_id GLOB 'b*'"), 300);
}

// Two threads that open a file nobody has created yet race to switch it to
// WAL; neither may give up on the "database is locked" that SQLite answers
// at once to one of them. The race is narrow, hence the rounds.
TEST_F(OrderLogTest, TwoLoggersCreatingTheFileAtOnceBothStart) {
  for (int round = 0; round < 100; ++round) {
    const fs::path path = home_.path() / std::to_string(round) / "orders.db";
    std::expected<void, std::string> r1, r2;
    auto run = [&path](std::expected<void, std::string>& r) {
      auto [tx, rx] = order_logger::make_channel();
      tx.send(LogEvent{LogEvent::Shutdown{}});
      r = order_logger::logger_thread(std::move(rx), path);
    };
    std::thread a(run, std::ref(r1));
    std::thread b(run, std::ref(r2));
    a.join();
    b.join();
    ASSERT_TRUE(r1.has_value()) << "round " << round << ": " << r1.error();
    ASSERT_TRUE(r2.has_value()) << "round " << round << ": " << r2.error();
  }
}

// A day's orders handed over at once (a refresh's list and a stream's small
// updates) are written in few transactions and all reach the file. That the
// quit path's wait is long enough for them is shown end to end, in the
// release build (tests/e2e); how fast they drain: bench/order_logger_bench.
TEST_F(OrderLogTest, TenThousandOrdersHandedOverTogetherAreAllWritten) {
  auto lg = start();
  lg.log_orders("ACC1", orders("refresh-", 5000, 3));
  for (int m = 0; m < 100; ++m) lg.log_orders("ACC1", orders(std::to_string(m) + "-", 50, 3));
  auto done = lg.shutdown();
  ASSERT_TRUE(done.wait(kTestWait));
  EXPECT_EQ(done.unwritten(), 0u);
  EXPECT_EQ(Db(db_path()).count(), 10000);
}

TEST_F(OrderLogTest, TheDatabaseIsCreatedReadableByItsOwnerOnly) {
  const mode_t old = ::umask(0);  // the mode must not rest on the caller's umask
  auto lg = start();
  lg.log_orders("ACC1", std::vector{order("a", 1)});
  ASSERT_TRUE(eventually([&] { return lg.done().unwritten() == 0; }));
  std::vector<std::pair<std::string, unsigned>> modes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    const fs::path p = db_path().string() + suffix;
    if (::stat(p.c_str(), &st) == 0) modes.emplace_back(p.filename().string(), st.st_mode & 0777);
  }
  finish(lg);
  ::umask(old);
  ASSERT_FALSE(modes.empty());
  EXPECT_EQ(modes[0].first, "orders.db");
  for (const auto& [name, mode] : modes) EXPECT_EQ(mode, 0600u) << name;
}

// The wait is bounded even when the thread is stuck, and a plain shutdown
// never waits; the stuck writes still land once the file is free again.
TEST_F(OrderLogTest, QuitWaitGivesUpAfterItsBound) {
  {
    auto lg = start();
    lg.log_orders("ACC1", std::vector{order("first", 1)});
    finish(lg);
  }
  Db db(db_path());
  auto ledger = order_logger::make_ledger();
  auto started = OrderLogger::start({}, ledger);
  ASSERT_TRUE(started.has_value());
  auto lg = *started;
  // Once the insert has run, the new thread's set-up is behind it.
  lg.log_orders("ACC1", std::vector{order("first", 2)});
  for (int i = 0; i < 2000 && db.count() != 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(db.count(), 2);

  db.exec("BEGIN IMMEDIATE");  // holds the write lock: the logger sits in its busy wait
  lg.log_orders("ACC1", std::vector{order("second", 1), order("third", 1)});
  auto t0 = std::chrono::steady_clock::now();
  auto done = lg.shutdown();
  EXPECT_FALSE(done.wait(200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The quit path says what it leaves behind, once the terminal is back.
  {
    StderrCapture err;
    {
      order_logger::QuitReport report;
      report.add(ledger);
      report.add(ledger);  // counted once
    }
    EXPECT_EQ(err.finish(), "order log: 2 orders not written\n");
  }
  db.exec("COMMIT");
  ASSERT_TRUE(done.wait(kTestWait));
  EXPECT_EQ(db.count(), 4);
  StderrCapture err;
  {
    order_logger::QuitReport report;
    report.add(ledger);
  }  // nothing left: nothing said
  EXPECT_EQ(err.finish(), "");
}

// Orders wait packed: what comes back is the order the log writes, field for field; only the
// fields the log never writes are left behind.
TEST(PackedOrder, ComesBackAsTheLogWritesIt) {
  Order full;
  full.account = "acct";
  full.orderId = "1001";
  full.orderCode = "";
  full.version = -4;
  full.clientOrderId = std::string(300, 'c');  // a length past one byte
  full.actionCode = "A";
  full.legCount = 2;
  full.type = "LIMIT";
  full.instrument = "MSFT";
  full.status = "WORKING";
  full.finalStatus = false;
  full.side = "SELL";
  full.tif = "GTC";
  OrderLeg leg;
  leg.instrument = "MSFT";
  leg.positionEffect = "OPENING";
  leg.price = 10.5;
  leg.legRatio = 1;
  leg.quantity = 3;
  leg.filledQuantity = 0;
  leg.remainingQuantity = 3;
  leg.averagePrice = -0.0;
  full.legs = std::vector<OrderLeg>{leg, OrderLeg{}};
  full.issueTime = "2024-01-02T03:04:05Z";
  full.transactionTime = "2024-01-02T03:04:06Z";
  full.orderChainId = "chain\n\"9\"";
  full.quantity = 100;
  full.limitPrice = 412.25;
  full.averagePrice = 1e-300;
  full.filledQuantity = 60;
  full.remainingQuantity = 40;
  full.rejectReason = "none";
  full.timeInForce = "DAY";
  Order not_logged = full;  // what the log never writes does not come back
  not_logged.instruments = JsonValue{};
  not_logged.createdTime = 1;
  not_logged.modifiedTime = 2;
  not_logged.lastFillTime = 3;
  Order legs_empty;
  legs_empty.legs = std::vector<OrderLeg>{};

  const std::vector<std::pair<const char*, Order>> cases = {
      {"every field", full},
      {"nothing at all", Order{}},
      {"an empty leg list", legs_empty},
      {"fields the log does not write", not_logged},
  };
  for (const auto& [name, o] : cases) {
    SCOPED_TRACE(name);
    Order want = o;
    want.instruments.reset();
    want.createdTime.reset();
    want.modifiedTime.reset();
    want.lastFillTime.reset();
    const std::string packed = order_logger::pack_order(o);
    EXPECT_EQ(order_logger::unpack_order(packed), want);
  }
  // NaN is no value equal to itself: it comes back as the same JSON.
  Order nan;
  nan.quantity = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(types::order_to_log_json(order_logger::unpack_order(order_logger::pack_order(nan))),
            types::order_to_log_json(nan));
  EXPECT_TRUE(order_logger::unpack_order(order_logger::pack_order(nan)).quantity.has_value());
}

// The statement cache of our SQLite layer.
class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = order_logger::sqlite::Connection::open(dir_.path() / "c.db",
                                                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                    std::chrono::milliseconds(100));
    ASSERT_TRUE(c.has_value()) << c.error();
    conn_.emplace(std::move(*c));
  }

  // Statements alive on the connection, cached or handed out.
  int live() const {
    int n = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn_->get(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(conn_->get(), s))
      ++n;
    return n;
  }

  void use(const std::string& sql) {
    auto st = conn_->prepare_cached(sql);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_TRUE((*st)->run().has_value());
  }

  TempDir dir_;
  std::optional<order_logger::sqlite::Connection> conn_;
};

TEST_F(StatementCacheTest, KeepsTheSixteenMostRecentlyUsed) {
  for (int i = 1; i <= 16; ++i) use("SELECT " + std::to_string(i));
  use("SELECT 1");  // now the most recent
  use("SELECT 17");
  const auto& cache = conn_->cache();
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_TRUE(cache.contains("SELECT 1"));
  EXPECT_FALSE(cache.contains("SELECT 2"));
  EXPECT_TRUE(cache.contains("SELECT 3"));
  EXPECT_TRUE(cache.contains("SELECT 17"));
  EXPECT_EQ(live(), 16);  // the evicted statement is finalized
}

TEST_F(StatementCacheTest, AStatementComesBackResetWithoutBindings) {
  auto value = [&](std::optional<std::int64_t> bind) {
    auto st = conn_->prepare_cached("SELECT ?1");
    EXPECT_TRUE(st.has_value());
    if (bind) (*st)->bind(1, *bind);
    EXPECT_EQ(sqlite3_step((*st)->get()), SQLITE_ROW);
    return sqlite3_column_type((*st)->get(), 0) == SQLITE_NULL
               ? std::nullopt
               : std::optional(sqlite3_column_int64((*st)->get(), 0));
    // returned to the cache mid-row: it must come back reset
  };
  EXPECT_EQ(value(42), 42);
  EXPECT_EQ(value(std::nullopt), std::nullopt);
  EXPECT_EQ(live(), 1);
}

TEST_F(StatementCacheTest, TheSameTextTwiceAtOnceGetsTwoStatements) {
  {
    auto a = conn_->prepare_cached("SELECT 1");
    auto b = conn_->prepare_cached("SELECT 1");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE((*a)->get(), (*b)->get());
    EXPECT_FALSE(conn_->cache().contains("SELECT 1"));
  }
  EXPECT_EQ(conn_->cache().size(), 1u);
  EXPECT_EQ(live(), 1);
}

TEST_F(StatementCacheTest, ABadStatementReportsSqlitesMessage) {
  auto st = conn_->prepare_cached("SELEKT 1");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error(), ::testing::HasSubstr("syntax error"));
  EXPECT_EQ(conn_->cache().size(), 0u);
}

}  // namespace
}  // namespace quillterm
