#include "term/tty.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>

#include "term/stderr_hold.hpp"

namespace quillterm::term {

namespace {

// The first three are sent from outside; the others mostly mean the program
// itself has failed (a bad address, a bad instruction, abort()), and the
// terminal must not be left raw on the alternate screen for that either.
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                            SIGBUS,  SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kSignals);

// What the signal handlers, the terminate handler and the exit hook need to
// put the terminal back. Written only by enter() and restore(), while no
// guard is active or with the signals blocked.
struct Saved {
  std::atomic<bool> active{false};
  int in_fd = -1;
  int out_fd = -1;
  termios original{};
  struct sigaction previous[kSignalCount] {};
  bool installed[kSignalCount]{};
  std::terminate_handler previous_terminate = nullptr;
};
Saved saved;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

// Async-signal-safe: write(2) and poll(2) only.
bool write_all(int fd, std::string_view bytes) {
  int stalls = 0;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stalls++ < 10) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts the terminal back if a guard is active; async-signal-safe. Returns the
// failed step's error, if any.
std::optional<Error> restore_terminal() {
  if (!saved.active.exchange(false)) return std::nullopt;
  std::optional<Error> failure;
  if (::tcsetattr(saved.in_fd, TCSANOW, &saved.original) != 0) {
    failure = Error{"restore terminal settings (tcsetattr)", errno};
  }
  if (!write_all(saved.out_fd, TerminalGuard::kLeaveSequence) && !failure) {
    failure = Error{"write to terminal", errno};
  }
  return failure;
}

// Only the async-signal-safe part of restore_terminal runs here: the Error
// texts are built only on failure, and a failure is ignored.
void restore_quietly() {
  if (!saved.active.exchange(false)) return;
  ::tcsetattr(saved.in_fd, TCSANOW, &saved.original);
  write_all(saved.out_fd, TerminalGuard::kLeaveSequence);
}

// A fault raised by the processor for the instruction that ran (not a
// signal somebody sent): returning re-runs that instruction, which faults
// again.
bool is_fault(int sig, const siginfo_t* info) {
  return (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) && info != nullptr &&
         info->si_code > 0;
}

extern "C" void on_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  restore_quietly();
  release_held_stderr();
  // End the way the process would have without us: the previous disposition
  // (the default one, unless somebody else had a handler), then the same
  // signal again, so that the exit status and a core dump are what they would
  // have been. A fault comes again by itself once this handler returns, with
  // its own address and code for whoever handles it next; any other signal is
  // raised again (delivered once this handler returns).
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &saved.previous[i], nullptr);
  }
  if (!is_fault(sig, info)) ::raise(sig);
  errno = saved_errno;
}

void on_terminate() {
  restore_quietly();
  release_held_stderr();
  if (saved.previous_terminate) saved.previous_terminate();
  std::abort();
}

extern "C" void on_exit_hook() {
  restore_quietly();
  release_held_stderr();
}

sigset_t guarded_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

void uninstall_handlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (saved.installed[i]) ::sigaction(kSignals[i], &saved.previous[i], nullptr);
    saved.installed[i] = false;
  }
  std::set_terminate(saved.previous_terminate);
}

// Restores with the guarded signals held back, so that none can cut the
// restore short; one that arrived meanwhile is delivered afterwards, under the
// disposition it had before enter().
std::optional<Error> restore_and_uninstall() {
  sigset_t block = guarded_signals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  std::optional<Error> failure = restore_terminal();
  release_held_stderr();
  uninstall_handlers();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return failure;
}

}  // namespace

Result<TerminalGuard> TerminalGuard::enter(int in_fd, int out_fd) {
  if (saved.active.load()) {
    return std::unexpected(Error{"set up terminal: it is already set up", 0});
  }
  termios original{};
  if (::tcgetattr(in_fd, &original) != 0) {
    return std::unexpected(Error::from_errno("read terminal settings (tcgetattr)"));
  }
  saved.in_fd = in_fd;
  saved.out_fd = out_fd;
  saved.original = original;

  // The ways out are covered before the terminal is changed.
  sigset_t block = guarded_signals();
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  saved.active.store(true);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction current {};
    ::sigaction(kSignals[i], nullptr, &current);
    if (current.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup: stays ignored
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sa.sa_mask = block;  // one restore at a time
    ::sigaction(kSignals[i], &sa, &saved.previous[i]);
    saved.installed[i] = true;
  }
  saved.previous_terminate = std::set_terminate(on_terminate);
  static const bool exit_hook = std::atexit(on_exit_hook) == 0;
  (void)exit_hook;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  termios raw = original;
  ::cfmakeraw(&raw);
  if (::tcsetattr(in_fd, TCSANOW, &raw) != 0) {
    Error e = Error::from_errno("switch terminal to raw mode (tcsetattr)");
    restore_and_uninstall();
    return std::unexpected(e);
  }
  if (!write_all(out_fd, kEnterSequence)) {
    Error e = Error::from_errno("write to terminal");
    restore_and_uninstall();
    return std::unexpected(e);
  }
  TerminalGuard guard;
  guard.owns_ = true;
  return guard;
}

TerminalGuard::~TerminalGuard() {
  if (owns_) restore_and_uninstall();
}

Result<void> TerminalGuard::restore() {
  if (!owns_) return {};
  owns_ = false;
  if (auto failure = restore_and_uninstall()) return std::unexpected(*failure);
  return {};
}

}  // namespace quillterm::term
