// IbkrHandle's operations against the fake gateway, down to the fields they put on the wire.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/handle.hpp"
#include "ibkr_fixture.hpp"
#include "tests/fakes/stall_proxy.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::Error;

namespace {

// Fields of a placeOrder frame.
enum : std::size_t {
  // Positions in the field vector that the fake gateway records for a placeOrder frame (message 3
  // in wait_for below). If the encoder's field layout changes, these must change with it, or every
  // wire check below reads the wrong field.
  kOrderId = 1,
  kSymbol = 3,
  kSecType = 4,
  kExchange = 9,
  kCurrency = 11,
  kAction = 16,
  kQuantity = 17,
  kOrderType = 18,
  kLimit = 19,
  kAux = 20,
  kTif = 21,
  kAccount = 23,
};

// Each test gets a fresh fake gateway with the snapshot served on it, a connected client, and a
// handle on account "DU1234567". The handle shares a shutdown flag that its disconnect sets to
// true.
class IbkrHandleTest : public ::testing::Test {
 protected:
  // The snapshot is served before the client connects, so its replies are registered from the
  // first request on. A client that fails to connect stops the test here, before the handle is
  // built.
  void SetUp() override {
    snap.serve(gw);
    auto client = connect_client(gw, options());
    ASSERT_TRUE(client);
    handle = std::make_shared<ibkr::IbkrHandle>(flag, std::move(client), "DU1234567");
  }
  // This is virtual so a subclass can change the client's options, such as the cancel time-out,
  // before SetUp makes the connection.
  virtual tws::Options options() { return fast_options(); }

  // Returns the message of a Config error. Any other kind records a failure and falls back to its
  // full text, so the caller's comparison still prints something readable.
  std::string config_error(const quillterm::Error& e) {
    EXPECT_TRUE(e.is<Error::Config>()) << e.to_string();
    return e.is<Error::Config>() ? std::get<Error::Config>(e.value).message : e.to_string();
  }
  // A success yields "(succeeded)", which matches no expected message, so an unexpectedly
  // successful call fails the comparison with a clear value.
  template <class T>
  std::string config_error(const quillterm::Result<T>& r) {
    if (r) return "(succeeded)";
    return config_error(r.error());
  }

  fake::FakeTwsGateway gw;
  Snapshot snap;
  // This is shared with the handle, which sets it on disconnect (checked in
  // DisconnectReleasesTheClientOnce).
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ibkr::IbkrHandle> handle;
};

}  // namespace

// Places one order per case and checks the frame fields that reach the gateway, including that the
// account follows switch_account.
TEST_F(IbkrHandleTest, PlaceOrderSendsAStockOrderForTheCurrentAccount) {
  struct Case {
    std::string side, type;
    double quantity;
    std::optional<double> limit;
    std::string tif;
    // expected on the wire
    std::string action, tws_type, limit_field, tws_tif, account;
  };
  // Only an exact "BUY" goes out as BUY; "buy" and "SSHORT" both become SELL. DAY, GTC and IOC
  // pass through, while "gtc" and GTD go out as DAY. A MARKET order sends an empty limit field
  // even when given 99.0, and 10.0 goes out as "10".
  const std::vector<Case> cases = {
      {"BUY", "LIMIT", 100, 150.25, "DAY", "BUY", "LMT", "150.25", "DAY", "DU1234567"},
      {"SELL", "MARKET", 5, 99.0, "GTC", "SELL", "MKT", "", "GTC", "DU1234567"},
      {"buy", "LIMIT", 1.5, 10.0, "gtc", "SELL", "LMT", "10", "DAY", "DU1234567"},
      {"SSHORT", "MARKET", 2, std::nullopt, "IOC", "SELL", "MKT", "", "IOC", "DU1234567"},
      {"BUY", "MARKET", 3, std::nullopt, "GTD", "BUY", "MKT", "", "DAY", "SWITCHED"},
  };
  // Ids are expected to start at 1001 and rise by one per submitted order. The returned text and
  // the frame's order-id field must agree.
  int next_id = 1001;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Only the last case switches, so the earlier cases still carry the account given to the
    // constructor.
    if (c.account == "SWITCHED") {
      ASSERT_TRUE(handle->switch_account("SWITCHED"));
    }
    auto r = handle->place_order("AAPL", c.side, c.quantity, c.type, c.limit, 140.0, c.tif, "OPEN",
                                 "265598");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, fmt::format("Order {} submitted", next_id));
    // Each iteration sends exactly one placeOrder, so the i-th frame of message 3 belongs to case
    // i.
    auto f = gw.wait_for(3, i);
    ASSERT_TRUE(f) << i;
    EXPECT_EQ((*f)[kOrderId], std::to_string(next_id)) << i;
    EXPECT_EQ((*f)[kSymbol], "AAPL");
    EXPECT_EQ((*f)[kSecType], "STK");
    EXPECT_EQ((*f)[kExchange], "SMART");
    EXPECT_EQ((*f)[kCurrency], "USD");
    EXPECT_EQ((*f)[kAction], c.action) << i;
    // The quantity goes through fmt's shortest formatting, so 1.5 must go out as "1.5" and 100 as
    // "100".
    EXPECT_EQ((*f)[kQuantity], fmt::format("{}", c.quantity)) << i;
    EXPECT_EQ((*f)[kOrderType], c.tws_type) << i;
    EXPECT_EQ((*f)[kLimit], c.limit_field) << i;
    // Every call passes 140.0 as the stop price, yet the aux field stays empty.
    EXPECT_EQ((*f)[kAux], "") << "the stop price is not sent";
    EXPECT_EQ((*f)[kTif], c.tws_tif) << i;
    EXPECT_EQ((*f)[kAccount], c.account) << i;
    ++next_id;
  }
}

