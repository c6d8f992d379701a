// The WebSocket client, the Atmosphere handshake and the stream thread against
// the fake platform on 127.0.0.1: the upgrade request, the snapshot phases and
// tracking ids, read time-outs that lose nothing, the error texts, and how the
// stream thread reports frames, silence and its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "core/tests/dxtrade/dx_stream_support.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/types/frame.hpp"
#include "dxtrade/ws.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/fakes/stall_proxy.hpp"
#include "tests/fakes/test_certs.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade::ws {
namespace {

using namespace stream_support;
using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::ScopedEnv;
using quillterm::testing::StallProxy;
using quillterm::testing::TempDir;
using quillterm::testing::TestCa;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kQuery =
    "X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
    "&sessionState=dx-new&guest-mode=false";

// Short waits, so that a test of the phases takes a fraction of a second.
Timings quick() {
  Timings t;
  // Reads wait 100 ms, so the phase deadlines, checked between reads, are noticed within about
  // that; phase1 bounds the wait for the ACCOUNTS frame and phase2 the wait after it.
  t.snapshot_read_timeout = 100ms;
  t.phase1 = 1500ms;
  t.phase2 = 300ms;
  return t;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so one byte per '=' is taken off: a
// 24-character key ending in == gives 18, less 2, 16. Input over 80 characters returns 0, since 80
// characters decode to at most 60 bytes of out's 64; text that is not base64 returns 0 too.
std::size_t base64_decoded_size(const std::string& s) {
  unsigned char out[64];
  if (s.size() > 80) return 0;
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return 0;
  std::size_t pad = std::count(s.begin(), s.end(), '=');
  return static_cast<std::size_t>(n) - pad;
}

// ---- URL and request ----

TEST(DxWsRequest, ConnectorUrlWebSocketBaseAndHost) {
  // Host is the authority after the scheme up to the first slash, port kept; a base without a
  // scheme comes back from websocket_base unchanged.
  struct Case {
    std::string base, ws_base, host;
  } cases[] = {
      {"https://demo.example.com", "wss://demo.example.com", "demo.example.com"},
      {"http://127.0.0.1:8080/trade", "ws://127.0.0.1:8080/trade", "127.0.0.1:8080"},
      {"https://a.example/x/http://b", "wss://a.example/x/ws://b", "a.example"},
      {"demo.example.com:81/x", "demo.example.com:81/x", "demo.example.com:81"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websocket_base(c.base), c.ws_base) << c.base;
    // connector_url is the WebSocket base followed by /client/connector and the fixed query.
    EXPECT_EQ(connector_url(c.base), c.ws_base + "/client/connector?" + std::string(kQuery))
        << c.base;
    EXPECT_EQ(host_header(c.base), c.host) << c.base;
  }
}

TEST(DxWsRequest, TheSixHeadersOfOurOwn) {
  // The cookie goes into the Cookie header as given, and Origin is the http base, not the ws one.
  auto r = build_upgrade_request("http://10.0.0.1:81/trade", "SID=abc; lang=en");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, connector_url("http://10.0.0.1:81/trade"));
  // ElementsAre checks order too: these six, with the key added later by the socket.
  EXPECT_THAT(r->headers,
              ElementsAre(Pair("Host", "10.0.0.1:81"), Pair("Cookie", "SID=abc; lang=en"),
                          Pair("Origin", "http://10.0.0.1:81/trade"), Pair("Connection", "Upgrade"),
                          Pair("Upgrade", "websocket"), Pair("Sec-WebSocket-Version", "13")));
}

TEST(DxWsRequest, WhatARequestCannotCarryIsRefusedBeforeConnecting) {
  // A CR LF in the cookie, a NUL byte kept by the length-taking string constructor, a space in the
  // host and a port above 65535 are each refused while the request is built, as the error prefix
  // shows, before any connection is tried.
  struct Case {
    std::string base, cookie;
  } cases[] = {
      {"http://127.0.0.1:1", "SID=a\r\nX-Injected: 1"},
      {"http://127.0.0.1:1", std::string("SID=a\0b", 7)},
      {"http://host name", "SID=a"},
      {"http://127.0.0.1:99999", "SID=a"},
  };
  for (const auto& c : cases) {
    auto r = handshake(c.base, c.cookie, quick());
    ASSERT_FALSE(r) << c.base;
    EXPECT_TRUE(r.error().is<Error::WebSocket>());
    EXPECT_THAT(r.error().to_string(), StartsWith("WebSocket error: Failed to build WS request: "))
        << c.base;
  }
}

// ---- error texts ----

TEST(DxWsErrors, EveryKindHasItsText) {
  using K = WsError::Kind;
  struct Case {
    WsError error;
    std::string text;
  } cases[] = {
      {WsError::of(K::ConnectionClosed), "Connection closed normally"},
      {WsError::of(K::AlreadyClosed), "Trying to work with closed connection"},
      {WsError::io("Connection refused"), "IO error: Connection refused"},
      {WsError::of(K::Tls, "certificate verify failed"), "TLS error: certificate verify failed"},
      {WsError::of(K::Capacity, "message too big"), "Space limit exceeded: message too big"},
      {WsError::of(K::Protocol, "bad opcode"), "WebSocket protocol error: bad opcode"},
      {WsError::of(K::WriteBufferFull), "Write buffer is full"},
      {WsError::of(K::Utf8), "UTF-8 encoding error"},
      {WsError::of(K::AttackAttempt), "Attack attempt detected"},
      {WsError::of(K::Url, "URL scheme not supported"), "URL error: URL scheme not supported"},
      {WsError::http(403), "HTTP error: 403"},
      {WsError::of(K::HttpFormat, "bad version"), "HTTP format error: bad version"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // error_from wraps every WsError as Error::WebSocket, its text prefixed with WebSocket error:.
    Error e = error_from(c.error);
    EXPECT_TRUE(e.is<Error::WebSocket>());
    EXPECT_EQ(e.to_string(), "WebSocket error: " + c.text);
  }
}

TEST(DxWsErrors, FailedConnectsAndUpgradesOverRealSockets) {
  // One fake serves every case; a case that carries raw_reply scripts the fake's whole answer to
  // its upgrade.
  FakeDxTradeHttp fake;
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string name;
    std::optional<std::string> raw_reply;  // the fake's whole answer to the upgrade
    std::string base;
    std::string prefix;  // of the display text
    // exact compares the whole text; otherwise only the prefix is fixed, the rest coming from the
    // HTTP parser or the TLS library.
    bool exact = false;
  } cases[] = {
      {"nothing listens",
       {},
       quillterm::testing::unreachable_base_url(),
       "WebSocket error: IO error: Connection refused",
       true},
      {"upgrade refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", fake.base_url(),
       "WebSocket error: HTTP error: 403", true},
      {"answer is not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", fake.base_url(),
       "WebSocket error: HTTP format error: "},
      {"101 without the key's answer",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       fake.base_url(),
       "WebSocket error: WebSocket protocol error: The WebSocket handshake Sec-WebSocket-Accept "
       "field is missing",
       true},
      {"scheme without WebSocket",
       {},
       "ftp://127.0.0.1:" + port,
       "WebSocket error: URL error: URL scheme not supported",
       true},
      {"TLS to a plain server", {}, "https://127.0.0.1:" + port, "WebSocket error: TLS error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases without a raw reply never reach the fake's WebSocket side: nothing listens, the
    // scheme is refused, or TLS fails against the plain port before any upgrade.
    if (c.raw_reply) fake.ws().script({.raw_reply = c.raw_reply});
    auto r = handshake(c.base, "SID=abc", quick());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<Error::WebSocket>());
    if (c.exact)
      EXPECT_EQ(r.error().to_string(), c.prefix);
    else
      EXPECT_THAT(r.error().to_string(), StartsWith(c.prefix));
  }
}

// A TLS server on 127.0.0.1 with a fresh self-signed certificate for
// 127.0.0.1: no system root vouches for it, so a client that checks its peer
// must refuse it. Serves one handshake attempt.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    // The context keeps its own references to the certificate and key, so the local ones are freed
    // just below.
    SSL_CTX_use_certificate(ctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    // acceptor_ is already bound to port 0, so the system has picked a free port, read here for
    // base_url.
    port_ = acceptor_.local_endpoint().port();
    // One accept and one server handshake, whose result is ignored; if the accept fails the thread
    // returns at once.
    thread_ = std::thread([this] {
      boost::asio::ip::tcp::socket sock(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) return;
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(sock, ctx_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
    });
  }
  // Waits for the thread, so it returns only once the thread's accept, and handshake if any, are
  // over.
  ~SelfSignedTlsServer() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  // Declared after ioc_, which it uses, and bound in its initialiser, before the constructor body
  // reads its port.
  boost::asio::ip::tcp::acceptor acceptor_{ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(DxWsErrors, AnUnverifiableCertificateIsRefused) {
  SelfSignedTlsServer server;
  // The server signs its own certificate, held by no trust store the client reads, so verification
  // fails in the TLS handshake.
  auto r = handshake(server.base_url(), "SID=abc", quick());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("WebSocket error: TLS error: "));
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("certificate verify failed"));
}

// ---- the upgrade ----

TEST(DxWsUpgrade, CarriesExactlyTheSevenHeadersAndAFreshKey) {
  FakeDxTradeHttp fake;
  const std::string base = fake.base_url() + "/trade";
  // Two scripted connections, one per handshake, each sending ACCOUNTS and then a close, so each
  // snapshot ends early.
  for (int i = 0; i < 2; ++i)
    fake.ws().script(
        {.steps = {FakeWsStep::text(accounts_frame("A1", "true", {})), FakeWsStep::close()}});
  auto first = handshake(base, "SID=abc; lang=en", quick());
  ASSERT_TRUE(first) << first.error();
  // An empty cookie is still sent, as an empty Cookie header.
  auto second = handshake(base, "", quick());
  ASSERT_TRUE(second) << second.error();

  ASSERT_EQ(fake.ws().count(), 2u);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < 2; ++i) {
    const auto up = fake.ws().connection(i).upgrade;
    EXPECT_EQ(up.method, "GET");
    // Both upgrades target the base's path followed by /client/connector and the query.
    EXPECT_EQ(up.target, "/trade/client/connector?" + std::string(kQuery));
    auto key = up.header("Sec-WebSocket-Key").value_or("");
    // 24 base64 characters, which must decode to the 16 bytes of a WebSocket key.
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(base64_decoded_size(key), 16u) << key;
    keys.insert(key);
    EXPECT_THAT(
        up.headers,
        UnorderedElementsAre(Pair("Host", "127.0.0.1:" + std::to_string(fake.port())),
                             Pair("Cookie", i == 0 ? "SID=abc; lang=en" : ""), Pair("Origin", base),
                             Pair("Connection", "Upgrade"), Pair("Upgrade", "websocket"),
                             Pair("Sec-WebSocket-Version", "13"), Pair("Sec-WebSocket-Key", key)));
  }
  EXPECT_EQ(keys.size(), 2u) << "every upgrade makes a new key";
  // The six built headers plus the key the socket added.
  EXPECT_EQ(first->socket.sent_headers().size(), 7u);
}

