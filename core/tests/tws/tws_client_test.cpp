// The client over real sockets on 127.0.0.1 against the fake gateway.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/tws/client.hpp"
#include "ibkr/tws/wire.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/fakes/stall_proxy.hpp"
#include "tws_test_data.hpp"

namespace tws = quillterm::ibkr::tws;
namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fields = fake::TwsFields;

namespace {

// Gives every test the same 3 second connect, request and cancel timeouts, so a reply that never
// comes fails the test within seconds; tests that check a timeout shorten one of these on a copy.
tws::Options fast_options() {
  tws::Options o;
  o.connect_timeout = 3s;
  o.request_timeout = 3s;
  o.cancel_timeout = 3s;
  return o;
}

// Connects with the given id and options. A failure is recorded with EXPECT, so the test goes on,
// and nullptr is returned; callers that need the client ASSERT on it before using it.
std::shared_ptr<tws::Client> connect_to(fake::FakeTwsGateway& gw, int client_id = 7,
                                        tws::Options options = fast_options()) {
  auto c = tws::Client::connect(gw.address(), client_id, options);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : nullptr;
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Binds a TCP socket to loopback with port 0 from the zeroed address, so the kernel picks a free
  // port. getsockname reads that port back, and the socket is closed without ever listening, so
  // connecting to the port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Reads the request id a fake handler needs from field i of a received message. std::stoi throws
// on text that is not a number, and at() throws when i is past the end.
int req_id_at(const Fields& f, std::size_t i) {
  return std::stoi(f.at(i));
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls the non-blocking feed every 2 ms until n updates arrive or 3 seconds pass. It can return
// fewer than n, so callers check the size before indexing.
std::vector<tws::OrderUpdate> take(tws::OrderUpdates& updates, std::size_t n) {
  std::vector<tws::OrderUpdate> out;
  auto deadline = Clock::now() + 3s;
  while (out.size() < n && Clock::now() < deadline) {
    if (auto u = updates.try_next()) {
      out.push_back(std::move(*u));
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  return out;
}

}  // namespace

// --- connection ------------------------------------------------------------------------------

TEST(TwsClientConnect, HandshakeAnnouncesVersionsAndStartsTheApi) {
  // A gateway with no scripting answers with its defaults: server version 193, the connection time
  // below, and next valid id 1001. The expectations in this test rely on those values.
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw, 7);
  ASSERT_TRUE(client);
  // openings() records each raw opening string the gateway received. Exactly one is expected,
  // equal to what tws::wire::opening() builds.
  EXPECT_EQ(gw.openings(), std::vector<std::string>{tws::wire::opening()});
  // wait_for(71) blocks until the first message with id 71 arrives and returns its fields. The "7"
  // is the client id passed to connect_to.
  EXPECT_EQ(gw.wait_for(71), (Fields{"71", "2", "7", ""}));
  EXPECT_EQ(client->server_version(), 193);
  EXPECT_EQ(client->connection_time(), "20250102 09:30:00 EST");
  EXPECT_EQ(client->client_id(), 7);
  EXPECT_EQ(client->next_order_id(), 1001);
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientConnect, ReachesTheGatewayByNameAndByIpv6Literal) {
  fake::FakeTwsGateway v4;
  // The client must resolve a host name, not only numeric addresses. Client id 1 is enough here,
  // since this gateway serves each connection.
  auto by_name = tws::Client::connect("localhost:" + std::to_string(v4.port()), 1, fast_options());
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_EQ((*by_name)->server_version(), 193);

  std::unique_ptr<fake::FakeTwsGateway> v6;
  // Building the IPv6 gateway throws when the host has no IPv6 loopback. GTEST_SKIP inside the
  // catch returns from the test, so v6 is never null below.
  try {
    v6 = std::make_unique<fake::FakeTwsGateway>(/*ipv6=*/true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  // Both the gateway's own address() text and a bare "::1:port" with no brackets must connect, so
  // the port is taken from after the last colon.
  for (std::string address : {v6->address(), "::1:" + std::to_string(v6->port())}) {
    auto c = tws::Client::connect(address, 2, fast_options());
    ASSERT_TRUE(c) << address << ": " << c.error().message;
    EXPECT_TRUE((*c)->is_connected());
  }
}

TEST(TwsClientConnect, FailuresSayWhatHappened) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeTwsGateway&)> script;
    std::vector<std::string> contains;
    tws::ErrorKind kind;
  };
  // on_start runs the scripted action when the gateway receives message 71. That is after the
  // version exchange, so the failure happens while the client waits for the start-up replies.
  auto on_start = [](std::function<void(fake::FakeTwsSession&)> f) {
    return [f](fake::FakeTwsGateway& gw) {
      gw.on(71, [f](fake::FakeTwsSession& s, const Fields&) { f(s); });
    };
  };
  // on_open runs the action as soon as the opening string arrives, before any server version is
  // sent. The failure then happens during the version exchange.
  auto on_open = [](std::function<void(fake::FakeTwsSession&)> f) {
    return [f](fake::FakeTwsGateway& gw) {
      gw.on_opening([f](fake::FakeTwsSession& s, const std::string&) { f(s); });
    };
  };
  using K = tws::ErrorKind;
  const std::vector<Case> cases = {
      {"closed before the version",
       on_open([](auto& s) { s.close(); }),
       {"failed to fill whole buffer"},
       K::Handshake},
      {"closed after startApi",
       on_start([](auto& s) { s.close(); }),
       {"failed to fill whole buffer"},
       K::Handshake},
      {"reset before the version",
       on_open([](auto& s) { s.reset(); }),
       {"connection reset"},
       K::Handshake},
      {"reset after startApi",
       on_start([](auto& s) { s.reset(); }),
       {"connection reset"},
       K::Handshake},
      {"duplicate client id",
       on_start([](auto& s) {
         // Sends the error as if it belongs to no request (id -1). The 100 ms pause lets the
         // client read the error before the close. The expected text shows that the client
         // restates the error with its own id 7 and keeps code 326 and the server's advice.
         s.send(wm::error(-1, 326,
                          "Unable to connect as the client id is already in use. Retry with a "
                          "unique client id."));
         std::this_thread::sleep_for(100ms);
         s.close();
       }),
       {"client id 7 is already in use", "326", "Retry with a unique client id"},
       K::Handshake},
      {"older server",
       [](fake::FakeTwsGateway& gw) { gw.set_server_version(176); },
       {"TWS too old: server version 176, need 193"},
       K::Handshake},
      {"error then close",
       on_start([](auto& s) {
         // Here the close follows the error with no pause, and the expected message still holds
         // both the end-of-stream text and the server's code and words. So an end of stream during
         // the handshake is reported together with the last server error.
         s.send(wm::error(-1, 10141, "Paper trading disclaimer must first be accepted"));
         s.close();
       }),
       {"failed to fill whole buffer", "10141", "disclaimer"},
       K::Handshake},
      {"absurd length",
       on_open([](auto& s) { s.send_raw(std::string("\x7f\xff\xff\xff", 4)); }),
       {"bad message length 2147483647"},
       K::Handshake},
      {"unreadable version",
       on_open([](auto& s) {
         // The first field of the version reply is not a number. The expected message quotes it
         // back as it was received.
         s.send({"abc", "20250102 09:30:00 EST"});
       }),
       {"unreadable server version \"abc\""},
       K::Handshake},
  };
  // Each case gets a fresh gateway so one script cannot leak into the next. Every case must fail
  // with a message holding all its expected fragments and with the expected ErrorKind.
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    c.script(gw);
    auto r = tws::Client::connect(gw.address(), 7, fast_options());
    ASSERT_FALSE(r) << c.name;
    for (const auto& text : c.contains) {
      EXPECT_NE(r.error().message.find(text), std::string::npos)
          << c.name << ": " << r.error().message;
    }
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }

  // Uses the default options, not fast_options: a refused connection fails at once, so no timeout
  // is involved. A failure at the socket level is ErrorKind::Connect, not Handshake.
  auto refused = tws::Client::connect("127.0.0.1:" + std::to_string(closed_port()), 7);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(refused.error().kind, tws::ErrorKind::Connect);

  // Each address lacks a port, lacks a host, has port 0, has a port above 65535, has a non-numeric
  // port, or has a bracketed IPv6 host written wrongly. All are refused as invalid before any
  // connection is tried.
  for (const char* bad : {"localhost", "127.0.0.1:", ":4002", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:40x", "[::1]4002", "[::1"}) {
    auto r = tws::Client::connect(bad, 7);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message.find("invalid address"), std::string::npos) << bad;
  }
}

TEST(TwsClientConnect, SilentServersTimeOut) {
  tws::Options o = fast_options();
  o.connect_timeout = 300ms;
  {
    fake::FakeTwsGateway gw;
    // The opening handler does nothing, so no server version ever comes. The 300 ms connect
    // timeout must end the wait well under 2 seconds.
    gw.on_opening([](fake::FakeTwsSession&, const std::string&) {});
    auto t0 = Clock::now();
    auto r = tws::Client::connect(gw.address(), 7, o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("did not answer"), std::string::npos) << r.error().message;
    EXPECT_LT(seconds_since(t0), 2.0);
  }
  {
    fake::FakeTwsGateway gw;
    // The version exchange succeeds, but the start message gets no answer. The timeout message
    // then names the missing nextValidId rather than the missing version.
    gw.on(71, [](fake::FakeTwsSession&, const Fields&) {});
    auto r = tws::Client::connect(gw.address(), 7, o);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no nextValidId"), std::string::npos) << r.error().message;
  }
}

// --- fetches ---------------------------------------------------------------------------------

TEST(TwsClientFetch, ManagedAccountsAreSplitAndCleaned) {
  fake::FakeTwsGateway gw;
  // The account list has a space after a comma, a trailing empty entry and a final comma. The
  // result shows that entries are trimmed and empty ones dropped.
  gw.set_accounts("DU111, DU222,,");
  auto client = connect_to(gw);
  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU111", "DU222"}));
  // Exactly one request with id 17 and version field "1" was sent for the fetch.
  EXPECT_EQ(gw.received(17), (std::vector<Fields>{{"17", "1"}}));
}

TEST(TwsClientFetch, PositionsReadToTheEndThenCancel) {
  fake::FakeTwsGateway gw;
  gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
    // A default PositionSpec yields account DU1234567, conId 265598 and position 100, as the
    // expectations below check. Only b is customised.
    wm::PositionSpec a;
    wm::PositionSpec b;
    b.account = "DU999";
    b.symbol = "MSFT";
    b.conId = "272093";
    b.position = "-5";
    b.avgCost = "300.5";
    s.send(wm::position(a));
    // An error with id -1 and code 2104 arriving mid-stream is not counted as the end of the
    // fetch. The result has both positions and no interruption.
    s.send(wm::error(-1, 2104, "Market data farm connection is OK:usfarm"));
    s.send(wm::position(b));
    s.send(wm::position_end());
  });
  auto client = connect_to(gw);
  auto r = client->positions();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->interrupted) << r->interrupted->message;
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].account, "DU1234567");
  EXPECT_EQ(r->items[0].contract.conId, 265598);
  EXPECT_EQ(r->items[0].position, 100);
  EXPECT_EQ(r->items[1].contract.symbol, "MSFT");
  EXPECT_EQ(r->items[1].position, -5);
  EXPECT_EQ(r->items[1].avgCost, 300.5);
  // After the end marker the client sends message 64, the cancel. wait_for blocks because the
  // cancel may reach the gateway after positions() has returned.
  EXPECT_EQ(gw.wait_for(64), (Fields{"64", "1"}));
  EXPECT_EQ(gw.received(61), (std::vector<Fields>{{"61", "1"}}));
}