// Validation order matters: the order's own faults are reported before the connection is checked,
// both while connected and after disconnect.
TEST_F(IbkrHandleTest, PlaceOrderFailures) {
  // The order's own faults come first, before the connection is looked at.
  auto check_order_faults = [&](const char* when) {
    // A LIMIT order with no limit price is refused.
    EXPECT_EQ(config_error(handle->place_order("AAPL", "BUY", 1, "LIMIT", std::nullopt,
                                               std::nullopt, "DAY", std::nullopt, std::nullopt)),
              "Limit price required for LIMIT orders")
        << when;
    // The type is matched with its exact case: lowercase "market" is refused like an unknown type.
    // The text is echoed verbatim, so the empty type gives "Unsupported order type: " with nothing
    // after it.
    for (const char* type : {"STOP", "market", "STOP_LIMIT", ""}) {
      EXPECT_EQ(config_error(handle->place_order("AAPL", "BUY", 1, type, 10.0, std::nullopt, "DAY",
                                                 std::nullopt, std::nullopt)),
                fmt::format("Unsupported order type: {}", type))
          << when;
    }
  };
  check_order_faults("connected");

  // What the client cannot encode is refused by it.
  EXPECT_EQ(config_error(handle->place_order(
                "AAPL", "BUY", std::numeric_limits<double>::quiet_NaN(), "MARKET", std::nullopt,
                std::nullopt, "DAY", std::nullopt, std::nullopt)),
            "Failed to place order: cannot send placeOrder: the order quantity is not a finite "
            "number");

  // Closing the gateway's side makes the next send fail. The client notices the close
  // asynchronously, so the test waits for is_connected to turn false before sending.
  gw.wait_session()->close();
  ASSERT_TRUE(eventually([&] { return !(*handle->client())->is_connected(); }));
  // When the link is closed, the client's send error is wrapped in the handle's "Failed to place
  // order:" prefix.
  EXPECT_EQ(config_error(handle->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt,
                                             "DAY", std::nullopt, std::nullopt)),
            "Failed to place order: cannot send placeOrder: connection closed by TWS");
  // The failed attempts above leave the client's next id at 1002, even though no placeOrder frame
  // reached the gateway.
  EXPECT_EQ((*handle->client())->next_order_id(), 1002) << "the id is used up all the same";
  EXPECT_TRUE(gw.received(3).empty());

  // The capture swallows the disconnect's log lines; their exact text is checked in
  // DisconnectReleasesTheClientOnce.
  StderrCapture tap;
  handle->disconnect();
  tap.restore();
  // After disconnect, order faults still come first; only a valid order reaches the "IBKR client
  // disconnected" check.
  check_order_faults("disconnected");
  EXPECT_EQ(config_error(handle->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, std::nullopt,
                                             "DAY", std::nullopt, std::nullopt)),
            "IBKR client disconnected");
}

