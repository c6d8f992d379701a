// Writing a Config back to its file. The layout is fixed (root keys, then the
// broker, account and tui tables, then one [[hotkeys]] table per binding, keys
// in field order), and toml++'s writer sorts keys, so the text is built here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <system_error>

#include "config/config.hpp"
#include "config/toml_text.hpp"
#include "diag.hpp"

namespace quillterm {
namespace {

using config::detail::append_toml_float;
using config::detail::append_toml_string;

class Emitter {
 public:
  // A table header, after a blank line unless it opens the file.
  void header(std::string_view name, bool array_of_tables = false) {
    if (!out_.empty()) out_ += '\n';
    out_ += array_of_tables ? "[[" : "[";
    out_ += name;
    out_ += array_of_tables ? "]]\n" : "]\n";
  }

  // Checks the text first: a file that does not read back is worse than none.
  Result<void> string(std::string_view key, std::string_view path, std::string_view v) {
    if (!is_valid_utf8(v))
      return std::unexpected(
          Error::config(fmt::format("Failed to serialize config: `{}` is not valid UTF-8", path)));
    begin(key);
    append_toml_string(out_, v);
    out_ += '\n';
    return {};
  }

  Result<void> optional_string(std::string_view key, std::string_view path,
                               const std::optional<std::string>& v) {
    return v ? string(key, path, *v) : Result<void>{};
  }

  void integer(std::string_view key, std::int64_t v) {
    begin(key);
    out_ += fmt::format("{}\n", v);
  }

  void floating(std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    begin(key);
    append_toml_float(out_, *v);
    out_ += '\n';
  }

  void boolean(std::string_view key, bool v) {
    begin(key);
    out_ += v ? "true\n" : "false\n";
  }

  void raw(std::string_view key, std::string_view value) {
    begin(key);
    out_ += value;
    out_ += '\n';
  }

  std::string take() { return std::move(out_); }

 private:
  void begin(std::string_view key) {
    out_ += key;
    out_ += " = ";
  }
  std::string out_;
};

Result<std::string> render(const Config& c) {
  Emitter e;
  if (c.hotkeys.empty()) e.raw("hotkeys", "[]");
  if (auto r = e.optional_string("theme", "theme", c.theme); !r) return std::unexpected(r.error());

  // Never the user name or the password: those belong to the key store.
  e.header("broker");
  e.raw("broker_type", fmt::format("\"{}\"", config::broker_type_name(c.broker.broker_type)));
  if (auto r = e.string("base_url", "broker.base_url", c.broker.base_url); !r)
    return std::unexpected(r.error());
  if (auto r =
          e.optional_string("gateway_address", "broker.gateway_address", c.broker.gateway_address);
      !r)
    return std::unexpected(r.error());
  if (c.broker.client_id) e.integer("client_id", *c.broker.client_id);

  e.header("account");
  if (auto r = e.optional_string("id", "account.id", c.account.id); !r)
    return std::unexpected(r.error());
  e.boolean("allow_live", c.account.allow_live);

  e.header("tui");
  constexpr auto kMaxInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (c.tui.refresh_ms > kMaxInteger)
    return std::unexpected(Error::config(
        fmt::format("Failed to serialize config: `tui.refresh_ms` {} is out of range for a TOML "
                    "integer (at most {})",
                    c.tui.refresh_ms, kMaxInteger)));
  e.integer("refresh_ms", static_cast<std::int64_t>(c.tui.refresh_ms));
  if (auto r = e.optional_string("debug_log", "tui.debug_log", c.tui.debug_log); !r)
    return std::unexpected(r.error());

  for (std::size_t i = 0; i < c.hotkeys.size(); ++i) {
    const auto& h = c.hotkeys[i];
    e.header("hotkeys", true);
    if (auto r = e.string("key", fmt::format("hotkeys[{}].key", i), h.key); !r)
      return std::unexpected(r.error());
    if (auto r = e.string("action", fmt::format("hotkeys[{}].action", i), h.action); !r)
      return std::unexpected(r.error());
    e.floating("quantity", h.quantity);
    e.floating("price_offset", h.price_offset);
  }
  return e.take();
}

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file a chain of symbolic links ends at, which need not exist yet: a link
// stays a link, and the save writes (or creates) what it points at. ELOOP for
// a chain that does not end.
std::expected<std::filesystem::path, int> link_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(at, ec)) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected(ec.value());
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffix = 6;  // the XXXXXX that mkostemp fills in
constexpr auto kStaleAfter = std::chrono::minutes(1);

// A save that was killed between making its temporary file and the rename
// leaves that file behind, each as large as the configuration. The next save
// removes those of its own target: the name pattern it makes, beside the
// target, and older than a minute, so that a save running meanwhile in another
// process keeps its own.
void remove_stale_temporaries(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  const std::string prefix = target.filename().string() + std::string(kTempInfix);
  fs::path dir = target.parent_path();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTempSuffix || !name.starts_with(prefix)) continue;
    bool pattern = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      pattern = pattern && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    if (!pattern) continue;
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    auto written = it->last_write_time(e2);
    if (e2 || now - written < kStaleAfter) continue;
    fs::remove(it->path(), e2);
  }
}

// Replaces the file as a whole or not at all: the text goes into a temporary
// file beside it, which is flushed to disk and then renamed over the old one.
// A full disk or a process killed half-way leaves the old file as it was, where
// writing in place would leave a file cut off mid-line that no longer reads.
// An existing file keeps its permission bits; a new one is private to the
// user (it names accounts, and a hand-written one held credentials).
Result<void> write_file(const std::filesystem::path& target, std::string_view text) {
  auto failed = [&](int err) {
    return std::unexpected(
        Error::config(fmt::format("Failed to write {}: {}", target.string(), errno_text(err))));
  };
  auto resolved = link_target(target);
  if (!resolved) return failed(resolved.error());
  const std::filesystem::path real = std::move(*resolved);
  if (real != target && !real.parent_path().empty()) {
    // A link into a directory that is not there yet, as a dangling link may be.
    std::error_code ec;
    std::filesystem::create_directories(real.parent_path(), ec);
    if (ec) return failed(ec.value());
  }
  remove_stale_temporaries(real);
  struct stat old {};
  const bool replacing = ::stat(real.c_str(), &old) == 0;

  std::string tmp = real.string() + std::string(kTempInfix) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return failed(errno);
  auto discard = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(err);
  };
  if (replacing && ::fchmod(fd, old.st_mode & 07777) != 0) return discard(errno);
  if (!write_all(fd, text)) return discard(errno);
  if (::fsync(fd) != 0) return discard(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  // The rename itself is on disk only once the directory is.
  std::filesystem::path dir = real.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<void> Config::save(const std::optional<std::filesystem::path>& path) const {
  std::filesystem::path target;
  if (path && !path->empty()) {
    target = *path;
  } else {
    auto def = config::default_config_path();
    if (!def) return std::unexpected(def.error());
    target = std::move(*def);
  }

  std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec)
      return std::unexpected(Error::config(
          fmt::format("Failed to create config directory {}: {}", parent.string(), ec.message())));
  }

  auto text = render(*this);
  if (!text) return std::unexpected(text.error());
  return write_file(target, *text);
}

}  // namespace quillterm
