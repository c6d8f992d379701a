#include "term/stderr_hold.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillterm::term {

namespace {

// Trimming waits until this much more than `keep` has piled up, so that a
// busy writer costs one fallocate now and then rather than one per turn.
constexpr off_t kTrimSlack = off_t{1} << 20;
constexpr off_t kBlock = 4096;
// Reserved in a directory before it is taken, so that a full one is passed
// over at the start instead of losing every line later.
constexpr off_t kReserve = off_t{64} << 10;
// The buffer in memory, when no directory will do: as large as a pipe may be
// made without privileges (the kernel's default limit).
constexpr int kPipeBytes = 1 << 20;

// Process-wide, because the signal handlers must reach it. Changed only by
// start() and the owner's destructor while no hold is active; the signal
// path only reads the descriptors.
struct Held {
  std::atomic<bool> active{false};
  std::atomic<unsigned long> lost{0};  // lines the writers could not write
  int real_fd = -1;                    // the standard error from before the hold
  int file_fd = -1;  // the file (a description of its own, not fd 2's) or the pipe's read end
  bool pipe = false;
  off_t keep = 0;
  off_t trimmed = 0;     // bytes at the front already given back; owner only
  bool can_trim = true;  // false once the file system refused a hole; owner only
};
Held held;

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers read the flag");
static_assert(std::atomic<unsigned long>::is_always_lock_free, "and the count");

// Async-signal-safe: write(2) and poll(2) only; gives up on a dead descriptor.
void write_all(int fd, const char* p, std::size_t len) {
  int stalls = 0;
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && stalls++ < 10) {
        pollfd w{fd, POLLOUT, 0};
        ::poll(&w, 1, 100);
        continue;
      }
      return;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Static so that a replay from a signal handler needs no stack to speak of;
// only the one caller that ended the hold uses it.
char copy_buffer[1 << 16];

// Copies from the file's current offset to its end (from a pipe: what it
// holds). While `skipping`, drops bytes up to and including the first line
// feed (the cut-off line before the kept part).
void copy_to_end(int from, int to, bool& skipping) {
  while (true) {
    ssize_t n = ::read(from, copy_buffer, sizeof copy_buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const char* p = copy_buffer;
    std::size_t len = static_cast<std::size_t>(n);
    if (skipping) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', len));
      if (nl == nullptr) continue;
      len -= static_cast<std::size_t>(nl + 1 - p);
      p = nl + 1;
      skipping = false;
    }
    write_all(to, p, len);
  }
}

// "N diagnostic lines were lost\n" without stdio, for the signal path.
void report_lost(int to, unsigned long n) {
  char text[64];
  char* end = text + sizeof text;
  constexpr char tail[] = " diagnostic lines were lost\n";
  char* p = end - (sizeof tail - 1);
  std::memcpy(p, tail, sizeof tail - 1);
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  write_all(to, p, static_cast<std::size_t>(end - p));
}

// An unlinked file in `dir`, twice: once opened for appending (for fd 2) and
// once on its own description for reading and trimming, whose offset the
// writers' appends do not move.
bool make_file(const std::string& dir, int& append_fd, int& rw_fd) {
  append_fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  if (append_fd >= 0) {
    std::string self = "/proc/self/fd/" + std::to_string(append_fd);
    rw_fd = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (rw_fd >= 0) return true;
    ::close(append_fd);
  }
  // A file system without unnamed files (or no /proc): a named one, unlinked
  // at once.
  std::string name = dir + "/quillterm-stderr-XXXXXX";
  rw_fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (rw_fd < 0) return false;
  append_fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ::unlink(name.c_str());
  if (append_fd >= 0) return true;
  ::close(rw_fd);
  return false;
}

// The file in the first directory that takes it and has room.
bool make_file_in(const std::vector<std::string>& dirs, int& append_fd, int& rw_fd) {
  for (const auto& dir : dirs) {
    if (dir.empty() || !make_file(dir, append_fd, rw_fd)) continue;
    // The space stays reserved beyond the end of the file, where the first
    // lines go. A file system without fallocate is taken as it is.
    if (::fallocate(rw_fd, FALLOC_FL_KEEP_SIZE, 0, kReserve) == 0 ||
        (errno != ENOSPC && errno != EDQUOT))
      return true;
    ::close(append_fd);
    ::close(rw_fd);
  }
  return false;
}

// The buffer in memory: a pipe whose ends never block. A write that does not
// fit fails (and its line is counted); the replay reads what it holds.
bool make_pipe(int& write_fd, int& read_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);  // else the default 64 KiB
  read_fd = fds[0];
  write_fd = fds[1];
  return true;
}