// Every cancel (message 4) is answered with a Cancelled status for the id in field 1, so each
// well-formed id completes.
TEST_F(IbkrHandleTest, CancelOrderParsesTheIdStrictly) {
  gw.on(4, [](fake::FakeTwsSession& s, const Fields& f) {
    wm::OrderStatusSpec st;
    st.orderId = f[1];
    st.status = "Cancelled";
    s.send(wm::order_status(st));
  });
  // An optional sign, leading zeros and the full 32-bit int range are accepted. The minimum is
  // written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  const std::vector<std::pair<std::string, int>> good = {{"12", 12},
                                                         {"+12", 12},
                                                         {"-5", -5},
                                                         {"007", 7},
                                                         {"2147483647", 2147483647},
                                                         {"-2147483648", -2147483647 - 1}};
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto r = handle->cancel_order("ignored", good[i].first);
    ASSERT_TRUE(r) << good[i].first << ": " << r.error().to_string();
    EXPECT_EQ(*r, fmt::format("Order {} cancelled", good[i].second));
    // The frame carries the normalised decimal: "007" goes out as "7" and "+12" as "12".
    auto f = gw.wait_for(4, i);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[1], std::to_string(good[i].second));
  }
  // These are refused with the raw text echoed back: whitespace on either side, a bare or doubled
  // sign, a fraction, hex, values one past the int range, and full-width digits.
  for (const std::string bad : {"abc", " 12", "12 ", "", "+", "-", "+-1", "++1", "1.0", "0x10",
                                "2147483648", "-2147483649", "99999999999999999999", "１２"}) {
    EXPECT_EQ(config_error(handle->cancel_order("DU1234567", bad)), "Invalid order ID: " + bad);
  }
  // The cancel frame count equals the good count, so no rejected id produced a frame.
  EXPECT_EQ(gw.received(4).size(), good.size()) << "nothing sent for a bad id";
}

// A 300 ms cancel time-out makes the no-answer case end quickly, and gives the "within 0.3 s" in
// its expected text.
class IbkrCancelTest : public IbkrHandleTest {
 protected:
  tws::Options options() override {
    auto o = fast_options();
    o.cancel_timeout = 300ms;
    return o;
  }
};

// Sorts cancel results into three kinds. Done is a success. Refused is a Config error with
// unanswered false. NoAnswer is a Config error with unanswered true, used when TWS may have
// received the cancel.
TEST_F(IbkrCancelTest, CancelOrderOutcomes) {
  enum class Kind { Done, Refused, NoAnswer };
  struct Case {
    const char* name;
    std::function<void(fake::FakeTwsSession&, const std::string& id)> reply;
    Kind kind;
    std::string text;
  };
  // Builds an orderStatus message for the given id and status text.
  auto status = [](const std::string& id, const char* text) {
    wm::OrderStatusSpec s;
    s.orderId = id;
    s.status = text;
    return wm::order_status(s);
  };
  const std::vector<Case> cases = {
      {"other statuses first",
       [&](auto& s, const std::string& id) {
         s.send(status(id, "PendingCancel"));
         // An error carrying the order's id with code 399 is only a warning: the wait goes on
         // until ApiCancelled arrives and counts as done.
         s.send(wm::error(std::stoi(id), 399, "Order Message: a warning"));
         s.send(status(id, "ApiCancelled"));
       },
       Kind::Done, "Order 12 cancelled"},
      {"cannot be cancelled",
       [](auto& s, const std::string& id) {
         // Error 10148 on the order's id ends the wait as a definite refusal, with the TWS code
         // and text carried into the message.
         s.send(wm::error(std::stoi(id), 10148,
                          "OrderId 12 that needs to be cancelled cannot be cancelled, state: "
                          "Filled."));
       },
       Kind::Refused,
       "Order 12 not cancelled: TWS error 10148: OrderId 12 that needs to be cancelled cannot be "
       "cancelled, state: Filled."},
      // Whether TWS got the cancel is not known in these two: never told as done.
      {"connection closed while waiting", [](auto& s, const std::string&) { s.close(); },
       Kind::NoAnswer, "Cancel of order 12 got no answer from TWS: connection closed by TWS"},
      {"no answer", [](auto&, const std::string&) {}, Kind::NoAnswer,
       "Cancel of order 12 got no answer from TWS: order 12 not reported cancelled within 0.3 s"},
  };
  for (const Case& c : cases) {
    // Each case gets its own gateway and client, so one case's handler and closed session cannot
    // affect the next.
    fake::FakeTwsGateway gw2;
    gw2.on(4, [&](fake::FakeTwsSession& s, const Fields& f) { c.reply(s, f[1]); });
    auto client = connect_client(gw2, options());
    ASSERT_TRUE(client);
    ibkr::IbkrHandle h(flag, client, "DU1234567");
    auto r = h.cancel_order("DU1234567", "12");
    if (c.kind == Kind::Done) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.text) << c.name;
    } else {
      EXPECT_EQ(config_error(r), c.text) << c.name;
      // For a refusal, unanswered must be false; for no answer, it must be true.
      EXPECT_EQ(!r && r.error().unanswered, c.kind == Kind::NoAnswer) << c.name;
    }
  }

  // A cancel that cannot be sent did not reach TWS: a plain failure.
  gw.wait_session()->close();
  // This uses the fixture's gateway. Once its session is closed, the cancel cannot even be sent.
  ASSERT_TRUE(eventually([&] { return !(*handle->client())->is_connected(); }));
  auto unsent = handle->cancel_order("DU1234567", "12");
  EXPECT_EQ(config_error(unsent),
            "Failed to cancel order: cannot send cancelOrder: connection closed by TWS");
  // A cancel that never left is a plain failure, not an unanswered one.
  EXPECT_FALSE(!unsent && unsent.error().unanswered);
}

// A dropped link: the cancel leaves, but neither its answer nor anything else comes back. The
// wait ends at its own limit or at the loss, whichever is first, and never says "cancelled".
TEST(IbkrCancelStalled, ACancelThroughAStalledLinkEndsUnansweredByItsLimitOrTheLoss) {
  // Each case stalls the proxy after connecting, then cancels. The first case ends by the 300 ms
  // cancel limit. The second ends once the keep-alive gives up: 200 ms of quiet, then 200 ms
  // unanswered. Bound for case 2: min(10 s, 2 × 200 ms) + 1 s = 1.4 s. Bound for case 1: min(300
  // ms, 20 s) + 1 s = 1.3 s.
  struct Case {
    const char* name;
    std::chrono::milliseconds cancel_timeout;
    std::chrono::milliseconds keepalive;  // quiet spell, and the wait for its answer
    std::string text;
  };
  const std::vector<Case> cases = {
      {"its own limit first", 300ms, 10s,
       "Cancel of order 12 got no answer from TWS: order 12 not reported cancelled within 0.3 s"},
      {"the loss first", 10s, 200ms,
       "Cancel of order 12 got no answer from TWS: TWS stopped answering"},
  };
  // One flag serves both cases; each case builds its own gateway, proxy, client and handle.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    quillterm::testing::StallProxy proxy(gw.port());
    auto options = fast_options();
    options.cancel_timeout = c.cancel_timeout;
    options.keepalive_quiet = c.keepalive;
    options.keepalive_answer = c.keepalive;
    // The client connects to the proxy's address, not the gateway's, so the stall sits on its only
    // link.
    auto client = tws::Client::connect(proxy.address(), 42, options);
    ASSERT_TRUE(client) << client.error().message;
    quillterm::ibkr::IbkrHandle handle(flag, *client, "DU1234567");
    proxy.stall();
    auto t0 = Clock::now();
    auto r = handle.cancel_order("DU1234567", "12");
    const auto waited = Clock::now() - t0;
    ASSERT_FALSE(r) << c.name << ": " << *r;
    EXPECT_TRUE(r.error().unanswered) << c.name;
    EXPECT_EQ(r.error().to_string(), Error::config(c.text).to_string()) << c.name;
    // The wait must end near the earlier of the two limits, with one second of slack for
    // scheduling.
    EXPECT_LT(waited, std::min<std::chrono::milliseconds>(c.cancel_timeout, 2 * c.keepalive) + 1s)
        << c.name;
    proxy.resume();
  }
}

