// Set-up and restore of a real pseudo-terminal, on every way out of the
// program, and key input read from it.

#include <fcntl.h>
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diag.hpp"
#include "term/input.hpp"
#include "term/stderr_hold.hpp"
#include "term/tty.hpp"
#include "tests/support/capture.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

const std::string kEnter(TerminalGuard::kEnterSequence);
const std::string kLeave(TerminalGuard::kLeaveSequence);

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc);
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    ASSERT_EQ(::tcgetattr(slave, &cooked), 0);
    ASSERT_TRUE(cooked.c_lflag & ICANON) << "a new pseudo-terminal starts in cooked mode";
  }
  void TearDown() override {
    if (master >= 0) ::close(master);
    ::close(slave);
  }
  // Everything the terminal was sent, until it has been quiet for 100 ms.
  std::string read_master() {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  termios settings() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t;
  }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int master = -1;
  int slave = -1;
  termios cooked{};
};

TEST_F(PtyTest, SetUpEntersRawModeAndTheAlternateScreenAndRestoreUndoesBoth) {
  auto guard = TerminalGuard::enter(slave, slave);
  ASSERT_TRUE(guard) << guard.error().message();
  EXPECT_EQ(read_master(), kEnter);
  EXPECT_EQ(kEnter, "\x1b[?1049h\x1b[?25l");

  termios raw = settings();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_EQ(raw.c_cc[VMIN], 1);

  ASSERT_TRUE(guard->restore());
  EXPECT_EQ(read_master(), kLeave);
  EXPECT_EQ(kLeave, "\x1b[0m\x1b[?1049l\x1b[?25h");
  EXPECT_TRUE(same_settings(settings(), cooked));

  // Only once.
  EXPECT_TRUE(guard->restore());
  EXPECT_EQ(read_master(), "");
}

TEST_F(PtyTest, AnExceptionLeavingTheScopeRestoresTheTerminal) {
  try {
    auto guard = TerminalGuard::enter(slave, slave);
    ASSERT_TRUE(guard);
    throw std::runtime_error("draw failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(read_master(), kEnter + kLeave);
  EXPECT_TRUE(same_settings(settings(), cooked));
}

TEST_F(PtyTest, OneGuardAtATime) {
  auto first = TerminalGuard::enter(slave, slave);
  ASSERT_TRUE(first);
  auto second = TerminalGuard::enter(slave, slave);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "set up terminal: it is already set up");
  ASSERT_TRUE(first->restore());
  auto third = TerminalGuard::enter(slave, slave);
  EXPECT_TRUE(third);
}

TEST(TerminalGuardErrors, SetUpOnSomethingElseThanATerminalFailsAndWritesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto guard = TerminalGuard::enter(fds[0], fds[1]);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message(),
            "read terminal settings (tcgetattr): Inappropriate ioctl for device");
  ::close(fds[1]);
  char c;
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
}

// Ways out of a process that holds the terminal. Each runs in a child process
// on the pseudo-terminal, with standard error on it as well and held; the
// terminal must then be back in cooked mode with the restore sequence written
// exactly once, the alternate screen left, and then the held line.
enum class Way { Signal, IgnoredHangupThenTerm, PreviousHandler, UncaughtException, Exit, Fault };

enum class Fault { None, BadAddress, NoBackingPage, DivideByZero, BadInstruction, Abort };

struct ExitCase {
  const char* name;
  Way way;
  int signal;           // sent from outside (Way::Signal)
  int killed_by;        // expected terminating signal, 0 for a normal exit
  int exit_status = 0;  // expected when killed_by is 0
  Fault fault = Fault::None;
};

extern "C" void previous_term_handler(int) {
  ::_exit(7);
}

// Real faults of the running program, not signals sent to it.
[[gnu::noinline]] void commit(Fault f) {
  switch (f) {
    case Fault::None:
      return;
    case Fault::BadAddress: {
      volatile std::uintptr_t address = 8;
      *reinterpret_cast<volatile int*>(address) = 1;
      return;
    }
    case Fault::NoBackingPage: {
      // A mapping past the end of an empty file.
      int fd = ::memfd_create("empty", 0);
      void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) ::_exit(102);
      (void)*static_cast<volatile char*>(p);
      return;
    }
    case Fault::DivideByZero: {
      // The processor's own division, out of the compiler's (and the
      // sanitizers') sight.
      volatile int zero = 0;
      int dividend = 1;
      int divisor = zero;
      asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx", "cc");
      return;
    }
    case Fault::BadInstruction:
      __builtin_trap();
    case Fault::Abort:
      std::abort();
  }
}