TEST(TwsClientFetch, RepliesSplitAcrossReadsOrJoinedInOne) {
  std::string stream;
  wm::PositionSpec a;
  wm::PositionSpec b;
  b.symbol = "MSFT";
  // The frames are built ahead of time and concatenated into one byte stream. Each case then
  // slices this stream at a different size to test how the client reassembles frames.
  stream += fake::tws_frame(wm::position(a));
  // Message id 777 is one the client does not know. It sits between two positions and must be
  // skipped without ending the fetch or the connection.
  stream += fake::tws_frame({"777", "1", "a message id we never asked for"});
  stream += fake::tws_frame(wm::position(b));
  stream += fake::tws_frame(wm::position_end());

  enum class How { ByteByByte, Chunks, AllAtOnce };
  for (How how : {How::ByteByByte, How::Chunks, How::AllAtOnce}) {
    fake::FakeTwsGateway gw;
    gw.on(61, [&](fake::FakeTwsSession& s, const Fields&) {
      // The step is 1 byte, 7 bytes, or the whole stream. A 7-byte chunk splits both the length
      // headers and the fields across sends.
      std::size_t step = how == How::ByteByByte ? 1 : how == How::Chunks ? 7 : stream.size();
      for (std::size_t i = 0; i < stream.size(); i += step) {
        s.send_raw(std::string_view(stream).substr(i, step));
        // The short pause between partial sends makes it likely that each slice arrives in its own
        // read.
        if (how != How::AllAtOnce) std::this_thread::sleep_for(100us);
      }
    });
    auto client = connect_to(gw);
    auto r = client->positions();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->interrupted) << static_cast<int>(how);
    ASSERT_EQ(r->items.size(), 2u) << static_cast<int>(how);
    EXPECT_EQ(r->items[1].contract.symbol, "MSFT");
    EXPECT_TRUE(client->is_connected()) << "an unknown message id is skipped, not fatal";
  }
}