// ---- the snapshot ----

TEST(DxWsHandshake, SnapshotFillsTheStateAndACloseEndsItEarly) {
  FakeDxTradeHttp fake;
  // The first frame carries tracking id A ahead of the accounts; it is followed by orders of two
  // accounts, routes, destinations and one locate.
  auto steps = texts({
      kTidA + "|" +
          accounts_frame("A1", "true", {account_json("A1", "true"), account_json("B2", "false")}),
      orders_frame("A1", "O1") + orders_frame("B2", "X"),
      routes_frame("A1", "ROUTE_A"),
      destinations_frame({"D1", "D2"}),
      locate_frame("L1"),
  });
  steps.push_back(FakeWsStep::close());
  fake.ws().script({.steps = steps});
  Timings t = quick();
  t.phase2 = 5000ms;  // only the close can end it this soon
  auto start = Clock::now();
  auto h = handshake(fake.base_url(), "SID=abc", t);
  ASSERT_TRUE(h) << h.error();
  // Well under phase 2's 5 s: the close ended the snapshot.
  EXPECT_LT(ms_since(start), 4000);
  const AppState& s = h->state;
  EXPECT_EQ(s.status, "Connected");
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(h->tracking_id, kTidA);
  EXPECT_EQ(s.current_account_id(), "A1");
  ASSERT_EQ(s.accounts.size(), 2u);
  // Of the two order lists only A1's, the current account's, is in the state.
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].orderId, "O1");
  // Routes are kept per account and per asset type.
  EXPECT_EQ(s.default_routes.at("A1").at("STOCK"), "ROUTE_A");
  EXPECT_THAT(s.short_locate_destinations, ElementsAre("D1", "D2"));
  ASSERT_EQ(s.short_locates.size(), 1u);
  EXPECT_FALSE(h->socket.is_open()) << "the platform closed the stream";
}

