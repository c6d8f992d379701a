// The whole program, connected to a fake IB Gateway and streaming, then quit: it must end
// promptly with status 0 and without a word from a sanitizer. The sanitizer builds run this
// test with their own program, so a thread that outlived the quit and ran into the teardown of
// the libraries, or raced with it, shows here as a report on standard error.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;

TEST(EndToEndCleanExit, QuitWhileStreamingEndsWithoutAReport) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw, {"7", "8"});
  e2e::IbkrProgram run({.gateway_address = gw.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui, "Connected to ibkr", std::chrono::seconds(30)));
  ASSERT_TRUE(ui.wait_for("TSLA", std::chrono::seconds(30))) << ui.last_screen();

  // The stream runs: order updates and P&L while the program is up.
  auto session = gw.wait_session();
  ASSERT_TRUE(session);
  auto pnl = gw.wait_for(92, 0, std::chrono::seconds(30));
  ASSERT_TRUE(pnl);
  for (int i = 0; i < 20; ++i) {
    session->send(wm::open_order(e2e::tsla_order(std::to_string(100 + i))));
    session->send(wm::pnl(std::stoi(pnl->at(1)), "1", "2", "3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ui.wait_for("Orders (22)", std::chrono::seconds(30))) << ui.last_screen();

  ui.send("q");
  // The quit's own wait is two seconds; a sanitized program takes longer for the rest.
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(60)), 0);
  const std::string err = testing::read_file(run.home.path() / "stderr.log");
  for (const char* report : {"Sanitizer", "runtime error", "WARNING:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  // The connect's orders and the streamed ones reached the order log before the end, each
  // counted once however often it was logged.
  EXPECT_EQ(e2e::query_number(e2e::order_log_path(run.home.path()),
                              "SELECT count(DISTINCT order_id) FROM orders"),
            22);
}

}  // namespace
}  // namespace quillterm
