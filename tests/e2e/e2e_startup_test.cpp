// The whole program at its edges: start-up failures, and the back ends'
// diagnostic lines when standard error is the terminal the screen runs on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "config/keystore.hpp"
#include "tests/e2e/e2e_dxtrade_platform.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm {
namespace {

using quillterm::testing::TestCredentials;

using e2e::shell_quote;
using e2e::TmuxDriver;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the program without a terminal (standard input from /dev/null), with
// HOME = home; returns its standard error and sets `status` to its exit status.
std::string run_program(const std::filesystem::path& home, const std::string& args, int& status,
                        const std::string& shell_prefix = "") {
  std::string cmd = shell_prefix + "env HOME=" + shell_quote(home.string()) + " " +
                    shell_quote(e2e::program_path().string()) + " " + args +
                    " </dev/null 2>&1 >/dev/null; echo \"exit=$?\"";
  std::string out = e2e::run_capture("sh -c " + shell_quote(cmd));
  auto at = out.rfind("exit=");
  status = at == std::string::npos ? -1 : std::stoi(out.substr(at + 5));
  return at == std::string::npos ? out : out.substr(0, at);
}

TEST(StartUp, OnlyARegularFileOfSaneSizeIsReadAsTheConfig) {
  testing::TempDir home;
  const auto fifo = home.path() / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::symlink("/dev/zero", (home.path() / "zero.toml").c_str());
  ::symlink(fifo.c_str(), (home.path() / "to-fifo.toml").c_str());
  // A file one byte over the limit; one of exactly 16 MiB is only a bad config.
  const auto big = home.path() / "big.toml";
  const auto limit = home.path() / "limit.toml";
  std::ofstream(big).close();
  std::ofstream(limit).close();
  std::filesystem::resize_file(big, (std::uintmax_t{16} << 20) + 1);
  std::filesystem::resize_file(limit, std::uintmax_t{16} << 20);
  const struct {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {home.path(), "not a regular file"},  // a directory
      {fifo, "not a regular file"},         // would block the start for ever
      {home.path() / "to-fifo.toml", "not a regular file"},
      {home.path() / "zero.toml", "not a regular file"},  // never ends
      {"/dev/null", "not a regular file"},
      {big, "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    int status = 0;
    std::string err =
        run_program(home.path(), "-c " + shell_quote(c.path.string()), status, "timeout 20 ");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, fmt::format("Config error: config error: Failed to read {}: {}\n",
                               c.path.string(), c.reason));
  }
  int status = 0;
  std::string err = run_program(home.path(), "-c " + shell_quote(limit.string()), status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, ::testing::StartsWith(fmt::format(
                       "Config error: config error: Failed to parse {}: ", limit.string())));
}

TEST(StartUp, ARewriteThatFailsAfterTheCredentialsMovedIsReportedAndLeavesTheFileWhole) {
  TestCredentials aside;
  testing::TempDir home;
  auto cfg = home.path() / "config.toml";
  const std::string text =
      "[broker]\nbase_url = \"https://dx.example\"\nusername = \"alice\"\npassword = \"s3cret\"\n";
  std::ofstream(cfg) << text;

  // No file may grow at all: the rewrite fails as on a full disk.
  int status = 0;
  std::string err =
      run_program(home.path(), "-c " + shell_quote(cfg.string()), status, "ulimit -f 0; ");
  EXPECT_EQ(aside.stored("username"), "alice");
  EXPECT_EQ(aside.stored("password"), "s3cret");
  EXPECT_EQ(testing::read_file(cfg), text);
  std::istringstream lines(err);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first, fmt::format("Could not remove the credentials from {} (they are in the key "
                               "store now): Failed to write {}: File too large",
                               cfg.string(), cfg.string()))
      << err;
  // Then the terminal's failure, standard input being no terminal.
  EXPECT_THAT(second, ::testing::StartsWith("TUI error: ")) << err;
  EXPECT_EQ(status, 1);
}

// A DXtrade base_url without its scheme would have the login sent as plain http to wherever it
// points: the start stops at the configuration, before the credentials move or anything goes out.
TEST(StartUp, ADxtradeBaseUrlWithoutItsSchemeStopsTheStartAndNothingIsSent) {
  TestCredentials keyring;
  testing::TempDir home;
  quillterm::testing::FakeDxTradeHttp platform;
  const std::string base = fmt::format("127.0.0.1:{}/trade", platform.port());
  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, base);
  const std::string text = testing::read_file(cfg);

  int status = 0;
  std::string err = run_program(home.path(), "-c " + shell_quote(cfg.string()), status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, fmt::format("Config error: config error: Failed to parse {}: base_url must begin "
                             "with https:// or http:// — got \"{}\" for key `broker.base_url` at "
                             "line 3, column 12\n",
                             cfg.string(), base));
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_EQ(platform.connections(), 0u);
  EXPECT_EQ(keyring.stored("password"), "(none)");
  EXPECT_EQ(testing::read_file(cfg), text);
}