// Open order and order status replies are kept in one variant list in arrival order, not grouped
// by type. The mixed sequence here checks that order.
TEST(TwsClientFetch, OpenOrdersKeepArrivalOrderOfOrdersAndStatuses) {
  fake::FakeTwsGateway gw;
  gw.on(16, [](fake::FakeTwsSession& s, const Fields&) {
    wm::OrderStatusSpec st;
    st.orderId = "1001";
    st.status = "PreSubmitted";
    s.send(wm::order_status(st));
    wm::OpenOrderSpec o;
    o.orderId = "1001";
    s.send(wm::open_order(o));
    o.orderId = "7";
    o.account = "DU999";
    s.send(wm::open_order(o));
    st.orderId = "7";
    st.status = "Submitted";
    s.send(wm::order_status(st));
    s.send(wm::open_order_end());
  });
  auto client = connect_to(gw);
  auto r = client->all_open_orders();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->interrupted);
  ASSERT_EQ(r->items.size(), 4u);
  EXPECT_EQ(std::get<tws::OrderStatus>(r->items[0]).status, "PreSubmitted");
  EXPECT_EQ(std::get<tws::OpenOrder>(r->items[1]).orderId, 1001);
  EXPECT_EQ(std::get<tws::OpenOrder>(r->items[2]).order.account, "DU999");
  EXPECT_EQ(std::get<tws::OrderStatus>(r->items[3]).orderId, 7);
  EXPECT_EQ(gw.received(16), (std::vector<Fields>{{"16", "1"}}));
}

TEST(TwsClientFetch, AccountSummaryReadsToItsEndAndCancels) {
  fake::FakeTwsGateway gw;
  gw.on(62, [](fake::FakeTwsSession& s, const Fields& f) {
    // The account summary request carries its request id in field 2. The replies echo that id, so
    // the client can tell its own rows from others.
    int id = req_id_at(f, 2);
    s.send(wm::account_summary(id, "DU1234567", "NetLiquidation", "100523.45", "USD"));
    // A row for another request id must not be counted. Only 2 of the 3 rows arrive in the result.
    s.send(wm::account_summary(id + 1, "DU1234567", "Foreign", "1", "USD"));  // not ours
    s.send(wm::account_summary(id, "DU1234567", "AccountType", "INDIVIDUAL", ""));
    s.send(wm::account_summary_end(id));
    // The repeated end arrives after the fetch has finished. It must not disturb the next account
    // summary below.
    s.send(wm::account_summary_end(id));  // TWS has been seen to repeat it
  });
  auto client = connect_to(gw);
  auto r = client->account_summary("All", "AccountType,NetLiquidation");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->interrupted);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].tag, "NetLiquidation");
  EXPECT_EQ(r->items[0].value, "100523.45");
  EXPECT_EQ(r->items[1].value, "INDIVIDUAL");
  auto request = gw.wait_for(62);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)[3], "All");
  EXPECT_EQ((*request)[4], "AccountType,NetLiquidation");
  // The cancel, message 63, carries the same request id that the summary request used in field 2.
  EXPECT_EQ(gw.wait_for(63), (Fields{"63", "1", (*request)[2]}));

  // A second summary gets a fresh request id.
  ASSERT_TRUE(client->account_summary("All", "NetLiquidation"));
  // wait_for(62, 1) waits for the second request with id 62, whose id field must differ from the
  // first.
  EXPECT_NE(gw.wait_for(62, 1)->at(2), (*request)[2]);
}