TEST(DxWsHandshake, PlatformThatSendsNothingStillConnects) {
  FakeDxTradeHttp fake;
  // The fake drops the connection without sending anything; the handshake still succeeds, with an
  // empty state and no tracking id.
  fake.ws().script({.steps = {FakeWsStep::drop()}});
  auto h = handshake(fake.base_url(), "", quick());
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->state.status, "Connected");
  EXPECT_TRUE(h->state.connected);
  EXPECT_TRUE(h->state.accounts.empty());
  EXPECT_EQ(h->tracking_id, "");
}

TEST(DxWsHandshake, TrackingIdReplacedInPhaseOneOnlyFilledInPhaseTwo) {
  const std::string accounts = accounts_frame("A1", "true", {});
  // Phase one ends with the ACCOUNTS frame: up to it each new id replaces the one before, after it
  // an id is taken only if none is set. A, B, ACCOUNTS, C gives B; ACCOUNTS, C, D gives C.
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::string expected;
  } cases[] = {
      {"A then B, C after ACCOUNTS", {kTidA + "|", kTidB + "|", accounts, kTidC + "|"}, kTidB},
      {"none before ACCOUNTS, then C and D", {accounts, kTidC + "|", kTidD + "|"}, kTidC},
      {"the ACCOUNTS frame's own id is phase one",
       {kTidA + "|", kTidB + "|" + accounts, kTidC + "|"},
       kTidB},
      {"none at all", {accounts}, ""},
  };
  for (const auto& c : cases) {
    FakeDxTradeHttp fake;
    auto steps = texts(c.frames);
    steps.push_back(FakeWsStep::close());
    fake.ws().script({.steps = steps});
    auto h = handshake(fake.base_url(), "", quick());
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(h->tracking_id, c.expected) << c.name;
  }
}

TEST(DxWsHandshake, PhaseTwoEndsTheSnapshotAndLaterFramesStayOnTheSocket) {
  FakeDxTradeHttp fake;
  // ACCOUNTS at 300 ms, then the late ORDERS 900 ms later, at about 1200 ms.
  fake.ws().script(
      {.steps = {FakeWsStep::wait(300ms), FakeWsStep::text(accounts_frame("A1", "true", {})),
                 FakeWsStep::wait(900ms), FakeWsStep::text(orders_frame("A1", "LATE"))}});
  Timings t = quick();  // phase 1 1500 ms, phase 2 300 ms, reads of 100 ms
  auto start = Clock::now();
  auto h = handshake(fake.base_url(), "", t);
  const double took = ms_since(start);
  ASSERT_TRUE(h) << h.error();
  // 300 ms until ACCOUNTS plus phase 2's 300 ms, with 20 ms of slack for timer precision.
  EXPECT_GE(took, 300 + 300 - 20);
  EXPECT_LT(took, 300 + 900) << "phase 2 ended before the late frame came";
  EXPECT_EQ(h->state.current_account_id(), "A1");
  // LATE came after the handshake returned, so it is not in the state.
  EXPECT_TRUE(h->state.orders.empty());

  // The frame after the snapshot is the stream's first.
  h->socket.set_read_timeout(5000ms);
  auto m = h->socket.read();
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->kind, WsMessage::Kind::Text);
  EXPECT_EQ(m->data, orders_frame("A1", "LATE"));
}

TEST(DxWsHandshake, WithoutAccountsPhaseOneRunsOutAndSilenceStretchesIt) {
  FakeDxTradeHttp fake;
  {
    // Orders with no account: without an ACCOUNTS frame, phase 1 runs its full 600 ms.
    fake.ws().script({.steps = {FakeWsStep::text(orders_frame("", "O1"))}});
    Timings t = quick();
    t.phase1 = 600ms;
    auto start = Clock::now();
    auto h = handshake(fake.base_url(), "", t);
    ASSERT_TRUE(h);
    EXPECT_GE(ms_since(start), 600 - 20);
    EXPECT_LT(ms_since(start), 3000);
    // No account becomes current, but the snapshot's orders are still kept.
    EXPECT_EQ(h->state.current_account_id(), std::nullopt);
    EXPECT_EQ(h->state.orders.size(), 1u);
  }
  {
    // The deadline is only checked between reads: a read waits its whole
    // time-out on a silent platform.
    Timings t = quick();
    t.phase1 = 200ms;
    t.snapshot_read_timeout = 900ms;
    auto start = Clock::now();
    auto h = handshake(fake.base_url(), "", t);
    ASSERT_TRUE(h);
    // 900 ms, not the 200 ms of phase 1: the first read waits out its time-out before the deadline
    // is looked at.
    EXPECT_GE(ms_since(start), 900 - 20);
  }
}