const std::string kHeldLine = "held while the screen ran";

TEST_F(PtyTest, EveryWayOutOfTheProcessRestoresTheTerminal) {
  const ExitCase cases[] = {
      {"SIGTERM", Way::Signal, SIGTERM, SIGTERM},
      {"SIGHUP", Way::Signal, SIGHUP, SIGHUP},
      {"SIGINT", Way::Signal, SIGINT, SIGINT},
      {"SIGQUIT", Way::Signal, SIGQUIT, SIGQUIT},
      {"SIGSEGV sent from outside", Way::Signal, SIGSEGV, SIGSEGV},
      {"SIGHUP ignored before set-up stays ignored", Way::IgnoredHangupThenTerm, 0, SIGTERM},
      {"a handler installed before set-up still runs", Way::PreviousHandler, SIGTERM, 0, 7},
      {"an exception nobody catches", Way::UncaughtException, 0, SIGABRT},
      {"exit()", Way::Exit, 0, 0, 3},
      {"a bad address", Way::Fault, 0, SIGSEGV, 0, Fault::BadAddress},
      {"a mapping without a page", Way::Fault, 0, SIGBUS, 0, Fault::NoBackingPage},
      {"an integer division by zero", Way::Fault, 0, SIGFPE, 0, Fault::DivideByZero},
      {"an illegal instruction", Way::Fault, 0, SIGILL, 0, Fault::BadInstruction},
      {"abort()", Way::Fault, 0, SIGABRT, 0, Fault::Abort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      // As in a plain process: no core files, and none of the handlers a
      // sanitizer may have put on the fault signals.
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, SIG_DFL);
      if (c.way == Way::IgnoredHangupThenTerm) ::signal(SIGHUP, SIG_IGN);
      if (c.way == Way::PreviousHandler) ::signal(SIGTERM, previous_term_handler);
      ::dup2(slave, STDERR_FILENO);
      auto hold = StderrHold::start();
      if (!hold.active()) ::_exit(103);
      auto guard = TerminalGuard::enter(slave, slave);
      if (!guard) ::_exit(100);
      std::string held = kHeldLine + "\n";
      if (::write(STDERR_FILENO, held.data(), held.size()) != static_cast<ssize_t>(held.size()))
        ::_exit(104);
      if (::write(ready[1], "r", 1) != 1) ::_exit(101);
      if (c.way == Way::UncaughtException)
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      if (c.way == Way::Exit) std::exit(3);
      commit(c.fault);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char r;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);
    if (c.way == Way::Signal || c.way == Way::PreviousHandler) ::kill(pid, c.signal);
    if (c.way == Way::IgnoredHangupThenTerm) {
      ::kill(pid, SIGHUP);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int status;
      EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "SIGHUP ended the process";
      ::kill(pid, SIGTERM);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (c.killed_by != 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), c.killed_by);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
      EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    }
    // Cooked mode again, so the terminal turns the line feed into CR LF.
    const std::string want = kEnter + kLeave + kHeldLine + "\r\n";
    std::string got = read_master();
    if (c.way == Way::UncaughtException)
      EXPECT_THAT(got, ::testing::StartsWith(want)) << "then std::terminate's own message";
    else
      EXPECT_EQ(got, want);
    EXPECT_TRUE(same_settings(settings(), cooked));
    ::tcsetattr(slave, TCSANOW, &cooked);
  }
}

// Standard error on the terminal, held while the screen runs.
class HoldTest : public PtyTest {
 protected:
  // Runs `body` in a child whose standard error is the pseudo-terminal, and
  // returns what reached the terminal; the child's exit status must be 0.
  std::string in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(slave, STDERR_FILENO);
      ::_exit(body());
    }
    std::string out;
    int status = -1;
    while (true) {
      out += read_master();
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    out += read_master();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return out;
  }
};