TEST(TwsClientFetch, AnErrorForTheRequestEndsTheFetch) {
  fake::FakeTwsGateway gw;
  gw.on(62, [](fake::FakeTwsSession& s, const Fields& f) {
    int id = req_id_at(f, 2);
    // Code 2137 for the request's own id is a warning and the fetch continues. Code 322 later ends
    // it, with the row already received kept in items.
    s.send(wm::error(id, 2137, "a warning does not end it"));
    s.send(wm::account_summary(id, "DU1", "NetLiquidation", "1", "USD"));
    s.send(wm::error(id, 322,
                     "Error processing request:-'bc' : cause - Maximum number of account "
                     "summary requests exceeded"));
  });
  gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
    s.send(wm::position({}));
    // Positions carry no request id, so an id -1 error with code 321 is what ends this fetch. The
    // earlier 2104 notice with id -1 did not, so the decision rests on the code.
    s.send(wm::error(-1, 321, "Error validating request:-'a0' : cause - positions"));
  });
  auto client = connect_to(gw);
  auto r = client->account_summary("All", "NetLiquidation");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->interrupted);
  EXPECT_EQ(r->interrupted->kind, tws::ErrorKind::Server);
  EXPECT_EQ(r->interrupted->code, 322);
  EXPECT_EQ(r->items.size(), 1u);

  auto p = client->positions();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->interrupted);
  EXPECT_EQ(p->interrupted->code, 321);
  EXPECT_EQ(p->items.size(), 1u);
}

TEST(TwsClientFetch, TwoPositionFetchesAtOnceAreSerialised) {
  fake::FakeTwsGateway gw;
  std::atomic<int> calls{0};
  // Each call to the handler takes a new number for its symbol and sleeps 50 ms before answering.
  // This keeps the first fetch in progress while the second is started.
  gw.on(61, [&](fake::FakeTwsSession& s, const Fields&) {
    wm::PositionSpec p;
    p.symbol = "CALL" + std::to_string(++calls);
    std::this_thread::sleep_for(50ms);
    s.send(wm::position(p));
    s.send(wm::position_end());
  });
  auto client = connect_to(gw);
  auto first = std::async(std::launch::async, [&] { return client->positions(); });
  auto second = std::async(std::launch::async, [&] { return client->positions(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->items.size(), 1u);
  ASSERT_EQ(b->items.size(), 1u);
  // Different symbols show that each fetch received the reply to its own request, not the other's.
  EXPECT_NE(a->items[0].contract.symbol, b->items[0].contract.symbol) << "each got its own reply";
  ASSERT_TRUE(gw.wait_for(64, 1));  // the second cancel is sent, maybe not yet received
  std::vector<std::string> order;
  // Keeping only the 61 and 64 messages in arrival order shows that the second request was sent
  // only after the first fetch's cancel.
  for (const auto& f : gw.received()) {
    if (f[0] == "61" || f[0] == "64") order.push_back(f[0]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"61", "64", "61", "64"}));
}

TEST(TwsClientFetch, UnansweredFetchTimesOut) {
  fake::FakeTwsGateway gw;
  tws::Options o = fast_options();
  // The default gateway sends no reply to message 61, so only the 200 ms request timeout ends this
  // fetch.
  o.request_timeout = 200ms;
  auto client = connect_to(gw, 7, o);
  auto t0 = Clock::now();
  auto r = client->positions();
  // A timeout ends a fetch as an interrupted result, not an error. The message names the
  // positionEnd that never came, and the connection stays open.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->interrupted);
  EXPECT_EQ(r->interrupted->kind, tws::ErrorKind::Timeout);
  EXPECT_NE(r->interrupted->message.find("positionEnd"), std::string::npos);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_TRUE(client->is_connected());
}

TEST(TwsClientFetch, MatchingSymbols) {
  fake::FakeTwsGateway gw;
  gw.on(81, [](fake::FakeTwsSession& s, const Fields& f) {
    // Field 1 holds the request id and field 2 holds the pattern. The pattern picks which reply
    // the handler sends: an error, a dropped connection, or two samples.
    int id = req_id_at(f, 1);
    if (f[2] == "fail") {
      s.send(wm::error(id, 321, "Error validating request"));
    } else if (f[2] == "drop") {
      s.close();
    } else {
      wm::SymbolSampleSpec mexican;
      mexican.conId = "38708077";
      mexican.primaryExchange = "MEXI";
      mexican.currency = "MXN";
      mexican.derivativeSecTypes = {};
      // The first sample is a default spec, which the expectations read as AAPL and APPLE INC. The
      // second overrides conId, exchange, currency and derivative types.
      s.send(wm::symbol_samples(id, {wm::SymbolSampleSpec{}, mexican}));
    }
  });
  auto client = connect_to(gw);
  auto r = client->matching_symbols("apple");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].contract.symbol, "AAPL");
  EXPECT_EQ((*r)[0].contract.description, "APPLE INC");
  EXPECT_EQ((*r)[1].contract.conId, 38708077);
  auto req = gw.wait_for(81);
  EXPECT_EQ((*req)[2], "apple");

  // The pattern contains non-ASCII bytes. It is refused as InvalidArgument before anything is
  // sent, so the gateway still holds only the one request.
  auto unicode = client->matching_symbols("M\xc3\xbcller");
  ASSERT_FALSE(unicode);
  EXPECT_EQ(unicode.error().kind, tws::ErrorKind::InvalidArgument);
  EXPECT_EQ(gw.received(81).size(), 1u) << "nothing was sent";

  // This request has a single reply, so a server error is returned as an error rather than as an
  // interrupted result.
  auto failed = client->matching_symbols("fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, tws::ErrorKind::Server);
  EXPECT_EQ(failed.error().code, 321);

  auto dropped = client->matching_symbols("drop");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, tws::ErrorKind::Disconnected);
}

