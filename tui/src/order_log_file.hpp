// The order log's side of its file: opening and setting it up, writing the orders that wait in
// batches of one transaction each, and the trouble that stops it meanwhile. Runs on the logger
// thread only; what to write and when to try again is the thread's (order_logger.cpp).
//
//   LogFile file(path, publish);         // publish(trouble) whenever it starts or ends
//   if (file.write(batch)) ...           // committed: every order written or refused
//   else ...                             // stopped by the file: nothing of it written
//
// A row that fails for its own sake (a constraint, a value SQLite will not take) costs only
// that row. Anything else (an I/O error, a full disk, a read-only file, a file-size limit, the
// lock held past the busy wait, a transaction SQLite rolled back by itself) stops the whole
// batch, which is rolled back and kept for the next try. An `orders` table of another layout
// is trouble as well, and such a file is left exactly as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "order_log_sqlite.hpp"

namespace quillterm::order_logger {

// What the run's ledger keeps for one order version (order_logger.cpp).
struct LedgerEntry;

// One order handed over, as it waits: packed (packed_order.hpp), with its ledger entry.
struct WaitingOrder {
  std::string packed;
  LedgerEntry* entry = nullptr;
  bool refused = false;  // set by a committed write when the row failed for its own sake
};

// One hand-over: the account the orders were reported for, and the orders.
struct WaitingList {
  std::string account_id;
  std::vector<WaitingOrder> orders;
};

class LogFile {
 public:
  // `publish` is told the trouble text ("{path}: {reason}") when it starts or changes, and
  // nothing when it is over.
  LogFile(std::filesystem::path path, std::function<void(std::optional<std::string>)> publish);

  // Creates the directories, opens the file (made with mode 0600 when missing) and sets it up,
  // unless it is open already. False, with the trouble set, when it cannot.
  bool open();
  // Writes `batch` in one transaction. True once committed: each order is then in the file
  // or marked refused. False when the file stopped it: nothing of it is in the file.
  bool write(std::span<WaitingList> batch);
  // Nothing is wrong (any more): the file is open and nothing waits for it.
  void resumed();

  const std::optional<std::string>& trouble() const { return trouble_; }

 private:
  enum class Keep { Connection, Nothing };
  bool stopped(const std::string& what, Keep keep = Keep::Nothing);
  std::size_t attempt(std::span<WaitingList> batch);
  void report_row_failure(const std::string& what);
  void say(const std::string& text);

  std::filesystem::path path_;
  std::function<void(std::optional<std::string>)> publish_;
  std::optional<sqlite::Connection> conn_;
  std::optional<std::string> trouble_;
  std::optional<std::pair<std::string, int>> failure_;  // SQLite's message and code
  std::set<std::string> said_;
};

}  // namespace quillterm::order_logger
