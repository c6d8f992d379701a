// quillterm-tui: command line and start-up.
#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "config/config.hpp"
#include "config/keystore.hpp"
#include "debug_log.hpp"
#include "diag.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "malloc_tuning.hpp"
#include "term/stderr_hold.hpp"
#include "version.hpp"

namespace quillterm {
namespace {

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> debug_log;
};

// The message of an Error::Config, for texts that wrap the reader's words.
std::string config_message(const Error& e) {
  if (const auto* c = std::get_if<Error::Config>(&e.value)) return c->message;
  return e.to_string();
}

// A configuration file is small; anything near this size is not one.
constexpr off_t kMaxConfigBytes = off_t{16} << 20;

Result<std::string> read_text(const std::filesystem::path& path) {
  auto refused = [&](std::string_view why) {
    return std::unexpected(Error::config(fmt::format("Failed to read {}: {}", path.string(), why)));
  };
  auto failed = [&](int err) { return refused(IoError::from_errno(err).message); };
  // Only a regular file is read: a FIFO would block the start for ever and a
  // device such as /dev/zero never ends. Looked at before opening (opening
  // some devices does something), and again on what was opened, without
  // blocking, in case the path changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return refused("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  if (st.st_size > kMaxConfigBytes) {
    ::close(fd);
    return refused("larger than 16 MiB");
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // It may have grown since the fstat.
    if (text.size() > static_cast<std::size_t>(kMaxConfigBytes)) {
      ::close(fd);
      return refused("larger than 16 MiB");
    }
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return refused("stream did not contain valid UTF-8");
  return text;
}

struct Loaded {
  Config config;
  std::filesystem::path path;
  std::vector<std::string> ignored;  // a line for each key the schema does not name
};

Result<Loaded> load_config(const Cli& cli) {
  std::filesystem::path path;
  if (cli.config) {
    path = *cli.config;
  } else {
    auto p = config::default_config_path();
    if (!p) return std::unexpected(p.error());
    path = *p;
  }
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st))
    return std::unexpected(
        Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}",
                                  path.string(), path.string())));
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> ignored;
  auto parsed = Config::from_toml(*text, &ignored);
  if (!parsed)
    return std::unexpected(Error::config(
        fmt::format("Failed to parse {}: {}", path.string(), config_message(parsed.error()))));
  return Loaded{std::move(*parsed), path, std::move(ignored)};
}

// What start-up has to say: each line on standard error, where it outlasts the
// run, and the first in the status line, since the full-screen view covers the
// terminal at once; the status counts the others rather than crowd them into
// one line.
class StartupLines {
 public:
  void say(std::string line) {
    fmt::print(stderr, "{}\n", line);
    lines_.push_back(std::move(line));
  }

  std::string status() const {
    if (lines_.empty()) return "";
    if (lines_.size() == 1) return lines_.front();
    return fmt::format("{} (+{} more on standard error)", lines_.front(), lines_.size() - 1);
  }

 private:
  std::vector<std::string> lines_;
};

// Moves a user name and password found in the file into the key store and
// rewrites the file without them; the configuration in memory never keeps them.
// Returns the line that says the rewrite failed, if it did.
std::optional<std::string> migrate_credentials(Config& cfg, const std::filesystem::path& path) {
  auto username = std::exchange(cfg.broker.username, std::nullopt);
  auto password = std::exchange(cfg.broker.password, std::nullopt);
  if (!username || !password || username->empty() || password->empty()) return std::nullopt;
  if (!config::save_credentials(*username, *password)) return std::nullopt;
  auto saved = cfg.save(path);
  if (saved) return std::nullopt;
  return fmt::format("Could not remove the credentials from {} (they are in the key store now): {}",
                     path.string(), config_message(saved.error()));
}

int run(const Cli& cli) {
  auto loaded = load_config(cli);
  if (!loaded) {
    fmt::print(stderr, "Config error: {}\n", loaded.error());
    return 1;
  }
  auto& [cfg, path, ignored] = *loaded;
  // Settings that do nothing as written are still no error, but they are named.
  StartupLines said;
  for (auto& line : ignored) said.say(std::move(line));
  for (auto& line : ignored_modifier_notes(cfg.hotkeys)) said.say(std::move(line));
  // The key store has the credentials now, but the file still does.
  if (auto failure = migrate_credentials(cfg, path)) said.say(std::move(*failure));

  const std::optional<std::string> log_path = cli.debug_log ? cli.debug_log : cfg.tui.debug_log;
  if (log_path) {
    if (auto why = init_debug_log(*log_path))
      said.say(
          fmt::format("Debug log {}: {} — not written", debug_log::expand_path(*log_path), *why));
  }

  App app = App::make(std::move(cfg));
  app.status = said.status();
  auto r = run_tui(app);
  int status = 0;
  if (!r) {
    fmt::print(stderr, "TUI error: {}\n", r.error().message());
    status = 1;
    // The terminal went, not the trader's orders: they get the same bounded wait as a quit.
    order_logger::QuitReport report;
    quit(app, report);
  }
  end_if_threads_left(app, status);
  return status;
}

}  // namespace
}  // namespace quillterm

int main(int argc, char** argv) {
  // Under a file-size limit, a write that crosses it would kill the program
  // with the terminal still raw; ignored, the write fails with EFBIG, which
  // every writer reports.
  ::signal(SIGXFSZ, SIG_IGN);
  // While standard error is held off the screen, the lines that could not be
  // held are counted and reported once the terminal is back.
  quillterm::diag::set_lost_line_hook(quillterm::term::note_lost_stderr_line);
  quillterm::tune_malloc();
  CLI::App app{"Quillmoor Trader TUI", "quillterm-tui"};
  quillterm::Cli cli;
  app.add_option("-c,--config", cli.config, "Path to config file")->option_text("CONFIG");
  app.add_option("--debug-log", cli.debug_log,
                 "Write debug logs to this file (overrides config tui.debug_log)")
      ->option_text("DEBUG_LOG");
  app.set_version_flag("-V,--version", fmt::format("quillterm-tui {}", quillterm::kVersionText));
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // The parser's own exit codes vary by failure; a rejected command line is status 2.
    fmt::print(stderr,
               "error: {}\n\nUsage: quillterm-tui [OPTIONS]\n\nFor more information, try "
               "'--help'.\n",
               e.what());
    return 2;
  }
  return quillterm::run(cli);
}
