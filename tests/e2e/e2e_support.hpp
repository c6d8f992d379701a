// Drives the real quillterm-tui in a tmux pane: start it, send keys, read the
// screen. Each driver has its own tmux server socket, so tests never meet a
// user's tmux or each other.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace quillterm::e2e
