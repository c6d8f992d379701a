// Diagnostic lines on standard error and the four QUILLTERM_DEBUG switches.
//
// A switch is evaluated once per process, so every case runs in a forked
// child whose switches have not been touched yet (this process never calls
// them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "diag.hpp"

namespace quillterm {
namespace {

// Runs fn in a forked child and gives its exit status (255 when it did not exit).
int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The four switches as bits: state 1, dxtrade 2, dxtrade::ws 4, dxtrade::types 8.
int switches() {
  return (state::debug_enabled() ? 1 : 0) | (dxtrade::debug_enabled() ? 2 : 0) |
         (dxtrade::ws::debug_enabled() ? 4 : 0) | (dxtrade::types::debug_enabled() ? 8 : 0);
}

TEST(DebugSwitch, ValueDecidesAllFour) {
  const struct {
    const char* name;
    const char* value;  // nullptr: not set
    int want;
  } cases[] = {
      {"not set", nullptr, 0},
      {"empty", "", 15},
      {"one", "1", 15},
      {"zero still counts as set", "0", 15},
      {"the word false still counts as set", "false", 15},
      {"valid UTF-8", "caf\xC3\xA9", 15},
      {"invalid byte", "\xFF", 0},
      {"overlong sequence", "\xC0\x80", 0},
      {"truncated sequence", "on\xE2\x82", 0},
  };
  for (const auto& c : cases) {
    int got = in_child([&] {
      if (c.value)
        setenv("QUILLTERM_DEBUG", c.value, 1);
      else
        unsetenv("QUILLTERM_DEBUG");
      return switches();
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(DebugSwitch, EachModuleDecidesOnceOnItsOwnFirstCall) {
  int got = in_child([] {
    setenv("QUILLTERM_DEBUG", "1", 1);
    bool state_first = state::debug_enabled();
    unsetenv("QUILLTERM_DEBUG");
    bool state_again = state::debug_enabled();      // still true
    bool dxtrade_first = dxtrade::debug_enabled();  // evaluated now: false
    setenv("QUILLTERM_DEBUG", "", 1);
    bool dxtrade_again = dxtrade::debug_enabled();  // still false
    bool ws_first = dxtrade::ws::debug_enabled();   // evaluated now: true
    unsetenv("QUILLTERM_DEBUG");
    bool types_first = dxtrade::types::debug_enabled();  // false
    bool ws_again = dxtrade::ws::debug_enabled();        // still true
    return (state_first ? 1 : 0) | (state_again ? 2 : 0) | (dxtrade_first ? 4 : 0) |
           (dxtrade_again ? 8 : 0) | (ws_first ? 16 : 0) | (types_first ? 32 : 0) |
           (ws_again ? 64 : 0);
  });
  EXPECT_EQ(got, 1 | 2 | 16 | 64);
}

TEST(DebugSwitch, ConcurrentFirstCallsAgree) {
  int got = in_child([] {
    setenv("QUILLTERM_DEBUG", "yes", 1);
    std::vector<std::thread> threads;
    std::vector<char> seen(16, 0);
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&seen, i] { seen[i] = dxtrade::types::debug_enabled() ? 1 : 0; });
    for (auto& t : threads) t.join();
    int on = 0;
    for (char s : seen) on += s;
    return on;
  });
  EXPECT_EQ(got, 16);
}

TEST(Utf8, Validity) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"\x7F", true},
      {"\xC2\x80", true},           // U+0080
      {"\xDF\xBF", true},           // U+07FF
      {"\xE0\xA0\x80", true},       // U+0800
      {"\xEF\xBF\xBF", true},       // U+FFFF
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"a\0b"s, true},              // NUL is a character
      {"\x80", false},              // continuation without a lead
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x9F\xBF", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\xBF\xBF", false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFE", false},
      {"\xFF", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xC3(", false},  // lead followed by a non-continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(DiagLine, WholeLinesFromManyThreads) {
  char path[] = "/tmp/quillterm-diag-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  constexpr size_t kLen = 6000;  // more than one pipe buffer's atomic size
  int rc = in_child([&] {
    int out = open(path, O_WRONLY | O_APPEND);
    if (out < 0 || dup2(out, STDERR_FILENO) < 0) return 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        std::string text = "[t" + std::to_string(t) + "] " + std::string(kLen, char('a' + t));
        for (int i = 0; i < kLines; ++i) diag::line(text);
      });
    for (auto& th : threads) th.join();
    diag::line("");
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  unlink(path);
  std::string all = buf.str();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::vector<int> count(kThreads, 0);
  std::istringstream lines(all);
  std::string line;
  int empty = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) {
      ++empty;
      continue;
    }
    ASSERT_GE(line.size(), 5u);
    int t = line[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 20);
    ASSERT_EQ(line, "[t" + std::to_string(t) + "] " + std::string(kLen, char('a' + t)));
    ++count[t];
  }
  EXPECT_EQ(empty, 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLines) << t;
}

}  // namespace
}  // namespace quillterm