TEST(TwsClientFetch, ContractDetails) {
  fake::FakeTwsGateway gw;
  gw.on(9, [](fake::FakeTwsSession& s, const Fields& f) {
    // Field 2 is the request id and field 4 the symbol. The symbol chooses between code 200, code
    // 321, and two detail replies followed by an end.
    int id = req_id_at(f, 2);
    if (f[4] == "NONE") {
      s.send(wm::error(id, 200, "No security definition has been found for the request"));
    } else if (f[4] == "FAIL") {
      s.send(wm::error(id, 321, "Error validating request"));
    } else {
      wm::ContractDetailsSpec d;
      // The second reply differs only by exchange, which shows that each reply is kept as its own
      // entry.
      s.send(wm::contract_details(id, d));
      d.exchange = "NASDAQ";
      s.send(wm::contract_details(id, d));
      s.send(wm::contract_details_end(id));
    }
  });
  auto client = connect_to(gw);
  tws::Contract c;
  c.symbol = "AAPL";
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  auto r = client->contract_details(c);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].longName, "APPLE INC");
  EXPECT_EQ((*r)[0].minTick, 0.01);
  EXPECT_EQ((*r)[1].contract.exchange, "NASDAQ");
  auto req = gw.wait_for(9);
  ASSERT_TRUE(req);
  // The contract details request the client builds has 19 fields.
  EXPECT_EQ(req->size(), 19u);
  EXPECT_EQ((*req)[4], "AAPL");

  c.symbol = "NONE";
  // Code 200, no security definition found, yields an empty success. Any other server error, such
  // as 321 below, yields a failure.
  auto none = client->contract_details(c);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  c.symbol = "FAIL";
  auto failed = client->contract_details(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 321);
}

// --- orders ----------------------------------------------------------------------------------

TEST(TwsClientOrders, PlaceOrderSendsTheOfficialFieldsWithCountedIds) {
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw);
  tws::Contract c;
  c.symbol = "AAPL";
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  tws::Order lmt;
  lmt.action = "BUY";
  lmt.totalQuantity = 100;
  lmt.orderType = "LMT";
  lmt.lmtPrice = 150.25;
  lmt.tif = "DAY";
  tws::Order mkt = lmt;
  mkt.action = "SELL";
  mkt.orderType = "MKT";
  mkt.lmtPrice.reset();

  // Order ids come from the gateway's nextValidId of 1001 and go up by one for each order placed.
  EXPECT_EQ(client->place_order(c, lmt), 1001);
  EXPECT_EQ(client->place_order(c, mkt), 1002);
  // The expected fields of the limit order come from tws_test_data. The market order differs only
  // at index 1, 16, 18 and 19: order id, action, order type, and an empty limit price.
  auto expected = tws_test::official_lmt_order();
  EXPECT_EQ(gw.wait_for(3, 0), expected);
  expected[1] = "1002";
  expected[16] = "SELL";
  expected[18] = "MKT";
  expected[19] = "";
  EXPECT_EQ(gw.wait_for(3, 1), expected);

  // An order that cannot be encoded is refused without using up an id.
  tws::Order bad = lmt;
  // The account contains a NUL byte, which the wire format cannot carry. The order is refused
  // before an id is taken, so the counter stays at 1003.
  bad.account = std::string("DU\0", 3);
  auto refused = client->place_order(c, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, tws::ErrorKind::InvalidArgument);
  EXPECT_EQ(client->next_order_id(), 1003);

  // TWS may move the next valid id on; the counter never goes back.
  gw.wait_session()->send(wm::next_valid_id(5000));
  gw.wait_session()->send(wm::next_valid_id(10));
  auto deadline = Clock::now() + 2s;
  // nextValidId arrives on the reader side, so the test waits up to 2 seconds for the counter to
  // show 5000 before placing the order.
  while (client->next_order_id() != 5000 && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(client->place_order(c, lmt), 5000);
}

TEST(TwsClientOrders, AnOrderIdIsUsedUpAlsoWhenSendingFails) {
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw);
  // Closing the session from the gateway side makes the client see the end of stream. The loop
  // waits until is_connected reports it.
  gw.wait_session()->close();
  auto deadline = Clock::now() + 2s;
  while (client->is_connected() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  tws::Order o;
  o.action = "BUY";
  o.totalQuantity = 1;
  o.orderType = "MKT";
  o.tif = "DAY";
  auto r = client->place_order(tws::Contract{}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, tws::ErrorKind::Disconnected);
  EXPECT_NE(r.error().message.find("connection closed by TWS"), std::string::npos)
      << r.error().message;
  // The failed send still used up id 1001. The next id is therefore 1002, so an id is never given
  // out twice.
  EXPECT_EQ(client->next_order_id(), 1002);
}

TEST(TwsClientOrders, CancelOrderWaitsForTheOutcome) {
  using Ending = tws::CancelOutcome::Ending;
  struct Case {
    const char* name;
    std::function<void(fake::FakeTwsSession&, int id)> reply;
    Ending ending;
    const char* detail;
  };
  // Builds an order status reply for the given id and status text, leaving the other fields at
  // their defaults.
  auto status = [](int id, const char* text) {
    wm::OrderStatusSpec s;
    s.orderId = std::to_string(id);
    s.status = text;
    return wm::order_status(s);
  };
  const std::vector<Case> cases = {
      {"pending then cancelled",
       [&](auto& s, int id) {
         // PendingCancel is not an ending. The wait goes on until Cancelled, and the detail names
         // that status.
         s.send(status(id, "PendingCancel"));
         s.send(status(id, "Cancelled"));
         s.send(wm::error(id, 202, "Order Canceled - reason:"));
       },
       Ending::Cancelled, "Cancelled"},
      {"api cancelled", [&](auto& s, int id) { s.send(status(id, "ApiCancelled")); },
       Ending::Cancelled, "ApiCancelled"},
      {"confirmation only",
       [](auto& s, int id) { s.send(wm::error(id, 202, "Order Canceled - reason:")); },
       Ending::Cancelled, "Order Canceled"},
      {"unknown order",
       [](auto& s, int id) {
         s.send(wm::error(
             id, 10147,
             "OrderId " + std::to_string(id) + " that needs to be cancelled is not found."));
       },
       Ending::Refused, "10147"},
      {"already filled",
       [](auto& s, int id) {
         s.send(wm::error(id, 10148,
                          "OrderId " + std::to_string(id) +
                              " that needs to be cancelled cannot be cancelled, state: "
                              "Filled."));
       },
       Ending::Refused, "10148"},
      {"another order's status", [&](auto& s, int id) { s.send(status(id + 1, "Cancelled")); },
       Ending::TimedOut, "not reported cancelled"},
      {"connection closed", [](auto& s, int) { s.close(); }, Ending::ConnectionClosed,
       "connection closed by TWS"},
  };
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    // Field 1 of the cancel request is the order id, and it is passed on to the case's reply.
    gw.on(4, [&](fake::FakeTwsSession& s, const Fields& f) { c.reply(s, req_id_at(f, 1)); });
    tws::Options o = fast_options();
    o.cancel_timeout = 300ms;
    auto client = connect_to(gw, 7, o);
    auto r = client->cancel_order(1001);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->ending, c.ending) << c.name << ": " << r->detail;
    EXPECT_NE(r->detail.find(c.detail), std::string::npos) << c.name << ": " << r->detail;
    // The cancel request must carry exactly these five fields, with order 1001 in field 1.
    EXPECT_EQ(gw.wait_for(4), (Fields{"4", "1001", "", "", "2147483647"})) << c.name;
  }
}