std::vector<std::string> default_dirs() {
  std::vector<std::string> dirs;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') dirs.emplace_back(env);
  if (dirs.empty() || dirs.front() != "/tmp") dirs.emplace_back("/tmp");
  return dirs;
}

}  // namespace

void release_held_stderr() noexcept {
  if (!held.active.exchange(false)) return;
  const int saved_errno = errno;
  bool skipping = false;
  if (!held.pipe) {
    struct stat st {};
    off_t start = 0;
    if (::fstat(held.file_fd, &st) == 0 && st.st_size > held.keep) start = st.st_size - held.keep;
    skipping = start > 0;
    if (::lseek(held.file_fd, start, SEEK_SET) == start)
      copy_to_end(held.file_fd, held.real_fd, skipping);
  } else {
    copy_to_end(held.file_fd, held.real_fd, skipping);
  }
  // Lines written from here on go straight out; the few that landed in the
  // file meanwhile are copied after the rest, so the order holds.
  ::dup2(held.real_fd, STDERR_FILENO);
  copy_to_end(held.file_fd, held.real_fd, skipping);
  if (unsigned long lost = held.lost.exchange(0); lost > 0) report_lost(held.real_fd, lost);
  ::close(held.real_fd);
  held.real_fd = -1;
  errno = saved_errno;
}

void note_lost_stderr_line() noexcept {
  if (held.active.load()) held.lost.fetch_add(1);
}

StderrHold StderrHold::start(std::size_t keep) {
  return start(keep, default_dirs());
}

StderrHold StderrHold::start(std::size_t keep, const std::vector<std::string>& dirs) {
  StderrHold hold;
  if (held.active.load() || held.file_fd >= 0) return hold;  // one at a time
  if (!::isatty(STDERR_FILENO)) return hold;
  int append_fd = -1;
  int rw_fd = -1;
  bool pipe = false;
  if (!make_file_in(dirs, append_fd, rw_fd)) {
    if (!make_pipe(append_fd, rw_fd)) return hold;
    pipe = true;
  }
  int real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0) {
    ::close(append_fd);
    ::close(rw_fd);
    return hold;
  }
  std::fflush(stderr);
  held.real_fd = real;
  held.file_fd = rw_fd;
  held.pipe = pipe;
  held.keep = static_cast<off_t>(keep);
  held.trimmed = 0;
  held.can_trim = !pipe;
  held.lost.store(0);
  if (::dup2(append_fd, STDERR_FILENO) < 0) {
    ::close(append_fd);
    ::close(rw_fd);
    ::close(real);
    held.real_fd = held.file_fd = -1;
    return hold;
  }
  ::close(append_fd);
  held.active.store(true);
  hold.owns_ = true;
  return hold;
}

StderrHold::~StderrHold() {
  if (!owns_) return;
  std::fflush(stderr);
  release_held_stderr();
  ::close(held.file_fd);
  held.file_fd = -1;
}

bool StderrHold::active() const {
  return owns_ && held.active.load();
}

bool StderrHold::in_memory() const {
  return active() && held.pipe;
}

void StderrHold::trim() {
  if (!active() || !held.can_trim) return;
  struct stat st {};
  if (::fstat(held.file_fd, &st) != 0) return;
  if (st.st_size - held.trimmed <= held.keep + kTrimSlack) return;
  off_t upto = (st.st_size - held.keep) / kBlock * kBlock;
  if (upto <= held.trimmed) return;
  if (::fallocate(held.file_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, held.trimmed,
                  upto - held.trimmed) == 0) {
    held.trimmed = upto;
  } else if (errno == EOPNOTSUPP || errno == ENOSYS) {
    // The replay still keeps to the last `keep` bytes; only the disk space
    // goes unreturned on such a file system.
    held.can_trim = false;
  }
}

}  // namespace quillterm::term
