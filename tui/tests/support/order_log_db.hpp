// What the order-log tests share: a second connection of their own to read a log's file, the
// orders they hand over, and the checks of a child process.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "types.hpp"

namespace quillterm::order_log_test {

using namespace std::chrono_literals;
using Row = std::vector<std::optional<std::string>>;
namespace fs = std::filesystem;

// Generous: the waits return as soon as the thread has ended.
inline constexpr auto kTestWait = 30s;

inline bool eventually(const std::function<bool()>& f) {
  for (auto end = std::chrono::steady_clock::now() + kTestWait;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(5ms))
    if (f()) return true;
  return false;
}

// A second, independent connection to read (and, for set-ups, change) a file.
class Db {
 public:
  explicit Db(const fs::path& p) : Db(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {}
  // The file as it is, read without its journal files: nothing is created or changed.
  static Db snapshot(const fs::path& p) {
    return Db("file:" + p.string() + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  }
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  ~Db() { sqlite3_close(db_); }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }

  // Every row as texts, NULL as nullopt.
  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL)
          r.push_back(std::nullopt);
        else
          r.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
      out.push_back(std::move(r));
    }
    sqlite3_finalize(st);
    return out;
  }

  long count(const std::string& where = "1") {
    auto r = rows("SELECT count(*) FROM orders WHERE " + where);
    return r.empty() || !r[0][0] ? -1 : std::stol(*r[0][0]);
  }

 private:
  Db(const std::string& name, int flags) {
    if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "open " << name << ": " << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }

  sqlite3* db_ = nullptr;
};

inline Order order(std::string id, std::optional<std::int64_t> version) {
  Order o;
  o.orderId = std::move(id);
  o.version = version;
  o.instrument = "AAPL";
  o.side = "BUY";
  return o;
}

inline std::vector<Order> orders(std::string prefix, int n, std::optional<std::int64_t> version) {
  std::vector<Order> v;
  for (int i = 0; i < n; ++i) v.push_back(order(prefix + std::to_string(i), version));
  return v;
}

// The checks of a body that runs in a child process, where gtest's own do not reach: end()
// exits with 0 when all held, else says which failed on standard error and exits with 1.
class Complaints {
 public:
  void check(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  [[noreturn]] void end() {
    if (text_.empty()) std::_Exit(0);
    std::fputs(text_.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }

 private:
  std::string text_;
};

}  // namespace quillterm::order_log_test
