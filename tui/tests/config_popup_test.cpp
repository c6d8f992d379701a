// The configuration pop-up's editor and saving, against the real kernel key
// store (under the tests' own service) and a configuration file under a
// temporary HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "config/config.hpp"
#include "popups.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"
#include "tui/tests/support/recording_broker.hpp"

namespace quillterm {
namespace {

using quillterm::testing::ScopedEnv;
using quillterm::testing::TempDir;
using term::Key;
using term::KeyCode;
using term::KeyEvent;

// Members are built in declaration order, so HOME already points at the temporary directory when
// App is constructed. They are destroyed in reverse, so the app goes first, then HOME is restored,
// then the directory is removed.
class ConfigPopupTest : public ::testing::Test {
 protected:
  // Each test starts with the popup open, so Enter reaches the popup's save path rather than
  // normal-mode handling.
  void SetUp() override { app.mode = Mode::Config; }

  void press_enter() { handle_config_key(app, KeyEvent{KeyCode(Key::Enter)}); }

  std::filesystem::path config_file() const {
    return home.path() / ".config" / "quillterm" / "config.toml";
  }

  // A file that fails to parse records a non-fatal failure with the parser's message. It then
  // returns a default Config, so the remaining checks still run and report their own differences.
  Config saved_config() const {
    auto cfg = Config::from_toml(quillterm::testing::read_file(config_file()));
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().to_string());
    return cfg ? *cfg : Config{};
  }

  quillterm::testing::TestCredentials credentials;
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().c_str()};
  App app;
};

// from_config turns numbers into text: client_id -5 becomes "-5". The credential fields come from
// the key store, not from the Config.
TEST_F(ConfigPopupTest, EditorFromConfigWithAndWithoutStoredCredentials) {
  Config cfg;
  cfg.broker.broker_type = BrokerType::ibkr;
  cfg.broker.base_url = "https://demo.example";
  cfg.broker.gateway_address = "127.0.0.1:4002";
  cfg.broker.client_id = -5;
  cfg.account.id = "U123";
  cfg.account.allow_live = true;
  cfg.tui.debug_log = "~/debug.log";

  ConfigEditor e = ConfigEditor::from_config(cfg);
  EXPECT_EQ(e, (ConfigEditor{.url = "https://demo.example",
                             .gateway = "127.0.0.1:4002",
                             .client_id = "-5",
                             .account_id = "U123",
                             .debug_log = "~/debug.log",
                             .is_ibkr = true,
                             .allow_live = true}));

  // With credentials stored, even a default Config yields an editor holding the stored username
  // and password.
  ASSERT_TRUE(config::save_credentials("alice", "s3cret"));
  e = ConfigEditor::from_config(Config{});
  EXPECT_EQ(e, (ConfigEditor{.username = "alice", .password = "s3cret"}));

  // App::make copies refresh_ms and builds the editor from the same config and key store, starting
  // in Normal mode.
  App made = App::make([] {
    Config c;
    c.tui.refresh_ms = 250;
    c.broker.base_url = "https://x";
    return c;
  }());
  EXPECT_EQ(made.refresh_ms, 250u);
  EXPECT_EQ(made.config_editor.username, "alice");
  EXPECT_EQ(made.config_editor.url, "https://x");
  EXPECT_EQ(made.mode, Mode::Normal);
}

// Whitespace-only text counts as empty. The required field depends on the broker type: IBKR needs
// the gateway, anything else needs the URL.
TEST_F(ConfigPopupTest, RequiredFields) {
  struct Case {
    bool is_ibkr;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{true, "Gateway address is required"}, {false, "URL is required"}}) {
    // Both fields are blank, so only the broker type decides which error appears.
    app.config_editor = ConfigEditor{.url = "  ", .gateway = " \t", .is_ibkr = c.is_ibkr};
    const Config before = app.config;
    press_enter();
    EXPECT_EQ(app.config_editor.error, c.error);
    EXPECT_EQ(app.mode, Mode::Config);
    EXPECT_EQ(app.config, before);
  }
  // A refused save never creates the configuration file.
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

// Text that is not a valid 32-bit integer does not block the save. The client id is simply stored
// as absent.
TEST_F(ConfigPopupTest, IbkrSaveReadsTheClientIdAsA32BitInteger) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> id;
  };
  // 2147483647 is the largest int32 and is kept, while 2147483648 is one past it and becomes
  // absent. The minimum is spelled -2147483647 - 1 because the literal 2147483648 does not fit in
  // int.
  const std::vector<Case> cases = {
      {"7", 7},
      {" 42 ", 42},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", std::nullopt},
      {"+12", 12},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A successful save switches to Normal mode, so each case reopens the popup.
    app.mode = Mode::Config;
    // The old base URL lets the test show that an IBKR save writes an empty base_url.
    app.config.broker.base_url = "https://old.example";
    app.config_editor =
        ConfigEditor{.gateway = " 127.0.0.1:4002 ", .client_id = c.text, .is_ibkr = true};
    // The gateway's surrounding spaces are trimmed before saving.
    press_enter();
    EXPECT_EQ(app.config_editor.error, "");
    EXPECT_EQ(app.mode, Mode::Normal);
    EXPECT_EQ(app.status, "Config saved");
    EXPECT_EQ(app.config.broker.client_id, c.id);
    Config file = saved_config();
    EXPECT_EQ(file.broker.broker_type, BrokerType::ibkr);
    EXPECT_EQ(file.broker.gateway_address, "127.0.0.1:4002");
    EXPECT_EQ(file.broker.client_id, c.id);
    EXPECT_EQ(file.broker.base_url, "");
  }
  // The key store was not touched.
  EXPECT_FALSE(config::load_credentials().has_value());
}

// Switching from IBKR to the default broker drops the gateway and client id. The expected Config
// is a default one plus only the typed fields and the hotkeys.
TEST_F(ConfigPopupTest, DxtradeSaveStoresTheCredentialsAndWritesTheDefaultFile) {
  // A broker handle is present here, and the status asks for a reconnect, unlike the plain "Config
  // saved" of the IBKR test.
  app.conn.handle = std::make_shared<quillterm::testing::RecordingBroker>();
  app.config.broker.broker_type = BrokerType::ibkr;
  app.config.broker.gateway_address = "127.0.0.1:4002";
  app.config.broker.client_id = 3;
  app.config.hotkeys = config::default_hotkeys();
  app.config_editor = ConfigEditor{.url = " https://demo.example ",
                                   .username = " alice",  // kept exactly as typed
                                   .password = "pa ss",
                                   .account_id = " ACC1 ",
                                   .allow_live = true};
  press_enter();
  EXPECT_EQ(app.config_editor.error, "");
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(app.status, "Config saved — reconnect to apply");

  auto creds = config::load_credentials();
  ASSERT_TRUE(creds.has_value());
  // URL and account id are trimmed, but username and password reach the key store exactly as
  // typed.
  EXPECT_EQ(*creds, std::make_pair(std::string(" alice"), std::string("pa ss")));

  Config expect;
  expect.broker.base_url = "https://demo.example";
  expect.account.id = "ACC1";
  expect.account.allow_live = true;
  expect.hotkeys = config::default_hotkeys();
  EXPECT_EQ(app.config, expect);
  EXPECT_EQ(saved_config(), expect);
  const std::string text = quillterm::testing::read_file(config_file());
  // The credentials must appear only in the key store, never in the written file.
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa ss"), std::string::npos) << text;
}

// A URL without its scheme would send the login as plain http: refused before the key store or
// the file is touched. http:// stays allowed, for a platform on this machine.
TEST_F(ConfigPopupTest, DxtradeSaveRefusesAUrlWithoutHttpsOrHttp) {
  // The error quotes the URL after trimming, so the leading and trailing spaces of the first case
  // are gone.
  const struct {
    std::string typed;
    std::string error;
  } refused[] = {
      {" 127.0.0.1:45030/trade ",
       "base_url must begin with https:// or http:// — got \"127.0.0.1:45030/trade\""},
      {"ftp://dx.example",
       "base_url must begin with https:// or http:// — got \"ftp://dx.example\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.typed);
    app.config_editor = ConfigEditor{.url = c.typed, .username = "alice", .password = "s3cret"};
    const Config before = app.config;
    press_enter();
    EXPECT_EQ(app.config_editor.error, c.error);
    EXPECT_EQ(app.mode, Mode::Config);
    EXPECT_EQ(app.config, before);
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    // URL checking happens before the credentials are saved, so a refused URL leaves the key store
    // empty.
    EXPECT_FALSE(config::load_credentials().has_value()) << "nothing reached the key store";
  }

  app.config_editor = ConfigEditor{
      .url = "http://127.0.0.1:45030/trade", .username = "alice", .password = "s3cret"};
  press_enter();
  EXPECT_EQ(app.config_editor.error, "");
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(saved_config().broker.base_url, "http://127.0.0.1:45030/trade");
}

// An empty password passes the popup's own checks but is rejected by the key store. That error is
// wrapped twice before it reaches the error line.
TEST_F(ConfigPopupTest, EmptyPasswordFailsAtTheKeyStore) {
  app.config_editor = ConfigEditor{.url = "https://demo.example", .username = "alice"};
  const Config before = app.config;
  press_enter();
  EXPECT_TRUE(
      app.config_editor.error.starts_with("Keyring error: config error: Failed to save "
                                          "password to keyring: "))
      << app.config_editor.error;
  EXPECT_EQ(app.mode, Mode::Config);
  // A key store failure stops the save before the in-memory config or the file changes.
  EXPECT_EQ(app.config, before);
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  // Tab moves on and clears the error line.
  handle_config_key(app, KeyEvent{KeyCode(Key::Tab)});
  // This shows the error line is cleared by moving between fields, not only by a successful save.
  EXPECT_EQ(app.config_editor.error, "");
}

// The path is trimmed and saved with its "~" intact. The file is created under HOME, which is the
// temporary directory.
TEST_F(ConfigPopupTest, DebugLogPathOpensTheLogAndEmptyTurnsTheSettingOff) {
  app.config_editor =
      ConfigEditor{.gateway = "h:1", .debug_log = " ~/logs/debug.log ", .is_ibkr = true};
  press_enter();
  EXPECT_EQ(app.config.tui.debug_log, "~/logs/debug.log");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "logs" / "debug.log"));
  EXPECT_EQ(saved_config().tui.debug_log, "~/logs/debug.log");

  // The first save returned to Normal mode, so the popup is reopened before the second save.
  app.mode = Mode::Config;
  app.config_editor.debug_log = "";
  press_enter();
  // An empty path is stored as no setting at all, not as an empty string.
  EXPECT_EQ(app.config.tui.debug_log, std::nullopt);
  EXPECT_EQ(saved_config().tui.debug_log, std::nullopt);
}

// Unlike the key store failure, a file write failure happens after the in-memory config is
// updated. The new values stay in memory, and no status is set.
TEST_F(ConfigPopupTest, SaveFailureKeepsThePopupOpenWithTheNewValuesInMemory) {
  // A HOME that is a file: the configuration directory cannot be made.
  const auto not_a_dir = home.path() / "file";
  // A regular file at this path makes every directory below it impossible to create.
  std::ofstream(not_a_dir) << "x";
  // This overrides the fixture's HOME only for this test, and the fixture's value is restored at
  // the end.
  ScopedEnv bad_home("HOME", not_a_dir.c_str());
  app.config_editor = ConfigEditor{.gateway = "h:1", .client_id = "9", .is_ibkr = true};
  press_enter();
  EXPECT_TRUE(app.config_editor.error.starts_with("Save error: ")) << app.config_editor.error;
  EXPECT_EQ(app.mode, Mode::Config);
  EXPECT_EQ(app.config.broker.broker_type, BrokerType::ibkr);
  EXPECT_EQ(app.config.broker.client_id, 9);
  EXPECT_EQ(app.status, "");
}

}  // namespace
}  // namespace quillterm
