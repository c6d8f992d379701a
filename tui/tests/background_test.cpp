// The keeper of the program's threads: it joins what ends, frees what it is handed, and
// otherwise sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <new>
#include <string>
#include <thread>

#include "background.hpp"

namespace {

// Frees made by threads other than the test's own, counted while `g_counting` is set.
std::atomic<bool> g_counting{false};
std::atomic<long> g_foreign_frees{0};
thread_local bool t_test_thread = false;

void count_free() {
  if (g_counting.load(std::memory_order_relaxed) && !t_test_thread)
    g_foreign_frees.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) count_free();
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}

namespace quillterm {
namespace {

using namespace std::chrono_literals;

// How often each of this process's threads named `prefix...` has gone to sleep so far, by
// thread id (the kernel's count of voluntary context switches).
std::map<std::string, long> sleeps_of(const std::string& prefix) {
  std::map<std::string, long> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        out[task.path().filename().string()] = std::stol(line.substr(line.find(':') + 1));
  }
  return out;
}

// While kept threads run and nothing is handed over, the keeper's own threads do not wake at
// all; a thread that ends is joined at once all the same.
TEST(Background, SleepsUntilAThreadEnds) {
  std::latch release(1);
  Background bg;
  bg.keep(std::thread([&] { release.wait(); }));
  bg.keep(std::thread([&] { release.wait(); }));
  bg.release(std::vector<Order>(1000));  // wakes the joiner once, before the look
  std::this_thread::sleep_for(100ms);
  const auto before = sleeps_of("bg-");
  ASSERT_FALSE(before.empty()) << "no thread of the keeper found";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(sleeps_of("bg-"), before);
  const auto t0 = std::chrono::steady_clock::now();
  release.count_down();
  EXPECT_TRUE(bg.wait_until(t0 + 10s));
  EXPECT_FALSE(bg.running());
}

}  // namespace
}  // namespace quillterm

namespace quillterm {
namespace {

// A list released in a turn is not freed while the turn runs (the draw would queue behind its
// frees in the allocator); once the turn ends it is freed, all of it.
TEST(Background, FreesNothingWhileATurnRuns) {
  t_test_thread = true;
  std::vector<Order> list(2000);
  for (std::size_t i = 0; i < list.size(); ++i)
    list[i].orderChainId = std::string(40, static_cast<char>('a' + i % 26));  // a block each
  Background bg;
  {
    auto turn = bg.turn();
    g_counting = true;
    bg.release(std::move(list));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_foreign_frees.load(), 0);
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (g_foreign_frees.load() < 2001 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  g_counting = false;
  EXPECT_GE(g_foreign_frees.load(), 2001) << "every key and the list's storage";
}

}  // namespace
}  // namespace quillterm