TEST(DxWsHandshake, ApplyMessageAppliesEveryEventInOrder) {
  // apply_message used outside the handshake: the three messages of one frame are applied in their
  // order.
  AppState s = AppState::make();
  auto frame = types::parse_atmosphere_frame(accounts_frame("A1", "true", {}) +
                                             orders_frame("A1", "O1") + orders_frame("A1", "O2"));
  ASSERT_EQ(frame.messages.size(), 3u);
  for (auto& m : frame.messages) apply_message(s, std::move(m));
  EXPECT_EQ(s.current_account_id(), "A1");
  ASSERT_EQ(s.orders.size(), 1u);
  EXPECT_EQ(s.orders[0].orderId, "O2") << "the later list replaces the earlier";
}

// ---- the socket ----

class SocketTest : public ::testing::Test {
 protected:
  // A fresh fake per test; open connects straight to it with no handshake, so the first read sees
  // the first scripted step.
  FakeDxTradeHttp fake;

  Socket open(std::vector<FakeWsStep> steps = {}) {
    fake.ws().script({.steps = std::move(steps)});
    auto req = build_upgrade_request(fake.base_url(), "SID=abc");
    // EXPECT rather than ASSERT, since ASSERT only works in functions returning void; on failure a
    // default Socket comes back.
    EXPECT_TRUE(req);
    auto s = Socket::connect(*req);
    EXPECT_TRUE(s) << s.error().to_string();
    return s ? std::move(*s) : Socket();
  }
};

TEST_F(SocketTest, ReadTimeOutsLoseNothingOfAMessageArrivingLater) {
  const std::string big(200 * 1024, 'x');
  // Steps 350 ms apart against reads of 100 ms: the fragmented message is split across time-outs,
  // and a 200 KiB frame follows.
  Socket s = open({FakeWsStep::wait(350ms), FakeWsStep::fragment("{\"part\":", false),
                   FakeWsStep::wait(350ms), FakeWsStep::fragment("1}", true),
                   FakeWsStep::wait(350ms), FakeWsStep::text(big)});
  s.set_read_timeout(100ms);
  std::vector<std::string> texts;
  int timeouts = 0;
  auto start = Clock::now();
  while (texts.size() < 2 && ms_since(start) < 10000) {
    auto m = s.read();
    if (!m) {
      // A time-out is an Io error with timed_out set; it leaves the socket open and the part of a
      // message already read kept.
      ASSERT_TRUE(m.error().timed_out) << m.error().to_string();
      EXPECT_EQ(m.error().kind, WsError::Kind::Io);
      ++timeouts;
      continue;
    }
    ASSERT_EQ(m->kind, WsMessage::Kind::Text);
    texts.emplace_back(m->data);
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "{\"part\":1}") << "a message begun before a time-out arrives whole";
  EXPECT_EQ(texts[1], big);
  // Three waits of 350 ms, each spanning about three read time-outs.
  EXPECT_GE(timeouts, 6);
  EXPECT_TRUE(s.is_open());
}

// Every message is read into the one buffer the socket keeps and is seen there, not copied:
// a day's list of orders in one message does not cost a buffer of its size for each push.
TEST_F(SocketTest, EveryMessageIsSeenInTheOneBufferTheSocketKeeps) {
  // 2 MiB, read first to fix the buffer; the same text comes again later in two fragments.
  const std::string big(2 * 1024 * 1024, 'o');
  Socket s = open({FakeWsStep::text(big), FakeWsStep::text("small"),
                   FakeWsStep::fragment(big.substr(0, 1000), false),
                   FakeWsStep::fragment(big.substr(1000), true), FakeWsStep::binary("\x01")});
  s.set_read_timeout(5000ms);
  auto first = s.read();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->data, big);
  // Every later message, small, reassembled or binary, must start at this same address: a
  // message's data is overwritten by the next read, so a caller that keeps it must copy it.
  const char* const buffer = first->data.data();
  const std::vector<std::pair<WsMessage::Kind, std::string>> then = {
      {WsMessage::Kind::Text, "small"},
      {WsMessage::Kind::Text, big},
      {WsMessage::Kind::Binary, "\x01"}};
  for (const auto& [kind, text] : then) {
    auto m = s.read();
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->data, text);
    EXPECT_EQ(static_cast<const void*>(m->data.data()), static_cast<const void*>(buffer));
  }
}

TEST_F(SocketTest, PingsBinaryAndCloseAreReportedAsSuch) {
  // A ping is reported as a message of its own, then binary, text and a close with code 4001 and
  // its reason.
  Socket s = open({FakeWsStep::ping("p"), FakeWsStep::binary("\x01\x02"), FakeWsStep::text("t"),
                   FakeWsStep::close(4001, "session expired")});
  s.set_read_timeout(3000ms);
  std::vector<WsMessage::Kind> kinds;
  WsMessage close;
  for (int i = 0; i < 4; ++i) {
    auto m = s.read();
    ASSERT_TRUE(m) << m.error().to_string();
    kinds.push_back(m->kind);
    if (m->kind == WsMessage::Kind::Close) {
      close = *m;
      break;
    }
  }
  using K = WsMessage::Kind;
  EXPECT_THAT(kinds, ElementsAre(K::Ping, K::Binary, K::Text, K::Close));
  EXPECT_EQ(close.close_code, 4001);
  EXPECT_EQ(close.data, "session expired");
  EXPECT_FALSE(s.is_open());
  // After the close, read and write both fail; the bare WsError text lacks the WebSocket error:
  // prefix that error_from adds.
  auto again = s.read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Trying to work with closed connection");
  auto w = s.write_text("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(error_from(w.error()).to_string(),
            "WebSocket error: Trying to work with closed connection");
  // connection_ended waits up to 3 s for the fake to see this connection end.
  ASSERT_TRUE(connection_ended(fake.ws(), 0, 3000ms));
  EXPECT_TRUE(fake.ws().connection(0).client_closed) << "the client answered the close";
}