void say(const std::string& text) {
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

TEST_F(HoldTest, LinesComeOutAfterTheRestoreInTheOrderWritten) {
  std::string out = in_child([&] {
    auto hold = StderrHold::start();
    auto guard = TerminalGuard::enter(slave, slave);
    if (!hold.active() || !guard) return 1;
    // Every thread's lines, each written with one write, and stdio's too.
    say("first\n");
    std::thread([] { say("from a thread\n"); }).join();
    std::fprintf(stderr, "stdio %d\n", 3);
    if (!guard->restore()) return 2;
    if (hold.active()) return 3;
    say("after the restore\n");
    return 0;
  });
  EXPECT_EQ(out, kEnter + kLeave + "first\r\nfrom a thread\r\nstdio 3\r\nafter the restore\r\n");
}

TEST_F(HoldTest, WhenTheHoldEndsWithoutARestoreItsLinesStillComeFirst) {
  // A terminal that cannot be set up: the hold ends with the scope, before
  // the caller reports the failure.
  std::string out = in_child([&] {
    {
      auto hold = StderrHold::start();
      if (!hold.active()) return 1;
      say("before the failure\n");
      int fds[2];
      if (::pipe(fds) != 0) return 2;
      if (TerminalGuard::enter(fds[0], fds[1])) return 3;  // not a terminal
    }
    say("TUI error: ...\n");
    return 0;
  });
  EXPECT_EQ(out, "before the failure\r\nTUI error: ...\r\n");
}

TEST_F(HoldTest, OnlyTheLastBytesAreKeptAndTheDiskSpaceBeforeThemIsGivenBack) {
  constexpr std::size_t kKeep = 64 * 1024;
  std::string out = in_child([&] {
    auto hold = StderrHold::start(kKeep);
    if (!hold.active()) return 1;
    // 40 times what is kept, in numbered lines of 32 bytes.
    for (int i = 0; i < 40 * 2048; ++i) {
      say(fmt::format("line {:026}\n", i));
      if (i % 256 == 0) hold.trim();
    }
    hold.trim();
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return 2;
    if (st.st_size != 40 * 2048 * 32) return 3;
    // What is kept, the slack before the next trim and a block or two.
    if (static_cast<std::size_t>(st.st_blocks) * 512 > kKeep + (1 << 20) + 2 * 4096) return 4;
    return 0;
  });
  // The replay begins at the first whole line of the last 64 KiB.
  std::string want;
  for (int i = 40 * 2048 - 2048 + 1; i < 40 * 2048; ++i) want += fmt::format("line {:026}\r\n", i);
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << out.substr(0, 200);
}

TEST_F(HoldTest, RedirectedStandardErrorIsLeftAlone) {
  testing::TempDir dir;
  auto file = dir.path() / "err.log";
  std::string out = in_child([&] {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return 1;
    ::dup2(fd, STDERR_FILENO);
    auto hold = StderrHold::start();
    if (hold.active()) return 2;
    say("straight to the file\n");
    return 0;
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(testing::read_file(file), "straight to the file\n");
}

// The back ends' way of writing: whole lines through the diagnostics helper,
// which reports each line it could not write to the hold.
void diag_line(const std::string& text) {
  diag::line(text);
}

// fd 2's file, when it is one: unlinked, so nothing is left behind.
bool held_in_unlinked_file() {
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0;
}

TEST_F(HoldTest, ATemporaryDirectoryThatWillNotDoIsPassedOverAndNothingReachesTheScreen) {
  testing::TempDir dir;
  const std::string a_file = (dir.path() / "file").string();
  std::ofstream(a_file) << "x";
  // Made missing here: a fixed path such as /nonexistent exists on some machines.
  const std::string missing = (dir.path() / "missing").string();
  const struct {
    const char* name;
    const char* tmpdir;             // for start(), which tries it and then /tmp
    std::vector<std::string> dirs;  // else for start(keep, dirs)
    bool in_memory;
  } cases[] = {
      {"TMPDIR missing", missing.c_str(), {}, false},
      {"TMPDIR a file", a_file.c_str(), {}, false},
      {"TMPDIR empty", "", {}, false},
      {"no directory will do", nullptr, {missing, a_file}, true},
      {"no directory at all", nullptr, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = in_child([&] {
      diag::set_lost_line_hook(note_lost_stderr_line);
      if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1);
      auto hold = c.tmpdir ? StderrHold::start() : StderrHold::start(StderrHold::kKeep, c.dirs);
      if (!hold.active()) return 1;
      if (hold.in_memory() != c.in_memory) return 2;
      if (!c.in_memory && !held_in_unlinked_file()) return 3;
      auto guard = TerminalGuard::enter(slave, slave);
      if (!guard) return 4;
      diag_line("[ibkr] connecting to 127.0.0.1:1");
      std::thread([] { diag_line("from a thread"); }).join();
      if (!guard->restore()) return 5;
      return 0;
    });
    EXPECT_EQ(out, kEnter + kLeave + "[ibkr] connecting to 127.0.0.1:1\r\nfrom a thread\r\n");
  }
}

// A directory on a file system that is full: the hold goes elsewhere rather
// than lose every line. Needs a tmpfs of its own, mounted in a private mount
// namespace of the child.
TEST_F(HoldTest, AFullTemporaryDirectoryIsPassedOver) {
  testing::TempDir dir;
  const std::string full = (dir.path() / "full").string();
  std::filesystem::create_directory(full);
  std::string out = in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quillterm-test", full.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 0;  // nothing written: skipped below
    {
      std::ofstream fill(full + "/fill", std::ios::binary);
      std::string block(4096, 'x');
      for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
    }
    diag::set_lost_line_hook(note_lost_stderr_line);
    ::setenv("TMPDIR", full.c_str(), 1);
    auto in_tmp = StderrHold::start();
    if (!in_tmp.active() || in_tmp.in_memory() || !held_in_unlinked_file()) return 1;
    struct stat held {
    }, mounted{};
    ::fstat(STDERR_FILENO, &held);
    ::stat(full.c_str(), &mounted);
    if (held.st_dev == mounted.st_dev) return 2;  // not on the full file system
    diag_line("in /tmp");
    return 0;
  });
  if (out.empty()) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(out, "in /tmp\r\n");
}

TEST_F(HoldTest, LinesThatCouldNotBeHeldAreCountedAfterTheRestore) {
  // A file-size limit: every write to the held file fails (EFBIG), for root too.
  std::string out = in_child([&] {
    diag::set_lost_line_hook(note_lost_stderr_line);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return 1;
    auto hold = StderrHold::start();
    auto guard = TerminalGuard::enter(slave, slave);
    if (!hold.active() || hold.in_memory() || !guard) return 2;
    for (int i = 0; i < 3; ++i) diag_line("lost");
    if (!guard->restore()) return 3;
    diag_line("after the restore");
    return 0;
  });
  EXPECT_EQ(out, kEnter + kLeave + "3 diagnostic lines were lost\r\nafter the restore\r\n");

  // The buffer in memory, written past its end: the first lines come out,
  // the rest are counted.
  constexpr int kLines = 60000;  // 30 bytes each, more than the buffer takes
  out = in_child([&] {
    diag::set_lost_line_hook(note_lost_stderr_line);
    auto hold = StderrHold::start(StderrHold::kKeep, {});
    auto guard = TerminalGuard::enter(slave, slave);
    if (!hold.in_memory() || !guard) return 1;
    for (int i = 0; i < kLines; ++i) diag_line(fmt::format("line {:024}", i));
    return guard->restore() ? 0 : 2;
  });
  ASSERT_TRUE(out.starts_with(kEnter + kLeave)) << out.substr(0, 100);
  std::string want = kEnter + kLeave;
  int kept = 0;
  while (want.size() < out.size() &&
         out.compare(want.size(), 31, fmt::format("line {:024}\r\n", kept)) == 0) {
    want += fmt::format("line {:024}\r\n", kept);
    ++kept;
  }
  EXPECT_GT(kept, 1000);
  EXPECT_LT(kept, kLines);
  want += fmt::format("{} diagnostic lines were lost\r\n", kLines - kept);
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << out.substr(want.size() > 200 ? want.size() - 200 : 0);
}

class InputTest : public PtyTest {
 protected:
  void SetUp() override {
    PtyTest::SetUp();
    auto g = TerminalGuard::enter(slave, slave);
    ASSERT_TRUE(g);
    guard.emplace(std::move(*g));
    read_master();
  }
  void TearDown() override {
    guard.reset();
    PtyTest::TearDown();
  }
  std::optional<TerminalGuard> guard;
};

TEST_F(InputTest, ReadsKeyPressesAndDropsOtherReports) {
  Input input(slave);
  type("\x1b[<0;3;4Mq\x1b[1;5A");
  auto ev = input.poll_event(1000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (KeyEvent{KeyCode::Char(U'q')}));
  // Already read: returned without waiting.
  ev = input.poll_event(0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (KeyEvent{Key::Up, Modifiers::Ctrl}));
}

TEST_F(InputTest, ASequenceSplitAcrossReadsIsOneKey) {
  Input input(slave);
  type("\x1b[1;");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    type("2B");
  });
  auto ev = input.poll_event(1000);
  later.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (KeyEvent{Key::Down, Modifiers::Shift}));
}

