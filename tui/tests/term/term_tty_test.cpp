// Set-up and restore of a real pseudo-terminal, on every way out of the
// program, and key input read from it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "term/input.hpp"
#include "term/tty.hpp"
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
// on the pseudo-terminal; afterwards the terminal must be back in cooked mode
// with the restore sequence written exactly once.
enum class Way { Signal, IgnoredHangupThenTerm, PreviousHandler, UncaughtException, Exit };

struct ExitCase {
  const char* name;
  Way way;
  int signal;           // sent from outside (Way::Signal)
  int killed_by;        // expected terminating signal, 0 for a normal exit
  int exit_status = 0;  // expected when killed_by is 0
};

extern "C" void previous_term_handler(int) {
  ::_exit(7);
}

TEST_F(PtyTest, EveryWayOutOfTheProcessRestoresTheTerminal) {
  const ExitCase cases[] = {
      {"SIGTERM", Way::Signal, SIGTERM, SIGTERM},
      {"SIGHUP", Way::Signal, SIGHUP, SIGHUP},
      {"SIGINT", Way::Signal, SIGINT, SIGINT},
      {"SIGHUP ignored before set-up stays ignored", Way::IgnoredHangupThenTerm, 0, SIGTERM},
      {"a handler installed before set-up still runs", Way::PreviousHandler, SIGTERM, 0, 7},
      {"an exception nobody catches", Way::UncaughtException, 0, SIGABRT},
      {"exit()", Way::Exit, 0, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      if (c.way == Way::IgnoredHangupThenTerm) ::signal(SIGHUP, SIG_IGN);
      if (c.way == Way::PreviousHandler) ::signal(SIGTERM, previous_term_handler);
      auto guard = TerminalGuard::enter(slave, slave);
      if (!guard) ::_exit(100);
      if (::write(ready[1], "r", 1) != 1) ::_exit(101);
      if (c.way == Way::UncaughtException) {
        // An exception escaping a thread's function reaches std::terminate,
        // whose message about it is of no interest here.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      }
      if (c.way == Way::Exit) std::exit(3);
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
    EXPECT_EQ(read_master(), kEnter + kLeave);
    EXPECT_TRUE(same_settings(settings(), cooked));
    ::tcsetattr(slave, TCSANOW, &cooked);
  }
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