TEST_F(SocketTest, StreamFailuresHaveTheirTexts) {
  struct Case {
    std::string name;
    FakeWsStep step;
    std::string text;
  } cases[] = {
      {"text that is not UTF-8", FakeWsStep::text("caf\xC3"), "UTF-8 encoding error"},
      {"connection dropped without a close", FakeWsStep::drop(),
       "WebSocket protocol error: Connection reset without closing handshake"},
  };
  // Each case gets its own connection: invalid UTF-8 text and a drop without a close frame fail
  // the read with these texts and leave the socket closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket s = open({c.step});
    s.set_read_timeout(3000ms);
    auto m = s.read();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.text);
    EXPECT_FALSE(s.is_open());
  }
}

TEST_F(SocketTest, WritesTextFramesAndClosesWithoutACode) {
  Socket s = open();
  ASSERT_TRUE(s.write_text(R"({"type":"X"})"));
  ASSERT_TRUE(s.write_text("second"));
  // close sends a close frame without a status code, as close_code at the fake shows.
  ASSERT_TRUE(s.close());
  ASSERT_TRUE(connection_ended(fake.ws(), 0, 3000ms));
  auto c = fake.ws().connection(0);
  ASSERT_EQ(c.received.size(), 2u);
  EXPECT_TRUE(c.received[0].text);
  EXPECT_EQ(c.received[0].data, R"({"type":"X"})");
  EXPECT_EQ(c.received[1].data, "second");
  EXPECT_TRUE(c.client_closed);
  EXPECT_EQ(c.close_code, std::nullopt);
  // After close, writes fail, and a second close reports the closed connection.
  EXPECT_FALSE(s.write_text("after"));
  EXPECT_FALSE(s.close()) << "a second close reports the closed connection";
}

// ---- the stream thread ----

std::vector<std::string> kinds_of(const std::vector<BrokerEvent>& evs) {
  // names follows the order of BrokerEvent's alternatives, because index() picks the name; the two
  // lists must stay in step.
  static const char* const names[] = {
      "Accounts",          "AccountSwitched", "AccountMetrics", "Orders",
      "Positions",         "Instruments",     "PriceUpdate",    "ShortLocateDestinations",
      "ShortLocateUpdate", "OrderRejection",  "OrderMessage",   "Ladder",
      "TimeAndSale",       "DefaultRoutes",   "UserSettings",   "Idle"};
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(names[e.value.index()]);
  return out;
}

TEST_F(SocketTest, StreamSendsEventsInOrderAndIdleWhenSilent) {
  // The first frame gives ORDERS and an AAPL quote; the ping, the binary frame and the tracked
  // HEARTBEAT give no event; the MSFT quote gives the third; silence then gives Idle.
  Socket s =
      open({FakeWsStep::text(kTidA + "|" + orders_frame("A1", "O1") + quote_frame("AAPL", 1.5)),
            FakeWsStep::ping(), FakeWsStep::binary("bin"),
            FakeWsStep::text(tracked(envelope("HEARTBEAT", "{}"))),
            FakeWsStep::text(quote_frame("MSFT", 2.5))});
  // A read time-out of 300 ms, after which an Idle is sent.
  auto started = stream(std::move(s), 300ms);
  ASSERT_TRUE(started) << started.error();
  // Detached, so the test ends without waiting for the thread.
  started->thread.detach();
  std::vector<BrokerEvent> evs;
  while (evs.size() < 4) {
    auto r = started->events.recv_timeout(5000ms);
    ASSERT_EQ(r.status, RecvStatus::Value) << "after " << evs.size() << " events";
    evs.push_back(std::move(*r.value));
  }
  EXPECT_THAT(kinds_of(evs), ElementsAre("Orders", "PriceUpdate", "PriceUpdate", "Idle"))
      << "pings, binary frames and unknown messages make no event";
  EXPECT_EQ(evs[1].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "AAPL");
  EXPECT_EQ(evs[2].get_if<BrokerEvent::PriceUpdate>()->quote.symbol, "MSFT");

  // Silence goes on: one Idle per read time-out.
  auto start = Clock::now();
  auto idle = started->events.recv_timeout(5000ms);
  ASSERT_EQ(idle.status, RecvStatus::Value);
  EXPECT_TRUE(idle.value->is<BrokerEvent::Idle>());
  // About one 300 ms time-out after the Idle before; 200 leaves room for timing.
  EXPECT_GE(ms_since(start), 200);
}

// The platform may push the same list again: the stream says so, for the UI
// thread to take only what changed; another account's list is its own chain.
TEST_F(SocketTest, StreamStampsEachOrderListAgainstTheOneBefore) {
  // A1's list, the same A1 list again, then B2's first list in the same frame.
  Socket s = open({FakeWsStep::text(kTidA + "|" + orders_frame("A1", "O1")),
                   FakeWsStep::text(orders_frame("A1", "O1") + orders_frame("B2", "X"))});
  auto started = stream(std::move(s), 300ms);
  ASSERT_TRUE(started) << started.error();
  started->thread.detach();
  std::vector<BrokerEvent::Orders> lists;
  while (lists.size() < 3) {
    auto r = started->events.recv_timeout(5000ms);
    ASSERT_EQ(r.status, RecvStatus::Value) << "after " << lists.size() << " lists";
    if (const auto* o = r.value->get_if<BrokerEvent::Orders>()) lists.push_back(*o);
  }
  for (const auto& l : lists) ASSERT_TRUE(l.change);
  // An account's first list has base 0: nothing to compare it with.
  EXPECT_EQ(lists[0].change->base, 0u);
  // The repeat is stamped against the first list's stamp, with its one order counted and nothing
  // changed.
  EXPECT_EQ(lists[1].change->base, lists[0].change->list);
  EXPECT_EQ(lists[1].change->base_size, 1u);
  EXPECT_TRUE(lists[1].change->changed.empty());
  EXPECT_EQ(lists[2].account_id, "B2");
  // B2's list starts its own chain from 0.
  EXPECT_EQ(lists[2].change->base, 0u);
}

