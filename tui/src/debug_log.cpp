#include "debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "diag.hpp"
#include "error.hpp"

namespace quillterm {

namespace {

// Constant-initialised and never destroyed, so that a detached thread writing
// a line while the process exits finds the lock and the descriptor intact.
constinit std::mutex g_mu;
constinit int g_fd = -1;

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

namespace debug_log {

std::string expand_path(std::string_view path) {
  if (!path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  std::string_view base = (home != nullptr && is_valid_utf8(home)) ? home : ".";
  std::string out(base);
  out += '/';
  out += path.substr(2);
  return out;
}

void line(std::string_view text) {
  // One buffer, so the line and its line feed reach the file in one write.
  std::string buf;
  try {
    buf.reserve(text.size() + 1);
    buf.append(text);
    buf += '\n';
  } catch (...) {
    return;
  }
  std::lock_guard lk(g_mu);
  if (g_fd >= 0) (void)write_all(g_fd, buf.data(), buf.size());
}

bool is_open() {
  std::lock_guard lk(g_mu);
  return g_fd >= 0;
}

}  // namespace debug_log

std::optional<std::string> init_debug_log(std::string_view path) {
  std::string full;
  std::error_code dir_error;
  try {
    full = debug_log::expand_path(path);
    std::filesystem::path p(full);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), dir_error);
  } catch (const std::exception& e) {
    return e.what();
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A directory that could not be made says more than the open's "No such
    // file or directory" that follows from it.
    return dir_error ? dir_error.message() : IoError::from_errno(errno).message;
  }
  int old;
  {
    std::lock_guard lk(g_mu);
    old = g_fd;
    g_fd = fd;
  }
  if (old >= 0) ::close(old);
  return std::nullopt;
}

}  // namespace quillterm
