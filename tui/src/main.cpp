// quillterm-tui: command line and start-up.
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app.hpp"
#include "config/config.hpp"
#include "config/keystore.hpp"
#include "debug_log.hpp"
#include "diag.hpp"
#include "event_loop.hpp"
#include "malloc_tuning.hpp"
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

Result<std::string> read_text(const std::filesystem::path& path) {
  auto failed = [&](int err) {
    return std::unexpected(Error::config(
        fmt::format("Failed to read {}: {}", path.string(), IoError::from_errno(err).message)));
  };
  // read(2) itself, so that a directory fails as one (EISDIR) instead of
  // reading as an empty file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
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
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return std::unexpected(Error::config(
        fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string())));
  return text;
}

Result<std::pair<Config, std::filesystem::path>> load_config(const Cli& cli) {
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
  auto parsed = Config::from_toml(*text);
  if (!parsed)
    return std::unexpected(Error::config(
        fmt::format("Failed to parse {}: {}", path.string(), config_message(parsed.error()))));
  return std::pair{std::move(*parsed), path};
}

// Moves a user name and password found in the file into the key store and
// rewrites the file without them; the configuration in memory never keeps them.
void migrate_credentials(Config& cfg, const std::filesystem::path& path) {
  auto username = std::exchange(cfg.broker.username, std::nullopt);
  auto password = std::exchange(cfg.broker.password, std::nullopt);
  if (!username || !password || username->empty() || password->empty()) return;
  if (!config::save_credentials(*username, *password)) return;
  // The key store has them now, but the file still does: say so while the
  // line can still be read, before the full-screen view takes the terminal.
  if (auto saved = cfg.save(path); !saved)
    fmt::print(stderr,
               "Could not remove the credentials from {} (they are in the key store now): {}\n",
               path.string(), config_message(saved.error()));
}

int run(const Cli& cli) {
  auto loaded = load_config(cli);
  if (!loaded) {
    fmt::print(stderr, "Config error: {}\n", loaded.error());
    return 1;
  }
  auto& [cfg, path] = *loaded;
  migrate_credentials(cfg, path);

  if (cli.debug_log)
    init_debug_log(*cli.debug_log);
  else if (cfg.tui.debug_log)
    init_debug_log(*cfg.tui.debug_log);

  App app = App::make(std::move(cfg));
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
