// The order log's one bound against a file locked for longer than its busy wait, while a
// stream hands over order lists as fast as it can: memory stays bounded, and what the quit
// says is not written is what is not in the file. Slow: the locked file's busy waits are
// waited out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "order_logger.hpp"
#include "support/order_log_db.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using order_log_test::Complaints;
using order_log_test::Db;
using order_log_test::eventually;
using order_log_test::kTestWait;
using order_log_test::order;

// The peak resident size of this process since the last reset_peak(), in MiB.
long peak_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  return -1;
}

bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryMeasured = false;  // the sanitizers' own memory would be measured
#else
constexpr bool kMemoryMeasured = true;
#endif

[[noreturn]] void flood_a_locked_file() {
  Complaints k;
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  const auto path = order_logger::default_db_path();
  {  // the file exists, with the table
    auto lg = OrderLogger::start();
    lg->log_orders("ACC1", std::vector{order("first", 1)});
    k.check(lg->shutdown().wait(kTestWait), "the first log ends");
  }
  Db other(path);
  other.exec("BEGIN IMMEDIATE");  // another program holds the write lock

  k.check(reset_peak(), "peak reset");
  auto ledger = order_logger::make_ledger();
  auto lg = OrderLogger::start({}, ledger);
  // 3,000 lists of 200 orders: 20,000 orders, each in 15 versions, each version twice.
  constexpr int kLists = 3000, kPer = 200, kKeys = 20000;
  std::vector<Order> last;
  for (int l = 0; l < kLists; ++l) {
    std::vector<Order> list;
    list.reserve(kPer);
    for (int i = 0; i < kPer; ++i) {
      const int n = l * kPer + i;
      list.push_back(order(fmt::format("k{}", n % kKeys), n / (2 * kKeys) + 1));
    }
    lg->log_orders("ACC1", list);
    if (l == kLists - 1) last = std::move(list);
  }
  const std::size_t versions = kKeys * 15;
  const auto done = lg->done();
  k.check(done.pending() <= order_logger::kMaxWaitingOrders,
          fmt::format("{} orders wait", done.pending()));
  k.check(eventually([&] { return done.trouble().has_value(); }), "trouble shown");
  k.check(order_logger::not_written(*ledger) == versions,
          fmt::format("{} of {} versions not written while locked",
                      order_logger::not_written(*ledger), versions));
  const long peak = peak_mib();
  std::fprintf(stderr, "peak resident size %ld MiB\n", peak);
  if (kMemoryMeasured) k.check(peak > 0 && peak < 150, fmt::format("peak {} MiB", peak));

  other.exec("COMMIT");
  k.check(eventually([&] { return done.pending() == 0 && !done.trouble(); }),
          "the waiting orders are written once the lock is gone");
  const long in_file = other.count("order_id != 'first'");
  const std::size_t lost = order_logger::not_written(*ledger);
  std::fprintf(stderr, "%ld versions written, %zu not\n", in_file, lost);
  k.check(in_file > 0 && static_cast<std::size_t>(in_file) + lost == versions,
          fmt::format("{} written + {} not written of {}", in_file, lost, versions));
  long newest = 0;
  for (const Order& o : last)
    newest += other.count(fmt::format("order_id = '{}' AND version = {}", *o.orderId, *o.version));
  k.check(newest == kPer, "the newest list is written whole");
  {
    quillterm::testing::StderrCapture err;
    {
      order_logger::QuitReport report;
      report.add(ledger);
    }
    k.check(err.finish() == fmt::format("order log: {} orders not written\n", lost),
            "the quit's word");
  }
  k.check(lg->shutdown().wait(kTestWait), "the log ends");
  k.end();
}

TEST(OrderLogMemory, SixHundredThousandOrdersMeetALockedFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own: the test binary started afresh, so that its memory is the log's.
  EXPECT_EXIT(flood_a_locked_file(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillterm
