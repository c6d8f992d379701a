// A lost DXtrade stream and the reconnect, through the connect key and the real connect with
// the platform's own waits (about twenty seconds): the reconnect makes the account that was
// current at the loss current again, though the platform's new session starts on another.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "config/keystore.hpp"
#include "connect.hpp"
#include "core/tests/dxtrade/dx_connect_support.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "popups.hpp"
#include "support/app_end.hpp"
#include "support/turn_until.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;
using namespace dxtrade::stream_support;
using dxtrade::connect_support::serve_login_and_switch;
using term::Key;
using term::KeyCode;
using term::KeyEvent;
using testing::FakeWsStep;

KeyEvent ch(char32_t c) {
  return {KeyCode::Char(c), term::Modifiers::None};
}
KeyEvent key(Key k) {
  return {KeyCode(k), term::Modifiers::None};
}

using quillterm::testing::turn_until;

TEST(DxtradeReconnectSlow, ReturnsToTheAccountCurrentAtTheLoss) {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  quillterm::testing::StderrCapture diagnostics;
  quillterm::testing::TestCredentials creds;
  ASSERT_TRUE(config::save_credentials("alice", "s3cret"));

  testing::FakeDxTradeHttp platform;
  serve_login_and_switch(platform);
  const std::vector<std::string> both = {account_json("A1", "true"), account_json("A2", "true")};
  // A snapshot read waits for the next frame past its deadline: a quote every half second
  // keeps each snapshot near its 3 s.
  auto snapshot = [&](std::string_view current) {
    auto steps = texts({accounts_frame(current, "true", both)});
    for (int i = 0; i < 12; ++i) {
      steps.push_back(FakeWsStep::wait(500ms));
      steps.push_back(FakeWsStep::text(quote_frame("AAPL", 10 + i)));
    }
    return testing::FakeWsScript{.steps = steps};
  };
  // The first session starts on A1; so does the session of the reconnect, whose connect
  // switches and opens the stream a third time, which then names A2.
  platform.ws().script(snapshot("A1"));
  platform.ws().script(snapshot("A1"));
  platform.ws().script(snapshot("A2"));

  App app;
  quillterm::testing::AppEnd end_app{app};
  app.config.broker.broker_type = BrokerType::dxtrade;
  app.config.broker.base_url = platform.base_url();
  auto current = [&] { return app.conn.state.current_account_id().value_or(""); };
  normal_key(app, ch(U'c'));
  ASSERT_TRUE(turn_until(
      app, [&] { return !app.connecting; }, 30s));
  ASSERT_TRUE(app.conn.handle) << app.status;
  EXPECT_EQ(app.status, "Connected to dxtrade — account A1");

  normal_key(app, ch(U'a'));
  handle_popup_key(app, key(Key::Down));
  handle_popup_key(app, key(Key::Enter));
  ASSERT_EQ(app.status, "Switching to A2");
  platform.ws().push(0, FakeWsStep::text(accounts_frame("A2", "true", both)));
  ASSERT_TRUE(turn_until(
      app, [&] { return current() == "A2"; }, 5s));

  platform.ws().push(0, FakeWsStep::close(4001, "session expired"));
  ASSERT_TRUE(turn_until(
      app, [&] { return !app.conn.handle; }, 5s));
  platform.clear_requests();
  normal_key(app, ch(U'c'));
  ASSERT_TRUE(turn_until(
      app, [&] { return !app.connecting; }, 40s));
  ASSERT_TRUE(app.conn.handle) << app.status;
  EXPECT_EQ(app.status, "Connected to dxtrade — account A2");
  EXPECT_EQ(current(), "A2");
  auto switches = platform.requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].target, "/api/accounts/switch?accountId=A2");
  do_disconnect(app);
}

}  // namespace
}  // namespace quillterm