// Settings that do nothing as written and a debug log that cannot be opened
// stop nothing: each is one line on standard error, and the first stands in
// the status line with the count of the others.
TEST(StartUp, SettingsThatDoNothingAndADebugLogThatCannotOpenAreSaid) {
  testing::TempDir home;
  const auto cfg = home.path() / "config.toml";
  std::ofstream(cfg) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                        "gateway_address = \"127.0.0.1:1\"\n[acount]\nid = \"U1\"\n"
                        "[account]\nallow_lve = true\n[tui]\nrefresh_ms = 0\n"
                        "[[hotkeys]]\nkey = \"Atl+1\"\naction = \"limit_sell\"\n";
  const auto log = cfg / "debug.log";  // under a file
  const std::string args =
      "-c " + shell_quote(cfg.string()) + " --debug-log " + shell_quote(log.string());
  const std::string said =
      "config: unknown section acount (line 5) ignored\n"
      "config: unknown key account.allow_lve (line 8) ignored\n"
      "config: hotkey 'Atl+1': unknown modifier 'Atl' — it fires on the plain key '1'\n"
      "Debug log " +
      log.string() + ": Not a directory — not written\n";

  int status = 0;
  std::string err = run_program(home.path(), args, status);
  EXPECT_THAT(err, ::testing::StartsWith(said + "TUI error: "));
  EXPECT_EQ(status, 1);  // standard input is no terminal

  TmuxDriver ui(home.path(), args, 200, 45);
  ASSERT_TRUE(ui.started());
  EXPECT_TRUE(
      ui.wait_for(" config: unknown section acount (line 5) ignored (+3 more on standard error) "))
      << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  EXPECT_EQ(testing::read_file(home.path() / "stderr.log"), said);
}

// The program's own process in the pane: the shell's only child.
pid_t program_pid(const TmuxDriver& ui) {
  pid_t shell = ui.pane_pid();
  std::ifstream children(fmt::format("/proc/{}/task/{}/children", shell, shell));
  pid_t pid = 0;
  children >> pid;
  return pid;
}

class HeldDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connect that fails at once, and says so on standard error.
    cfg = e2e::write_ibkr_config(home.path(),
                                 {.gateway_address = "127.0.0.1:1", .client_id = std::nullopt});
    // A crash below must not leave a core file behind.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
  }
  testing::TempDir home;
  std::filesystem::path cfg;
  const std::string line = "[ibkr] connecting to 127.0.0.1:1";

  // A connect that fails writes `line`: not on the screen while the program runs, but once
  // `q` has ended it.
  void connect_then_quit(TmuxDriver& ui) {
    ASSERT_TRUE(e2e::press_connect(ui, "Connection failed:"));
    EXPECT_THAT(ui.last_screen(), Not(HasSubstr("[ibkr]")));
    ui.send("q");
    EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
    EXPECT_TRUE(ui.wait_for(line)) << ui.last_screen();
  }
};

TEST_F(HeldDiagnostics, StayOffTheScreenAndAppearAfterQuit) {
  TmuxDriver ui(home.path(), "-c " + shell_quote(cfg.string()), 160, 45, false);
  ASSERT_NO_FATAL_FAILURE(connect_then_quit(ui));
  EXPECT_THAT(ui.last_screen(), Not(HasSubstr("c:connect"))) << "the alternate screen was left";
}

TEST_F(HeldDiagnostics, AppearAfterACrashToo) {
  TmuxDriver ui(home.path(), "-c " + shell_quote(cfg.string()), 160, 45, false);
  ASSERT_TRUE(e2e::press_connect(ui, "Connection failed:"));
  pid_t pid = program_pid(ui);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  EXPECT_EQ(ui.wait_exit(), 128 + SIGSEGV) << ui.screen();
  EXPECT_TRUE(ui.wait_for(line)) << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), Not(HasSubstr("c:connect"))) << "the alternate screen was left";
}

TEST_F(HeldDiagnostics, StayOffTheScreenWhateverTheTemporaryDirectory) {
  const auto a_file = home.path() / "not-a-dir";
  std::ofstream(a_file) << "x";
  const auto missing = home.path() / "missing";
  for (const char* tmpdir : {missing.c_str(), a_file.c_str()}) {
    SCOPED_TRACE(tmpdir);
    // The pane's program inherits it from the tmux server this starts.
    testing::ScopedEnv env("TMPDIR", tmpdir);
    TmuxDriver ui(home.path(), "-c " + shell_quote(cfg.string()), 160, 45, false);
    ASSERT_NO_FATAL_FAILURE(connect_then_quit(ui));
    EXPECT_THAT(ui.last_screen(), Not(HasSubstr("diagnostic lines were lost")));
  }
}

// Under a file-size limit, on a real terminal: the start-up rewrite, the held
// standard error and the configuration pop-up's save all cross it. The program
// stays up, says what failed, and leaves the terminal and the files as they were.
TEST_F(HeldDiagnostics, AFileSizeLimitFailsTheWritesAndKillsNothing) {
  TestCredentials creds;
  const std::string text =
      "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
      "gateway_address = \"127.0.0.1:1\"\nusername = \"alice\"\n"
      "password = \"s3cret\"\n[tui]\nrefresh_ms = 50\n";
  std::ofstream(cfg, std::ios::trunc) << text;
  TmuxDriver ui(home.path(), "-c " + shell_quote(cfg.string()), 200, 45, false,
                "prlimit --fsize=0:0 ");
  ASSERT_TRUE(ui.started());
  // The failed rewrite, in the status line of the screen that covers the terminal.
  ASSERT_TRUE(ui.wait_for("Could not remove the credentials from")) << ui.last_screen();
  EXPECT_EQ(creds.stored("username"), "alice");
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connection failed:")) << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), Not(HasSubstr("[ibkr]")));
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  // The lines that could not be held are counted once the terminal is back.
  EXPECT_TRUE(ui.wait_for("diagnostic lines were lost")) << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), Not(HasSubstr("press c to connect")))
      << "the alternate screen was left";
  EXPECT_THAT(ui.last_screen(), HasSubstr("File too large"));
  EXPECT_EQ(testing::read_file(cfg), text);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("config.toml", "exit-status"));
}

}  // namespace
}  // namespace quillterm