// --- subscriptions ---------------------------------------------------------------------------

TEST(TwsClientSubscriptions, OrderUpdatesArePolledWithoutWaiting) {
  fake::FakeTwsGateway gw;
  // Without the farm notices that would otherwise race the subscription.
  gw.on(71, [](fake::FakeTwsSession& s, const Fields&) {
    s.send(wm::managed_accounts("DU1234567"));
    s.send(wm::next_valid_id(1001));
  });
  auto client = connect_to(gw);
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);
  // try_next never blocks: with nothing queued it returns empty at once.
  EXPECT_FALSE(updates->try_next()) << "nothing waiting: the poll returns at once";

  auto s = gw.wait_session();
  wm::OpenOrderSpec o;
  s->send(wm::open_order(o));
  wm::OrderStatusSpec st;
  st.orderId = "7";
  s->send(wm::order_status(st));
  // Messages 11 and 59 are passed through as RawMessage with only their ids read. Id 777 is not an
  // order update and is left out.
  s->send({"11", "1", "exec"});
  s->send({"59", "1", "commission"});
  s->send({"777", "x"});  // not an order update
  // An error for order 7 with code 399 arrives in the feed as a Notice of kind Warning.
  s->send(wm::error(7, 399, "Order Message: Warning"));
  auto broken = wm::open_order(o);
  // Cutting the open order to 50 fields makes it unreadable. It is skipped, and the feed still
  // delivers the status after it.
  broken.resize(50);
  s->send(broken);
  s->send(wm::order_status(st));

  auto got = take(*updates, 6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(std::get<tws::OpenOrder>(got[0]).orderId, 7);
  EXPECT_EQ(std::get<tws::OrderStatus>(got[1]).status, "Submitted");
  EXPECT_EQ(std::get<tws::RawMessage>(got[2]).messageId, 11);
  EXPECT_EQ(std::get<tws::RawMessage>(got[3]).messageId, 59);
  EXPECT_EQ(std::get<tws::Notice>(got[4]).kind, tws::NoticeKind::Warning);
  EXPECT_EQ(std::get<tws::OrderStatus>(got[5]).orderId, 7) << "an unreadable one is skipped";
  // error() now reports the skipped message, yet the feed has not ended. A parse failure is
  // recorded without stopping the subscription.
  auto err = updates->error();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("unreadable message 5"), std::string::npos) << err->message;
  EXPECT_FALSE(updates->try_next());

  // Replies to a fetch are order updates of the connection too.
  gw.on(16, [](fake::FakeTwsSession& s, const Fields&) {
    s.send(wm::open_order({}));
    s.send(wm::open_order_end());
  });
  ASSERT_TRUE(client->all_open_orders());
  // The fetch's open order reply also reaches the subscription. Only one update arrives, since the
  // end marker is not one.
  EXPECT_EQ(take(*updates, 1).size(), 1u);

  // The subscription outlives the client and then reports why it ended, after what came
  // before the end has been taken.
  gw.wait_session()->send(wm::order_status(st));
  // The status and the accounts reply travel on the same socket in order. Once the accounts reply
  // is back, the status has already been queued in the feed.
  auto flushed = client->managed_accounts();  // a round trip: the status is queued by now
  ASSERT_TRUE(flushed);
  EXPECT_FALSE(updates->ended());
  // Releasing the client closes the connection, but the feed object stays valid. It reports ended
  // only after the queued status has been taken.
  client.reset();
  EXPECT_FALSE(updates->ended()) << "one update still waits";
  EXPECT_TRUE(updates->try_next());
  EXPECT_TRUE(updates->ended());
  EXPECT_FALSE(updates->try_next());
  ASSERT_TRUE(updates->error());
  EXPECT_EQ(updates->error()->kind, tws::ErrorKind::Disconnected);
}