// While the keep-alive's reqCurrentTime waits for its answer, the handle says how long the link
// has been quiet, in whole seconds; once any bytes come, and after a disconnect, nothing.
TEST(IbkrQuietLink, QuietSecondsCountFromTheLastBytesWhileTheProbeIsUnanswered) {
  // reqCurrentTime (message 49) is swallowed, so the keep-alive probe stays unanswered. A 200 ms
  // quiet spell triggers the probe, and the 10 s answer window keeps the link from being declared
  // lost during the test.
  fake::FakeTwsGateway gw;
  gw.on(49, [](fake::FakeTwsSession&, const Fields&) {});  // answered by the test
  auto options = fast_options();
  options.keepalive_quiet = 200ms;
  options.keepalive_answer = 10s;
  auto client = connect_client(gw, options);
  ASSERT_TRUE(client);
  auto session = gw.wait_session();
  quillterm::ibkr::IbkrHandle handle(std::make_shared<std::atomic<bool>>(false), client,
                                     "DU1234567");
  client.reset();
  // Before the first probe, no quiet time is reported.
  EXPECT_EQ(handle.quiet_seconds(), std::nullopt) << "no probe out yet";

  ASSERT_TRUE(gw.wait_for(49));
  // Right after the probe the quiet time is 0, because fewer than one whole second has passed.
  EXPECT_TRUE(eventually([&] { return handle.quiet_seconds() == 0; }));
  std::this_thread::sleep_for(1100ms);
  auto quiet = handle.quiet_seconds();
  ASSERT_TRUE(quiet);
  // The count runs from the last bytes received, which came before the probe, so after 1.1 s it is
  // at least 1. The upper bound of 2 allows for scheduling delay.
  EXPECT_GE(*quiet, 1);
  EXPECT_LE(*quiet, 2);

  // Any message is an answer, not only the time asked for.
  session->send(wm::error(-1, 2104, "Market data farm connection is OK:usfarm"));
  EXPECT_TRUE(eventually([&] { return handle.quiet_seconds() == std::nullopt; }));

  // After the reset, the next 200 ms quiet spell sends a second probe, index 1 of message 49.
  ASSERT_TRUE(gw.wait_for(49, 1)) << "the next quiet spell asks again";
  EXPECT_TRUE(eventually([&] { return handle.quiet_seconds().has_value(); }));
  StderrCapture tap;
  handle.disconnect();
  tap.restore();
  EXPECT_EQ(handle.quiet_seconds(), std::nullopt);
}

// close_position is refused with a pointer to close_symbol_position, and no frame is sent.
TEST_F(IbkrHandleTest, ClosePositionAlwaysFailsAndSendsNothing) {
  auto before = gw.received().size();
  EXPECT_EQ(config_error(handle->close_position("265598", "AAPL")),
            "Use close_symbol_position for AAPL instead");
  // The short sleep gives any stray frame time to arrive before the frame count is compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gw.received().size(), before);
}

// The handler picks its reply by the query in field 2: "fail" gets error 321, "drop" closes the
// session, and anything else gets two samples. The second sample has an unknown secType and an
// empty description.
TEST_F(IbkrHandleTest, SearchSymbol) {
  gw.on(81, [](fake::FakeTwsSession& s, const Fields& f) {
    int id = field_int(f, 1);
    if (f[2] == "fail") {
      s.send(wm::error(id, 321, "Error validating request"));
    } else if (f[2] == "drop") {
      s.close();
    } else {
      wm::SymbolSampleSpec aapl;
      wm::SymbolSampleSpec other;
      other.conId = "12087792";
      other.symbol = "EUR";
      other.secType = "IOPT";
      other.primaryExchange = "SBF";
      other.description = "";
      s.send(wm::symbol_samples(id, {aapl, other}));
    }
  });
  auto r = handle->search_symbol("apple");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(gw.wait_for(81)->at(2), "apple");
  quillterm::SymbolSuggest a;
  a.id = "265598";
  a.name = "AAPL";
  a.description = "APPLE INC";
  a.type = "Stock";
  a.exchange = "NASDAQ";
  quillterm::SymbolSuggest b;
  b.id = "12087792";
  b.name = "EUR";
  b.type = "Other(\"IOPT\")";
  b.exchange = "SBF";
  // The default sample maps to AAPL/Stock. The IOPT sample becomes Other("IOPT"), and b's
  // description is left at its default.
  EXPECT_EQ(*r, (std::vector<quillterm::SymbolSuggest>{a, b}));

  EXPECT_EQ(config_error(handle->search_symbol("fail")),
            "Symbol search failed: TWS error 321: Error validating request");
  // A connection that ends before any reply yields an empty match list, not an error. Later
  // searches then fail to send.
  auto dropped = handle->search_symbol("drop");
  ASSERT_TRUE(dropped) << "the connection ending before a reply is no match";
  EXPECT_TRUE(dropped->empty());
  EXPECT_EQ(config_error(handle->search_symbol("apple")),
            "Symbol search failed: cannot send reqMatchingSymbols: connection closed by TWS");
}

