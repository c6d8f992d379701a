// The keeper of the program's threads: it joins what ends, frees what it is handed, and
// otherwise sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <string>
#include <thread>

#include "background.hpp"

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