TEST_F(InputTest, ALoneEscapeIsEscOnceNoFurtherByteFollows) {
  Input input(slave);
  type("\x1b");
  auto start = std::chrono::steady_clock::now();
  auto ev = input.poll_event(1000);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (KeyEvent{Key::Esc}));
  EXPECT_GE(waited, KeyDecoder::kEscWait - std::chrono::milliseconds(5));
  EXPECT_LT(waited, std::chrono::milliseconds(900)) << "it waited for the whole time-out";

  // With a time-out shorter than the ESC wait the key comes on a later call.
  type("\x1b");
  ev = input.poll_event(0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, std::nullopt);
  std::this_thread::sleep_for(KeyDecoder::kEscWait + std::chrono::milliseconds(10));
  ev = input.poll_event(0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (KeyEvent{Key::Esc}));
}

TEST_F(InputTest, NoInputWaitsForTheTimeOutAndReturnsNoKey) {
  Input input(slave);
  auto start = std::chrono::steady_clock::now();
  auto ev = input.poll_event(30);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, std::nullopt);
  EXPECT_GE(waited, std::chrono::milliseconds(29));
  ev = input.poll_event(0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, std::nullopt);
}

// Every key already typed comes at once, without waiting for more; a key whose bytes are still
// coming is waited for (within the ESC wait), not cut into an Esc and a bare key.
TEST_F(InputTest, TakeWaitingReturnsEveryKeyTypedSoFarAtOnce) {
  Input input(slave);
  auto none = input.take_waiting();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Takes what the terminal has once it has something.
  auto arrived = [&] {
    pollfd p{slave, POLLIN, 0};
    return ::poll(&p, 1, 1000) == 1;
  };
  type("!j\x1b[A\x1b");
  ASSERT_TRUE(arrived());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    type("1");
  });
  const auto start = std::chrono::steady_clock::now();
  auto keys = input.take_waiting();
  const auto took = std::chrono::steady_clock::now() - start;
  later.join();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<KeyEvent>{{KeyCode::Char(U'!')},
                                          {KeyCode::Char(U'j')},
                                          {Key::Up},
                                          {KeyCode::Char(U'1'), Modifiers::Alt}}));
  EXPECT_LT(took, std::chrono::milliseconds(900));

  // A lone ESC at the end is the Esc key once its wait is over.
  type("q\x1b");
  ASSERT_TRUE(arrived());
  keys = input.take_waiting();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<KeyEvent>{{KeyCode::Char(U'q')}, {Key::Esc}}));
}

TEST_F(InputTest, ATerminalThatGoesAwayIsAnError) {
  Input input(slave);
  ::close(master);
  master = -1;
  auto ev = input.poll_event(1000);
  ASSERT_FALSE(ev);
  // End of input or EIO, depending on the kernel: either way an error.
  EXPECT_THAT(ev.error().message(), ::testing::StartsWith("read terminal input"));
}

}  // namespace
}  // namespace quillterm::term
