// quillterm-tui: command line and start-up.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>

#include "version.hpp"

namespace {

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> debug_log;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Quillmoor Trader TUI", "quillterm-tui"};
  Cli cli;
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

  fmt::print(stderr, "quillterm-tui: the terminal interface is not built yet\n");
  return 1;
}