TEST(TwsClientSubscriptions, PnlUpdatesInOrderAndReleaseCancels) {
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw);
  int id = 0;
  {
    auto pnl = client->subscribe_pnl("DU1234567", "");
    ASSERT_TRUE(pnl) << pnl.error().message;
    // The PnL request has 4 fields: request id in 1, account in 2, and an empty model code in 3.
    auto request = gw.wait_for(92);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->size(), 4u);
    EXPECT_EQ((*request)[2], "DU1234567");
    EXPECT_EQ((*request)[3], "");
    id = req_id_at(*request, 1);
    EXPECT_EQ(pnl->request_id(), id);

    auto s = gw.wait_session();
    // A PnL reply for a different request id must be skipped. The first value returned belongs to
    // this request.
    s->send(wm::pnl(id + 5, "1", "1", "1"));  // someone else's
    s->send(wm::pnl(id, "123.45", "-67.89", "10.5"));
    // An empty field and the largest finite double text both come back as nullopt. Only the -1.5
    // is read as a value.
    s->send(wm::pnl(id, "-1.5", "1.7976931348623157E308", ""));
    auto first = pnl->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->dailyPnL, 123.45);
    EXPECT_EQ(first->unrealizedPnL, -67.89);
    EXPECT_EQ(first->realizedPnL, 10.5);
    auto second = pnl->next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dailyPnL, -1.5);
    EXPECT_EQ(second->unrealizedPnL, std::nullopt);
    EXPECT_EQ(second->realizedPnL, std::nullopt);
    // With nothing queued, next_for returns empty after 50 ms. The subscription is still live and
    // not ended.
    EXPECT_FALSE(pnl->next_for(50ms));
    EXPECT_FALSE(pnl->ended());
    // No cancel has been sent while the subscription object lives.
    EXPECT_TRUE(gw.received(93).empty());
  }
  // Leaving the scope destroys the subscription, which sends the cancel, message 93, with the same
  // request id.
  EXPECT_EQ(gw.wait_for(93), (Fields{"93", std::to_string(id)}));
}

TEST(TwsClientSubscriptions, PnlErrorEndsTheSubscription) {
  fake::FakeTwsGateway gw;
  gw.on(92, [](fake::FakeTwsSession& s, const Fields& f) {
    // Code 321 for the PnL request id ends only this subscription. The client stays connected.
    s.send(wm::error(req_id_at(f, 1), 321, "Error validating request:-'bs' : cause - account"));
  });
  auto client = connect_to(gw);
  auto pnl = client->subscribe_pnl("NOPE", "");
  ASSERT_TRUE(pnl);
  EXPECT_FALSE(pnl->next());
  EXPECT_TRUE(pnl->ended());
  ASSERT_TRUE(pnl->error());
  EXPECT_EQ(pnl->error()->code, 321);
  // Once ended, next returns empty at once, without waiting.
  EXPECT_FALSE(pnl->next()) << "ended for good";
  EXPECT_TRUE(client->is_connected());
}

// --- the connection going --------------------------------------------------------------------

TEST(TwsClientDisconnect, EveryWaitEndsPromptlyWhenTheServerCloses) {
  // The 20 second timeouts mean that only the disconnect can end each wait within the 5 second
  // limits below.
  tws::Options slow = fast_options();
  slow.request_timeout = 20s;
  slow.cancel_timeout = 20s;

  {  // during a fetch
    fake::FakeTwsGateway gw;
    gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
      s.send(wm::position({}));
      s.close();
    });
    auto client = connect_to(gw, 7, slow);
    auto t0 = Clock::now();
    auto r = client->positions();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->interrupted);
    EXPECT_EQ(r->interrupted->kind, tws::ErrorKind::Disconnected);
    EXPECT_EQ(r->interrupted->message, "connection closed by TWS");
    // The position received before the close is kept in the interrupted result.
    EXPECT_EQ(r->items.size(), 1u);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_FALSE(client->is_connected());
    // After the close every later fetch fails at once with Disconnected.
    auto after = client->positions();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, tws::ErrorKind::Disconnected);
  }
  {  // during a P&L wait
    fake::FakeTwsGateway gw;
    auto client = connect_to(gw, 7, slow);
    auto pnl = client->subscribe_pnl("DU1234567", "");
    ASSERT_TRUE(pnl);
    // next() blocks on another thread. The 50 ms pause lets it start waiting before the gateway
    // resets the connection.
    auto waiter = std::async(std::launch::async, [&] { return pnl->next(); });
    std::this_thread::sleep_for(50ms);
    auto t0 = Clock::now();
    gw.wait_session()->reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_TRUE(pnl->ended());
    // The subscription's error keeps the reason the socket failed, here a reset.
    EXPECT_NE(pnl->error()->message.find("connection reset"), std::string::npos);
  }
  {  // during a cancel wait
    fake::FakeTwsGateway gw;
    gw.on(4, [](fake::FakeTwsSession& s, const Fields&) {
      // The close comes 50 ms after the cancel request, so the client is already waiting for the
      // outcome when the connection goes.
      std::this_thread::sleep_for(50ms);
      s.close();
    });
    auto client = connect_to(gw, 7, slow);
    auto t0 = Clock::now();
    auto r = client->cancel_order(1001);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ending, tws::CancelOutcome::Ending::ConnectionClosed);
    EXPECT_LT(seconds_since(t0), 5.0);
  }
}

TEST(TwsClientDisconnect, ReleasingTheClientClosesTheSocketAndEndsWaits) {
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw);
  auto pnl = client->subscribe_pnl("DU1234567", "");
  ASSERT_TRUE(pnl);
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);
  auto waiter = std::async(std::launch::async, [&] { return pnl->next(); });
  std::this_thread::sleep_for(50ms);
  // Destroying the client must wake the blocked next() with a reason that names this side as the
  // closer, and must end the order feed too.
  client.reset();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_NE(pnl->error()->message.find("closed by this client"), std::string::npos);
  EXPECT_TRUE(updates->error());
  // The gateway saw the socket close: its session ended without our cancelPnL.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gw.received(93).empty()) << "no request after the client was released";
}

// --- keep-alive --------------------------------------------------------------------------

tws::Options quick_keepalive() {
  // The client sends a probe after 300 ms with nothing heard, and closes the link if nothing is
  // heard within 300 ms after the probe.
  tws::Options o = fast_options();
  o.keepalive_quiet = 300ms;
  o.keepalive_answer = 300ms;
  return o;
}

