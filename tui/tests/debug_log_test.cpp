// The process-wide debug log against real files in scratch directories.
#include "debug_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using quillterm::testing::read_file;
using quillterm::testing::ScopedEnv;
using quillterm::testing::StderrCapture;
using quillterm::testing::TempDir;
namespace fs = std::filesystem;

// Holds the working directory for one scope and puts the old one back on destruction; the working
// directory is process-wide, so relative log paths and the cases that land under it resolve
// against the scratch directory only inside this scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// `::umask` returns the previous mask, which is kept and reinstated on destruction so later tests
// create files under the usual mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Where each path text lands, from a scratch working directory.
TEST(DebugLogTest, TildeSlashMeansHome) {
  // Exactly one of `under_home` and `under_cwd` is set per case; the expected file is taken from
  // `under_home` when it is set, else from `under_cwd`. With HOME unset or not UTF-8,
  // `~/logs/debug.log` lands at `logs/debug.log` under the working directory.
  struct Case {
    const char* name;
    bool home_set;
    const char* home_value;  // nullptr: the scratch HOME directory
    const char* path;
    const char* under_home;  // the file, relative to HOME, or nullptr
    const char* under_cwd;   // the file, relative to the working directory, or nullptr
  };
  const std::vector<Case> cases = {
      {"HOME set", true, nullptr, "~/logs/deep/debug.log", "logs/deep/debug.log", nullptr},
      {"HOME unset", false, nullptr, "~/logs/debug.log", nullptr, "logs/debug.log"},
      {"HOME not UTF-8", true, "/nowhere/\xff", "~/logs/debug.log", nullptr, "logs/debug.log"},
      {"lone tilde", true, nullptr, "~", nullptr, "~"},
      {"tilde and a user name", true, nullptr, "~trader/debug.log", nullptr, "~trader/debug.log"},
      {"relative path", true, nullptr, "sub/debug.log", nullptr, "sub/debug.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, cwd;
    ScopedCwd in(cwd.path());
    // Unset HOME when `home_set` is false, otherwise the case's own value, otherwise the scratch
    // home path.
    ScopedEnv env("HOME", !c.home_set    ? nullptr
                          : c.home_value ? c.home_value
                                         : home.path().c_str());
    StderrCapture err;
    init_debug_log(c.path);
    debug_log::line(c.name);
    EXPECT_EQ(err.finish(), "");  // debug lines never reach standard error
    const fs::path want = c.under_home ? home.path() / c.under_home : cwd.path() / c.under_cwd;
    EXPECT_EQ(read_file(want), std::string(c.name) + "\n");
  }
}

TEST(DebugLogTest, AppendsAndCreatesWithModeLessTheUmask) {
  TempDir dir;
  const auto old_file = dir.path() / "old.log";
  std::ofstream(old_file) << "kept\n";
  init_debug_log(old_file.string());
  debug_log::line("added");
  EXPECT_EQ(read_file(old_file), "kept\nadded\n");

  // The expected mode is 0666 with the mask's bits cleared: 0 gives 0666, 022 gives 0644, 077
  // gives 0600. `std::to_string` prints the mask in decimal, so the files are `new-0`, `new-18`
  // and `new-63`.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask um(mask);
    const auto p = dir.path() / ("new-" + std::to_string(mask) + ".log");
    init_debug_log(p.string());
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only the permission bits are compared; `st_mode` also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << "umask " << std::oct << mask;
  }
}

TEST(DebugLogTest, AFailedOpenKeepsTheOpenLogAndSaysWhy) {
  TempDir dir;
  const auto good = dir.path() / "good.log";
  std::ofstream(dir.path() / "plain-file") << "x";
  fs::create_directories(dir.path() / "a-directory");
  fs::create_directories(dir.path() / "locked");
  // Read and search but no write: for a non-root user, creating anything inside fails with EACCES,
  // which is the expected "Permission denied".
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);

  StderrCapture err;
  // `std::nullopt` is success; a failure returns the system's message text instead.
  EXPECT_EQ(init_debug_log(good.string()), std::nullopt);
  debug_log::line("before");
  // Each failure gives the system's reason for the caller to show.
  EXPECT_EQ(init_debug_log((dir.path() / "plain-file" / "sub" / "x.log").string()),
            "Not a directory");  // parent is a file
  EXPECT_EQ(init_debug_log((dir.path() / "a-directory").string()), "Is a directory");
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_EQ(init_debug_log((dir.path() / "locked" / "x.log").string()), "Permission denied");
    EXPECT_EQ(init_debug_log((dir.path() / "locked" / "sub" / "x.log").string()),
              "Permission denied");  // the directory's failure, not the open's ENOENT
  }
  // An empty path yields ENOENT's message.
  EXPECT_EQ(init_debug_log(""), "No such file or directory");
  debug_log::line("after");
  EXPECT_EQ(err.finish(), "");
  // Every failed open in between left `good.log` as the target, so both lines land there.
  EXPECT_EQ(read_file(good), "before\nafter\n");
  EXPECT_TRUE(debug_log::is_open());
  // Gives write permission back so the directory's contents can be deleted afterwards.
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
}

TEST(DebugLogTest, ASecondOpenTakesOverFromTheFirst) {
  TempDir dir;
  const auto first = dir.path() / "first.log";
  const auto second = dir.path() / "second.log";
  init_debug_log(first.string());
  debug_log::line("one");
  init_debug_log(second.string());
  debug_log::line("two");
  // Two decimals is "{:.2f}" in fmt: its "{:.2}" means two significant digits.
  debug_log::linef("hotkey limit_buy {} x{} @ {:.2f}", "AAPL", 10.0, 187.456);
  EXPECT_EQ(read_file(first), "one\n");
  EXPECT_EQ(read_file(second), "two\nhotkey limit_buy AAPL x10 @ 187.46\n");
}

TEST(DebugLogTest, LinesFromSeveralThreadsNeverInterleave) {
  TempDir dir;
  const auto p = dir.path() / "threads.log";
  init_debug_log(p.string());
  constexpr int kThreads = 8, kLines = 400;
  // Long lines, so that a line written in pieces would show.
  auto text = [](int t, int i) {
    // Thread `t` writes lines of `3000 + 97*t` copies of `'a'+t` after the prefix, e.g. 3679 `h`s
    // for t = 7; the prefix `t<digit>-` puts the thread's number at index 1.
    return fmt::format("t{}-{}:{}", t, i, std::string(3000 + 97 * t, static_cast<char>('a' + t)));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) debug_log::line(text(t, i));
    });
  for (auto& th : threads) th.join();

  std::istringstream in(read_file(p));
  // Holds the index of the line each thread should write next; a thread's lines must arrive in the
  // order it wrote them.
  std::vector<int> next(kThreads, 0);  // each thread's lines arrive in its own order
  std::string l;
  int n = 0;
  while (std::getline(in, l)) {
    ++n;
    // A single digit is enough because `kThreads` is below 10; a line shorter than two characters
    // gets -1 and fails the next check.
    int t = l.size() > 1 ? l[1] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << n;
    // An exact match proves the line was neither split nor mixed with another thread's text.
    ASSERT_EQ(l, text(t, next[t])) << "line " << n;
    ++next[t];
  }
  // All 8 × 400 = 3200 lines must be present, so none were lost.
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
}  // namespace quillterm
