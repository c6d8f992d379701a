// Drives the real quillterm-tui in a tmux pane: start it, send keys, read the
// screen. Each driver has its own tmux server socket, so tests never meet a
// user's tmux or each other. Below it, the pieces of an IBKR run the tests share:
// the config, the program in a home of its own, the connect and a gateway's answers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::e2e {

inline std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

inline std::filesystem::path program_path() {
  const char* bin = std::getenv("QT_BINARY_DIR");
  return std::filesystem::path(bin ? bin : ".") / "tui" / "quillterm-tui";
}

class TmuxDriver {
 public:
  // Starts `quillterm-tui <args>` with HOME = home, standard error appended to
  // home/stderr.log (or, with stderr_to_log false, left on the pane) and the
  // exit status written to home/exit-status. `wrapper` goes in front of the
  // program's command (e.g. "prlimit --fsize=0:0 ").
  TmuxDriver(const std::filesystem::path& home, const std::string& args, int width = 160,
             int height = 45, bool stderr_to_log = true, const std::string& wrapper = "")
      : home_(home),
        socket_("quillterm-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++)) {
    std::string redirect =
        stderr_to_log ? " 2>>" + shell_quote((home / "stderr.log").string()) : std::string();
    std::string inner = wrapper + "env HOME=" + shell_quote(home.string()) +
                        " TERM=xterm-256color " + shell_quote(program_path().string()) + " " +
                        args + redirect + "; echo $? > " +
                        shell_quote((home / "exit-status").string()) + "; sleep 60";
    std::string cmd = tmux() + " new-session -d -s e2e -x " + std::to_string(width) + " -y " +
                      std::to_string(height) + " " + shell_quote(inner);
    started_ = std::system(cmd.c_str()) == 0;
  }
  ~TmuxDriver() { std::system((tmux() + " kill-server 2>/dev/null").c_str()); }

  bool started() const { return started_; }

  // The process id of the pane's shell, whose child the program is.
  pid_t pane_pid() const {
    std::string out = run_capture(tmux() + " display-message -p -t e2e '#{pane_pid}'");
    return out.empty() ? 0 : static_cast<pid_t>(std::stol(out));
  }

  std::string screen() const { return run_capture(tmux() + " capture-pane -p -t e2e"); }

  // tmux key names: "c", "Escape", "Tab", "Enter", "Down", or literal text with literal=true.
  void send(const std::string& keys, bool literal = false) const {
    std::string cmd = tmux() + " send-keys -t e2e " + (literal ? "-l " : "") + shell_quote(keys);
    std::system(cmd.c_str());
    // A lone ESC is only a key once no further byte follows it for a moment;
    // a key sent right behind it would read as Alt with that key.
    if (!literal && keys == "Escape") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Waits until the screen contains `text`; the screen is kept for failure messages.
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    do {
      last_ = screen();
      if (last_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  const std::string& last_screen() const { return last_; }

  // The program's exit status once it has ended, -1 when it has not by the timeout.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    auto file = home_ / "exit-status";
    do {
      std::ifstream in(file);
      int status;
      if (in >> status) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string tmux() const { return "tmux -L " + socket_ + " -f /dev/null"; }

  std::filesystem::path home_;
  std::string socket_;
  bool started_ = false;
  std::string last_;
};

inline bool eventually(const std::function<bool()>& f,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Waits for the main view, presses c and waits until the screen shows `outcome`; on failure
// the message carries the screen last seen.
inline ::testing::AssertionResult press_connect(
    TmuxDriver& ui, const std::string& outcome = "Connected to ibkr",
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (!ui.started()) return ::testing::AssertionFailure() << "tmux did not start";
  if (!ui.wait_for("c:connect", timeout))
    return ::testing::AssertionFailure() << "no main view:\n" << ui.last_screen();
  ui.send("c");
  if (!ui.wait_for(outcome, timeout))
    return ::testing::AssertionFailure() << "no \"" << outcome << "\":\n" << ui.last_screen();
  return ::testing::AssertionSuccess();
}

// A config that points the program at an IB Gateway; an unset client id or refresh period is
// left out, for the program's own default.
struct IbkrConfig {
  std::string gateway_address;
  std::optional<int> client_id = 7;
  std::optional<int> refresh_ms = 50;
};

// Writes dir/config.toml and returns its path.
inline std::filesystem::path write_ibkr_config(const std::filesystem::path& dir,
                                               const IbkrConfig& config) {
  auto path = dir / "config.toml";
  std::ofstream out(path);
  out << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
      << "gateway_address = \"" << config.gateway_address << "\"\n";
  if (config.client_id) out << "client_id = " << *config.client_id << "\n";
  if (config.refresh_ms) out << "[tui]\nrefresh_ms = " << *config.refresh_ms << "\n";
  return path;
}

// The program in a tmux pane, in a home of its own whose config names an IB Gateway. The pane
// is declared last, so it is gone before its home is removed.
struct IbkrProgram {
  explicit IbkrProgram(const IbkrConfig& settings)
      : config(write_ibkr_config(home.path(), settings)),
        ui(home.path(), "-c " + shell_quote(config.string())) {}

  quillterm::testing::TempDir home;
  std::filesystem::path config;
  TmuxDriver ui;
};

// An open TSLA order of the account serve_one_account() serves.
inline fakes::tws_msg::OpenOrderSpec tsla_order(std::string id) {
  fakes::tws_msg::OpenOrderSpec o;
  o.account = "DU111";
  o.symbol = "TSLA";
  o.orderId = std::move(id);
  return o;
}

// Makes the gateway answer as one paper account, DU111: 10 AAPL, a net liquidation value of
// 100,000 USD and an open TSLA order for each of `order_ids`.
inline void serve_one_account(fakes::FakeTwsGateway& gw, std::vector<std::string> order_ids = {}) {
  namespace wm = fakes::tws_msg;
  gw.set_accounts("DU111");
  gw.on(61, [](fakes::FakeTwsSession& s, const fakes::TwsFields&) {
    wm::PositionSpec p;
    p.account = "DU111";
    p.symbol = "AAPL";
    p.position = "10";
    s.send(wm::position(p));
    s.send(wm::position_end());
  });
  gw.on(16, [order_ids = std::move(order_ids)](fakes::FakeTwsSession& s, const fakes::TwsFields&) {
    for (const auto& id : order_ids) s.send(wm::open_order(tsla_order(id)));
    s.send(wm::open_order_end());
  });
  gw.on(62, [](fakes::FakeTwsSession& s, const fakes::TwsFields& f) {
    int id = std::stoi(f.at(2));
    s.send(wm::account_summary(id, "DU111", "NetLiquidation", "100000.00", "USD"));
    s.send(wm::account_summary_end(id));
  });
}

// The program's order log under `home`.
inline std::filesystem::path order_log_path(const std::filesystem::path& home) {
  return home / ".local/share/quillterm/orders.db";
}

// The one number a query of an SQLite file gives; -1 when the file or the query fails.
inline long query_number(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace quillterm::e2e