TEST(TwsClientKeepAlive, AQuietGatewayIsAskedTheTimeAndItsAnswerKeepsTheConnection) {
  fake::FakeTwsGateway gw;
  auto client = connect_to(gw, 7, quick_keepalive());
  ASSERT_TRUE(client);
  // wait_for(49, 2, 5s) waits up to 5 seconds for the third reqCurrentTime. The default gateway
  // answers each one, so the link stays up and close_reason stays empty.
  EXPECT_TRUE(gw.wait_for(49, 2, 5s)) << "one reqCurrentTime per quiet spell, each answered";
  EXPECT_EQ(gw.received(49).front(), (Fields{"49", "1"}));
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->close_reason(), std::nullopt);
}

TEST(TwsClientKeepAlive, AStalledLinkIsClosedBecauseTwsStoppedAnswering) {
  fake::FakeTwsGateway gw;
  // The proxy sits between client and gateway so the test can stop the bytes flowing without
  // closing either socket.
  quillterm::testing::StallProxy proxy(gw.port());
  auto c = tws::Client::connect(proxy.address(), 7, quick_keepalive());
  ASSERT_TRUE(c) << c.error().message;
  std::shared_ptr<tws::Client> client = *c;
  auto updates = client->subscribe_order_updates();
  ASSERT_TRUE(updates);

  // After the stall the client hears nothing. A probe goes unanswered, and the link must close
  // after about 600 ms with a Disconnected reason.
  proxy.stall();
  auto t0 = Clock::now();
  while (client->is_connected() && seconds_since(t0) < 5.0) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(client->is_connected());
  EXPECT_LT(seconds_since(t0), 2.0) << "quiet, then no answer: well within a second here";
  ASSERT_TRUE(client->close_reason());
  EXPECT_EQ(client->close_reason()->message, "TWS stopped answering");
  EXPECT_EQ(client->close_reason()->kind, tws::ErrorKind::Disconnected);
  EXPECT_TRUE(updates->error()) << "the order feed ends with the connection";
  // Resuming lets the proxy's forwarding go on before the proxy and gateway are destroyed at the
  // end of the test.
  proxy.resume();
}

// Heard means bytes: one long reply trickling in, with no message complete for far longer
// than the keep-alive allows, is a live link. The gateway would not answer a probe.
TEST(TwsClientKeepAlive, ALargeReplyArrivingSlowlyKeepsTheLinkAlive) {
  fake::FakeTwsGateway gw;
  // The gateway ignores reqCurrentTime, so any probe the client sent would go unanswered and the
  // link would close.
  gw.on(49, [](fake::FakeTwsSession&, const Fields&) {});
  std::string accounts;
  constexpr int kAccounts = 6000;
  // Builds 6000 ids of the form DU000000, DU000001 and so on, joined by commas. This makes one
  // reply frame large enough to spread over many sends.
  for (int i = 0; i < kAccounts; ++i) accounts += fmt::format("{}DU{:06}", i ? "," : "", i);
  gw.on(17, [&](fake::FakeTwsSession& s, const Fields&) {
    const std::string frame = fake::tws_frame(wm::managed_accounts(accounts));
    constexpr std::size_t kChunks = 30;  // one every 50 ms: 1.5 s for the whole frame
    // Adding 1 to the chunk size keeps the count at 30 or fewer even when the size does not divide
    // evenly. At 50 ms each, the frame takes about 1.5 seconds, more than the 600 ms of quiet plus
    // answer.
    const std::size_t chunk = frame.size() / kChunks + 1;
    for (std::size_t off = 0; off < frame.size(); off += chunk) {
      s.send_raw(std::string_view(frame).substr(off, chunk));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto client = connect_to(gw, 7, quick_keepalive());
  ASSERT_TRUE(client);
  auto t0 = Clock::now();
  auto got = client->managed_accounts();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_GT(seconds_since(t0), 1.0) << "the reply took longer than quiet plus answer";
  EXPECT_EQ(got->size(), static_cast<std::size_t>(kAccounts));
  EXPECT_TRUE(client->is_connected());
  // Bytes kept arriving throughout, so the client never counted the link as quiet and never sent a
  // probe.
  EXPECT_TRUE(gw.received(49).empty()) << "never quiet, so never asked";
}

TEST(TwsClientDisconnect, BrokenFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::string tail;  // sent after one good position
    bool close_after;
    tws::ErrorKind kind;
    const char* text;
  };
  // Each tail follows one good position. Only the partial frame is followed by a close, which the
  // client reports as the connection closing. The other two have length headers the client rejects
  // as Protocol errors without any close from the gateway.
  const std::vector<Case> cases = {
      {"truncated frame",
       std::string("\0\0\0\x64", 4) + "61\0"
                                      "3\0DU",
       true, tws::ErrorKind::Disconnected, "connection closed by TWS"},
      {"absurd length", std::string("\xff\xff\xff\xff", 4) + "junk", false,
       tws::ErrorKind::Protocol, "bad message length 4294967295"},
      {"just over 16 MiB", std::string("\x01\x00\x00\x00", 4), false, tws::ErrorKind::Protocol,
       "bad message length 16777216"},
  };
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    gw.on(61, [&](fake::FakeTwsSession& s, const Fields&) {
      s.send(wm::position({}));
      s.send_raw(c.tail);
      // Only the partial frame case closes. For the other cases the client must end the connection
      // itself, as the is_connected check below requires.
      if (c.close_after) s.close();
    });
    auto client = connect_to(gw);
    auto r = client->positions();
    ASSERT_TRUE(r) << c.name;
    ASSERT_TRUE(r->interrupted) << c.name;
    EXPECT_EQ(r->interrupted->kind, c.kind) << c.name;
    EXPECT_NE(r->interrupted->message.find(c.text), std::string::npos)
        << c.name << ": " << r->interrupted->message;
    // The good position read before the broken bytes is still kept in the interrupted result.
    EXPECT_EQ(r->items.size(), 1u) << c.name;
    EXPECT_FALSE(client->is_connected()) << c.name;
  }
}