// The handler reads the request id from field 2 and the symbol from field 4. It sends two details
// records and then the end; only the first record is used, so neither the id "1" nor "SECOND"
// appears in the result.
TEST_F(IbkrHandleTest, InstrumentInfoFromTheFirstContractDetails) {
  gw.on(9, [](fake::FakeTwsSession& s, const Fields& f) {
    int id = field_int(f, 2);
    const std::string& symbol = f[4];
    if (symbol == "NONE") {
      s.send(wm::error(id, 200, "No security definition has been found for the request"));
      return;
    }
    if (symbol == "FAIL") {
      s.send(wm::error(id, 321, "Error validating request"));
      return;
    }
    wm::ContractDetailsSpec d;
    d.symbol = symbol;
    if (symbol == "BARE") {
      d.minTick = "0";
      d.multiplier = "";
      d.tradingHours = "";
      d.longName = "";
    } else if (symbol == "ODD") {
      d.multiplier = "x100";
    } else {
      d.multiplier = "100";
    }
    s.send(wm::contract_details(id, d));
    d.conId = "1";
    d.longName = "SECOND";
    s.send(wm::contract_details(id, d));
    s.send(wm::contract_details_end(id));
  });

  auto r = handle->get_instrument_info("AAPL");
  ASSERT_TRUE(r) << r.error().to_string();
  quillterm::Instrument want;
  want.id = "265598";
  want.symbol = "AAPL";
  want.description = "APPLE INC";
  want.type = "Stock";
  want.currency = "USD";
  want.tradingHours = "20250102:0400-20250102:2000; 20250103:0400-20250103:2000";
  want.priceIncrement = 0.01;
  want.multiplier = 100;
  // The fields not set in the handler come from the spec's defaults. A multiplier of "100" parses
  // to 100.
  EXPECT_EQ(*r, want);
  auto request = gw.wait_for(9);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)[4], "AAPL");
  EXPECT_EQ((*request)[5], "STK");
  EXPECT_EQ((*request)[10], "SMART");
  EXPECT_EQ((*request)[12], "USD");

  // minTick "0" gives no price increment. An empty multiplier and empty trading hours give none.
  // An empty longName still gives a present, empty description.
  auto bare = handle->get_instrument_info("BARE");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->priceIncrement, std::nullopt);
  EXPECT_EQ(bare->multiplier, std::nullopt);
  EXPECT_EQ(bare->tradingHours, std::nullopt);
  EXPECT_EQ(bare->description, std::optional<std::string>("")) << "present, also when empty";

  // A multiplier that is not wholly a number, such as "x100", is dropped, not partly parsed.
  auto odd = handle->get_instrument_info("ODD");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->multiplier, std::nullopt);

  // Error 200 maps to "No contract found". Any other TWS error is reported as a contract-details
  // failure.
  EXPECT_EQ(config_error(handle->get_instrument_info("NONE")), "No contract found for NONE");
  EXPECT_EQ(config_error(handle->get_instrument_info("FAIL")),
            "Contract details failed: TWS error 321: Error validating request");
}

// Positions are filtered to the current account, while open orders are returned for every account.
// Spec a keeps its defaults, which match the starting account.
TEST_F(IbkrHandleTest, RefreshFetchesForTheCurrentAccount) {
  wm::PositionSpec a;
  wm::PositionSpec b;
  b.account = "DU999";
  b.symbol = "MSFT";
  snap.positions = {a, b};
  wm::OpenOrderSpec o1;
  wm::OpenOrderSpec o2;
  o2.orderId = "8";
  o2.account = "DU999";
  snap.open_order_replies = {wm::open_order(o1), wm::open_order(o2)};

  auto mine = handle->get_positions();
  // Both the result and the value it holds must be set before the double dereference below.
  ASSERT_TRUE(mine && *mine);
  ASSERT_EQ((*mine)->size(), 1u);
  EXPECT_EQ((**mine)[0].symbol, "AAPL");
  ASSERT_TRUE(handle->switch_account("DU999"));
  EXPECT_EQ(handle->current_account(), "DU999");
  auto theirs = handle->get_positions();
  ASSERT_TRUE(theirs && *theirs);
  ASSERT_EQ((*theirs)->size(), 1u);
  EXPECT_EQ((**theirs)[0].symbol, "MSFT");

  auto orders = handle->get_orders();
  ASSERT_TRUE(orders && *orders);
  EXPECT_EQ((*orders)->size(), 2u) << "every account's";
}