// The snapshot's list is stamped too, and the stream goes on from that stamp: the same list
// pushed again after the connect is taken by what changed, not as a new list (which would
// leave the snapshot's orders and the pushed ones both alive).
TEST(DxWsHandshake, TheStreamStampsAgainstTheSnapshotsLists) {
  FakeDxTradeHttp fake;
  // Snapshot with A1 and O1; the same list again 900 ms later, after phase 2's 300 ms has ended,
  // so it is left for the stream.
  fake.ws().script(
      {.steps = {FakeWsStep::text(accounts_frame("A1", "true", {}) + orders_frame("A1", "O1")),
                 FakeWsStep::wait(900ms), FakeWsStep::text(orders_frame("A1", "O1"))}});
  auto h = handshake(fake.base_url(), "", quick());
  ASSERT_TRUE(h) << h.error();
  AppState& state = h->state;
  ASSERT_EQ(state.orders.size(), 1u);
  ASSERT_NE(state.orders_stamp, 0u) << "the snapshot's list is stamped";

  // The handshake's stamper continues the snapshot's numbering; no StreamEnd is given here.
  auto started = DxTradeStreamer(std::move(h->socket), nullptr, std::move(h->stamper)).start();
  ASSERT_TRUE(started) << started.error();
  started->thread.detach();
  std::optional<BrokerEvent::Orders> pushed;
  while (!pushed) {
    auto r = started->events.recv_timeout(5000ms);
    ASSERT_EQ(r.status, RecvStatus::Value) << "the pushed list did not come";
    if (auto* o = r.value->get_if<BrokerEvent::Orders>()) pushed = std::move(*o);
  }
  ASSERT_TRUE(pushed->change);
  EXPECT_EQ(pushed->change->base, state.orders_stamp) << "the same list follows the snapshot";
  EXPECT_EQ(pushed->change->base_size, 1u);
  EXPECT_TRUE(pushed->change->changed.empty());

  // Taken as a patch of nothing: the state keeps the snapshot's order.
  const Order* kept = &state.orders[0];
  // base matches orders_stamp and nothing changed, so the list is patched in place and the same
  // Order object stays.
  EXPECT_EQ(state.apply_orders(*pushed), AppState::OrdersTaken::Patched);
  ASSERT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(&state.orders[0], kept);
  EXPECT_EQ(state.orders[0].orderId, "O1");
}