// Two client() calls yield the same object. Both local references are dropped before disconnect. A
// second disconnect sets the flag again but finds no client to drop.
TEST_F(IbkrHandleTest, DisconnectReleasesTheClientOnce) {
  auto first = handle->client();
  auto second = handle->client();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  first->reset();
  second->reset();

  auto session = gw.wait_session();
  StderrCapture tap;
  handle->disconnect();
  handle->disconnect();
  tap.restore();
  EXPECT_EQ(tap.text(),
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client dropped, subscriptions will unblock\n"
            "[ibkr] disconnect: setting shutdown flag\n"
            "[ibkr] disconnect: client already gone\n");
  EXPECT_TRUE(flag->load());
  // The session ends once the handle's reference, the last one, is released.
  EXPECT_TRUE(eventually([&] { return session->ended(); })) << "the last reference closes it";

  EXPECT_EQ(config_error(handle->client().error()), "IBKR client disconnected");
  EXPECT_EQ(config_error(handle->cancel_order("a", "1")), "IBKR client disconnected");
  EXPECT_EQ(config_error(handle->search_symbol("a")), "IBKR client disconnected");
  EXPECT_EQ(config_error(handle->get_instrument_info("a")), "IBKR client disconnected");
  EXPECT_EQ(config_error(handle->get_positions()), "IBKR client disconnected");
  EXPECT_EQ(config_error(handle->get_orders()), "IBKR client disconnected");
  // The id is parsed before the connection is checked, so a bad id is reported even when
  // disconnected.
  EXPECT_EQ(config_error(handle->cancel_order("a", "x")), "Invalid order ID: x");

  // What needs no connection goes on as before.
  EXPECT_TRUE(handle->switch_account("U1"));
  EXPECT_EQ(handle->current_account(), "U1");
  EXPECT_EQ(handle->broker_name(), "ibkr");
  EXPECT_EQ(config_error(handle->close_position("1", "AAPL")),
            "Use close_symbol_position for AAPL instead");
  EXPECT_TRUE(handle->subscribe_quotes({"AAPL"}));
  EXPECT_TRUE(handle->subscribe_depth({"AAPL"}, {}));
  EXPECT_TRUE(handle->subscribe_timeandsale({"AAPL"}, {}));
  EXPECT_TRUE(handle->request_order_history(0, 1));
  auto sl = handle->request_short_locate("AAPL", 100);
  ASSERT_FALSE(sl);
  EXPECT_EQ(sl.error().to_string(), Error::http("Short locate not supported").to_string());
}

// A positions request (message 61) is left unanswered while another thread waits on it with its
// own client reference. Disconnect must end that wait at once, as an interrupted fetch.
TEST_F(IbkrHandleTest, DisconnectClosesTheConnectionAlsoWhileAnotherThreadHoldsTheClient) {
  gw.on(61, [](fake::FakeTwsSession&, const Fields&) {});  // never answered
  auto held = handle->client();
  ASSERT_TRUE(held);
  auto session = gw.wait_session();
  std::optional<tws::Result<tws::Fetched<tws::Position>>> fetched;
  // The client is copied into the capture, so the thread keeps its own reference to the client.
  std::thread poller([&, client = *held] { fetched = client->positions(); });
  ASSERT_TRUE(gw.wait_for(61));

  StderrCapture tap;
  auto at = Clock::now();
  handle->disconnect();
  poller.join();
  const auto waited = Clock::now() - at;
  tap.restore();
  EXPECT_LT(waited, 1s) << "the fetch ends with the close, not at its time-out";
  ASSERT_TRUE(fetched && *fetched);
  ASSERT_TRUE((*fetched)->interrupted);
  EXPECT_EQ((*fetched)->interrupted->message, "the connection was closed by this client");
  EXPECT_FALSE((*held)->is_connected());
  EXPECT_TRUE(eventually([&] { return session->ended(); })) << "while the reference is still held";
  EXPECT_EQ(config_error(handle->client().error()), "IBKR client disconnected");
  // No cancel frame (message 64) is sent for the pending request after the close.
  EXPECT_TRUE(gw.received(64).empty()) << "nothing is sent once closed, not even the cancel";
}