TEST_F(SocketTest, StreamEndsWhenThePeerClosesOrDropsAndSaysWhy) {
  struct Case {
    std::string name;
    FakeWsStep end;
    bool disconnected_first;
    // The reason StreamEnd holds once the channel is closed: a close gives its code and text, a
    // drop the error text, and a close after disconnected() nothing.
    std::optional<std::string> reason;
  } cases[] = {
      {"close", FakeWsStep::close(), false, "stream closed by the platform, code 1000"},
      {"close with a reason", FakeWsStep::close(4001, "session expired"), false,
       "stream closed by the platform, code 4001: session expired"},
      {"drop", FakeWsStep::drop(), false,
       "WebSocket error: WebSocket protocol error: Connection reset without closing handshake"},
      {"close after a disconnect", FakeWsStep::close(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp platform;
    platform.ws().script({.steps = {FakeWsStep::text(orders_frame("A1", "O1"))}});
    auto req = build_upgrade_request(platform.base_url(), "");
    ASSERT_TRUE(req);
    auto s = Socket::connect(*req);
    ASSERT_TRUE(s);
    auto end = std::make_shared<StreamEnd>();
    // A 10 s read time-out, so no Idle can come within the waits below.
    auto started = stream(std::move(*s), 10000ms, end);
    ASSERT_TRUE(started);
    auto first = started->events.recv_timeout(5000ms);
    ASSERT_EQ(first.status, RecvStatus::Value);
    EXPECT_TRUE(first.value->is<BrokerEvent::Orders>());
    EXPECT_EQ(end->reason(), std::nullopt) << "the stream has not ended";
    if (c.disconnected_first) end->disconnected();
    // push sends the end step on connection 0 while the stream waits in its read.
    platform.ws().push(0, c.end);
    // The thread ends and drops its sender: the channel closes, no Idle came, and the
    // reason is there as soon as the channel is seen closed.
    auto last = started->events.recv_timeout(5000ms);
    EXPECT_EQ(last.status, RecvStatus::Closed);
    EXPECT_EQ(end->reason(), c.reason);
    // The closed channel shows the thread is ending, so join returns.
    started->thread.join();
  }
}

TEST_F(SocketTest, StreamEndsOnItsNextEventOnceTheReceiverIsGone) {
  Socket s = open();
  auto end = std::make_shared<StreamEnd>();
  auto started = stream(std::move(s), 20000ms, end);
  ASSERT_TRUE(started);
  { auto gone = std::move(started->events); }
  auto start = Clock::now();
  // The thread learns the receiver is gone only when it tries to send this frame's event; it then
  // closes the socket with no code.
  fake.ws().push(0, FakeWsStep::text(orders_frame("A1", "O1")));
  ASSERT_TRUE(connection_ended(fake.ws(), 0, 5000ms));
  EXPECT_LT(ms_since(start), 5000) << "well before the 20 s read time-out";
  auto c = fake.ws().connection(0);
  EXPECT_TRUE(c.client_closed) << "the thread closes the socket";
  EXPECT_EQ(c.close_code, std::nullopt);
  started->thread.join();
  EXPECT_EQ(end->reason(), std::nullopt) << "a receiver that went away loses no connection";
}

TEST_F(SocketTest, StreamEndsAfterTheNextTimeOutOnceTheReceiverIsGone) {
  Socket s = open();
  // No frame comes: the first 300 ms time-out makes an Idle whose send fails, and the thread
  // closes the socket.
  auto started = stream(std::move(s), 300ms);
  ASSERT_TRUE(started);
  { auto gone = std::move(started->events); }
  ASSERT_TRUE(connection_ended(fake.ws(), 0, 5000ms));
  EXPECT_TRUE(fake.ws().connection(0).client_closed);
  started->thread.join();
}

// ---- keep-alive ----

constexpr KeepAlive kQuickKeepAlive{.quiet = 300ms, .answer = 300ms};

TEST_F(SocketTest, AQuietPlatformIsPingedAndItsPongsKeepTheStream) {
  Socket s = open();
  auto end = std::make_shared<StreamEnd>();
  // Reads of 200 ms; 300 ms without bytes sends a ping, and the fake's pong is bytes heard, so the
  // stream goes on.
  auto started = stream(std::move(s), 200ms, end, kQuickKeepAlive);
  ASSERT_TRUE(started);
  ASSERT_TRUE(fake.ws().wait_until([](const auto& c) { return c[0].pings >= 3; }, 5000ms))
      << "one ping per quiet spell, each answered";
  // An Idle from the read time-outs shows the thread still runs.
  EXPECT_EQ(started->events.recv_timeout(1000ms).status, RecvStatus::Value) << "still running";
  EXPECT_EQ(end->reason(), std::nullopt);
  EXPECT_FALSE(fake.ws().connection(0).ended);
  { auto gone = std::move(started->events); }
  started->thread.join();
}

TEST_F(SocketTest, APlatformThatKeepsSendingIsNeverPinged) {
  Socket s = open();
  auto started = stream(std::move(s), 200ms, nullptr, kQuickKeepAlive);
  ASSERT_TRUE(started);
  const auto start = Clock::now();
  // A frame every 100 ms, well inside the 300 ms quiet spell.
  while (ms_since(start) < 1500) {
    fake.ws().push(0, FakeWsStep::text(tracked("X")));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(fake.ws().connection(0).pings, 0u);
  EXPECT_FALSE(fake.ws().connection(0).ended);
  { auto gone = std::move(started->events); }
  started->thread.join();
}

TEST_F(SocketTest, AStalledLinkEndsTheStreamBecauseThePlatformStoppedAnswering) {
  // The proxy forwards between client and fake until stall() stops it.
  StallProxy proxy(fake.port());
  fake.ws().script({.steps = {FakeWsStep::text(orders_frame("A1", "O1"))}});
  auto req = build_upgrade_request(proxy.base_url(), "");
  ASSERT_TRUE(req);
  auto s = Socket::connect(*req);
  ASSERT_TRUE(s) << s.error().to_string();
  auto end = std::make_shared<StreamEnd>();
  // 300 ms quiet plus 300 ms for the answer: the thread ends about 600 ms after the last bytes,
  // checked against 2 s below.
  auto started = stream(std::move(*s), 200ms, end, kQuickKeepAlive);
  ASSERT_TRUE(started);
  auto first = started->events.recv_timeout(5000ms);
  ASSERT_EQ(first.status, RecvStatus::Value);
  EXPECT_TRUE(first.value->is<BrokerEvent::Orders>());

  proxy.stall();
  const auto stalled = Clock::now();
  RecvStatus last = RecvStatus::Value;
  while (last == RecvStatus::Value && ms_since(stalled) < 5000)
    last = started->events.recv_timeout(5000ms).status;
  EXPECT_EQ(last, RecvStatus::Closed);
  EXPECT_LT(ms_since(stalled), 2000) << "quiet, then no answer: well within a second here";
  EXPECT_EQ(end->reason(), "the platform stopped answering");
  started->thread.join();
  EXPECT_FALSE(fake.ws().connection(0).ended) << "a stalled link closes nothing by itself";
  proxy.resume();
}

// Heard means bytes: one frame of a megabyte on a slow link takes far longer than the quiet
// spell and the answer's wait together, and a pong would only come behind it. The link is alive
// all along: nothing is pinged while its bytes come, and the whole frame arrives.
TEST_F(SocketTest, AFrameOfAMegabyteOnASlowLinkKeepsTheStream) {
  StallProxy proxy(fake.port());
  // One ORDERS envelope for A1 whose single order carries a text of 1 MiB.
  const std::string whole = tracked(envelope(
      "ORDERS", fmt::format(R"([{{"orderId":"BIG","text":"{}"}}])", std::string(1 << 20, 'n')),
      R"("A1")"));
  fake.ws().script({.steps = {FakeWsStep::text(whole)}});
  proxy.throttle(400 * 1024);  // some 2.6 s for the frame, twice quiet + answer
  auto req = build_upgrade_request(proxy.base_url(), "");
  ASSERT_TRUE(req);
  auto s = Socket::connect(*req);
  ASSERT_TRUE(s) << s.error().to_string();
  auto end = std::make_shared<StreamEnd>();
  // Quiet 600 ms plus answer 600 ms, 1.2 s in all, is far less than the frame's time on the
  // throttled link.
  auto started = stream(std::move(*s), 200ms, end, {.quiet = 600ms, .answer = 600ms});
  ASSERT_TRUE(started);
  bool got = false;
  const auto start = Clock::now();
  while (!got && ms_since(start) < 15000) {
    auto r = started->events.recv_timeout(15000ms);
    if (r.status != RecvStatus::Value) break;
    if (auto* o = std::get_if<BrokerEvent::Orders>(&r.value->value))
      got = o->orders.size() == 1 && o->orders[0].orderId == "BIG";
    // While the frame's bytes come in, the link is not quiet.
    if (!got) EXPECT_EQ(end->quiet_seconds(), std::nullopt);
  }
  EXPECT_TRUE(got) << "the whole frame, after " << ms_since(start) << " ms";
  EXPECT_GT(ms_since(start), 1500) << "the link was slow";
  EXPECT_EQ(end->reason(), std::nullopt);
  EXPECT_EQ(fake.ws().connection(0).pings, 0u) << "its bytes kept the link heard";
  proxy.throttle(0);
  { auto gone = std::move(started->events); }
  started->thread.join();
}

// While the ping waits for its answer the link is quiet, and the handle can say for how long:
// the whole seconds since the last bytes. Before the ping, and once the link has ended, it says
// nothing.
TEST_F(SocketTest, AStalledLinkIsQuietFromThePingUntilItIsLost) {
  StallProxy proxy(fake.port());
  fake.ws().script({.steps = {FakeWsStep::text(orders_frame("A1", "O1"))}});
  auto req = build_upgrade_request(proxy.base_url(), "");
  ASSERT_TRUE(req);
  auto s = Socket::connect(*req);
  ASSERT_TRUE(s) << s.error().to_string();
  auto end = std::make_shared<StreamEnd>();
  // Quiet 1200 ms before the ping, 1500 ms for the answer: quiet_seconds says something only once
  // the ping is out, about 1.2 s after the stall, in whole seconds, so its first value is 1; the
  // link is lost at about 2.7 s.
  auto started = stream(std::move(*s), 200ms, end, {.quiet = 1200ms, .answer = 1500ms});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->events.recv_timeout(5000ms).status, RecvStatus::Value);

  proxy.stall();
  const auto stalled = Clock::now();
  std::optional<std::int64_t> quiet;
  double first_quiet_ms = 0;
  // Polled every 20 ms until the ping has gone out.
  while (!quiet && ms_since(stalled) < 5000) {
    quiet = end->quiet_seconds();
    if (!quiet) std::this_thread::sleep_for(20ms);
  }
  first_quiet_ms = ms_since(stalled);
  ASSERT_TRUE(quiet) << "the ping went unanswered";
  EXPECT_GE(first_quiet_ms, 1100) << "nothing is said before the ping";
  EXPECT_EQ(*quiet, 1);
  RecvStatus last = RecvStatus::Value;
  while (last == RecvStatus::Value && ms_since(stalled) < 6000)
    last = started->events.recv_timeout(6000ms).status;
  EXPECT_EQ(last, RecvStatus::Closed);
  EXPECT_EQ(end->reason(), "the platform stopped answering");
  EXPECT_EQ(end->quiet_seconds(), std::nullopt) << "a lost link is no quiet one";
  started->thread.join();
  proxy.resume();
}

// ---- the trader's stop ----

// A quiet platform leaves the stream thread waiting in a read of the program's own five
// seconds. Ending the connection (disconnect, or the last holder letting the handle go) must
// end that wait at once, over ws and wss alike: the thread closes the socket with a close
// frame, sends nothing more and reports no lost connection.
TEST(DxWsStreamStop, EndingTheConnectionEndsTheThreadOfAQuietStreamAtOnce) {
  // A CA made for this test and named in SSL_CERT_FILE, so the wss cases verify the fake's
  // certificate.
  TestCa ca("quillterm stop CA");
  TempDir dir;
  const auto ca_file = dir.path() / "ca.pem";
  quillterm::testing::write_file(ca_file, ca.cert_pem());
  ScopedEnv trust("SSL_CERT_FILE", ca_file.c_str());
  const auto cert = ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}});

  enum class Stop { Disconnect, HandleReleased };
  struct Case {
    const char* name;
    bool tls;
    Stop stop;
    bool receiver_gone_first;  // as the quit does it; else the receiver still listens
  } cases[] = {
      {"ws, disconnect", false, Stop::Disconnect, false},
      {"ws, handle released after the receiver", false, Stop::HandleReleased, true},
      {"wss, disconnect after the receiver", true, Stop::Disconnect, true},
      {"wss, handle released", true, Stop::HandleReleased, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An optional, because one constructor serves TLS with cert and the other plain ws.
    std::optional<FakeDxTradeHttp> fake;
    if (c.tls)
      fake.emplace(cert);
    else
      fake.emplace();
    ASSERT_EQ(fake->base_url().starts_with("https://"), c.tls);
    fake->ws().script({.steps = {FakeWsStep::text(orders_frame("A1", "O1"))}});
    auto req = build_upgrade_request(fake->base_url(), "");
    ASSERT_TRUE(req);
    auto socket = Socket::connect(*req);
    ASSERT_TRUE(socket) << socket.error().to_string();
    auto agent = HttpAgent::create({.timeout = 1500ms});
    ASSERT_TRUE(agent);
    auto end = std::make_shared<StreamEnd>();
    // The handle and the streamer are given the same end, so the stop reaches the thread's read
    // through it.
    auto handle = std::make_shared<DxTradeHandle>(DxTradeHandle::Fields{
        .base_url = fake->base_url(), .agent = std::move(*agent), .stream_end = end});
    auto started = DxTradeStreamer(std::move(*socket), end).start();
    ASSERT_TRUE(started) << started.error();
    // Held in an optional so a case can drop the receiver before the stop.
    std::optional<Receiver<BrokerEvent>> events = std::move(started->events);
    auto first = events->recv_timeout(5000ms);
    ASSERT_EQ(first.status, RecvStatus::Value);
    EXPECT_TRUE(first.value->is<BrokerEvent::Orders>());
    if (c.receiver_gone_first) events.reset();
    // The platform says nothing more: the thread is in its read's wait.
    std::this_thread::sleep_for(200ms);

    const auto stop = Clock::now();
    if (c.stop == Stop::Disconnect)
      handle->disconnect();
    else
      handle.reset();
    const bool ended = connection_ended(fake->ws(), 0, 2500ms);
    // A joinable std::thread destroyed as ASSERT leaves would call std::terminate, so it is
    // detached first.
    if (!ended) started->thread.detach();  // it ends with the fake's connection
    ASSERT_TRUE(ended) << "long before the five-second read time-out";
    started->thread.join();
    EXPECT_LT(ms_since(stop), 2500);
    EXPECT_TRUE(fake->ws().connection(0).client_closed) << "closed with a close frame";
    // If the receiver still listens, the channel closes with no Idle sent.
    if (events) {
      EXPECT_EQ(events->recv_timeout(1000ms).status, RecvStatus::Closed) << "no Idle";
    }
    EXPECT_EQ(end->reason(), std::nullopt) << "the trader's stop is no lost connection";
  }
}

}  // namespace
}  // namespace quillterm::dxtrade::ws
