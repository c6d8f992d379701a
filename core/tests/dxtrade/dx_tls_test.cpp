// The DXtrade connect over https and wss against the fake platform in its TLS
// mode, with a CA and server certificates made for the test: both halves
// trust the store that SSL_CERT_FILE / SSL_CERT_DIR name, check host names,
// and refuse an unknown CA, a certificate for another name and an expired
// one, each with the error text of the half that refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/tests/dxtrade/dx_connect_support.hpp"
#include "dxtrade/trust_store.hpp"
#include "tests/fakes/test_certs.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using namespace stream_support;
using namespace connect_support;
using quillterm::testing::CertificateSpec;
using quillterm::testing::ScopedEnv;
using quillterm::testing::StderrCapture;
using quillterm::testing::TempDir;
using quillterm::testing::TestCa;
using quillterm::testing::TestCertificate;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the whole DXtrade connect, the HTTP login and switch and then the WebSocket snapshot,
// against the fake platform serving TLS with certificates from a test CA, and checks which trust
// store each half reads and what each half refuses. A static Pki makes the CAs, the server
// certificates and a CA file once for all tests. Each test points SSL_CERT_FILE or SSL_CERT_DIR
// somewhere through ScopedEnv, scripts the fake with serve, and calls run, which connects with the
// short waits of quick. Refusals are compared by their whole error text and by the requests or
// upgrades the fake did not receive.
ws::Timings quick() {
  ws::Timings t;
  t.snapshot_read_timeout = 100ms;
  t.phase1 = 1500ms;
  t.phase2 = 100ms;
  t.switch_pause = 50ms;
  t.drain_read_timeout = 50ms;
  t.drain = 100ms;
  t.settings_pause = 10ms;
  return t;
}

// One CA the client is told to trust, one it does not know, and the server
// certificates of the cases.
struct Pki {
  // The trusted CA: only its certificate is written to ca_file, which the tests name in
  // SSL_CERT_FILE.
  TestCa ca{"quillterm test CA"};
  // Written to no file here, so a certificate it signs cannot be traced to a root the client
  // trusts.
  TestCa stranger{"quillterm unknown CA"};
  TestCertificate good = ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}});
  TestCertificate unknown_ca = stranger.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}});
  // Names only other.example and no address, so it fails as a hostname mismatch for localhost and
  // as an IP address mismatch for 127.0.0.1.
  TestCertificate other_host = ca.issue({.dns = {"other.example"}});
  // Signed by the trusted CA for the right names, so expiry is its one reason to fail.
  TestCertificate expired = ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}, .expired = true});
  // Declared before ca_file, so the directory exists when ca_file is built from its path; it lasts
  // as long as the static Pki.
  TempDir dir;
  std::string ca_file = (dir.path() / "ca.pem").string();

  // Runs after every member above is built, so the CA's PEM is on disk before any test reads
  // pki().ca_file.
  Pki() { quillterm::testing::write_file(ca_file, ca.cert_pem()); }
};

// Built on first use and shared by every test, so the keys are generated once per run; C++ runs
// this initialisation once even with concurrent callers.
const Pki& pki() {
  static const Pki p;
  return p;
}

class TlsConnectTest : public ::testing::Test {
 protected:
  KeyringCredentials creds;

  // Connects to base_url with no account named and live trading off, using quick's waits;
  // everything written to stderr meanwhile is captured and handed back through err when err is
  // given.
  Result<BrokerSession> run(const std::string& base_url, std::string* err = nullptr) {
    StderrCapture cap;
    Config c = make_config(base_url, std::nullopt, /*allow_live=*/false);
    auto r = detail::connect(c, {.keyring_service = creds.service(), .timings = quick()});
    // Taken after the connect returns, success or not, so the text covers the whole attempt.
    std::string text = cap.finish();
    if (err) *err = text;
    return r;
  }

  // Scripts the login and account switch, then one stream frame holding tracking id kTidA,
  // accounts with A1 current and one order O1: the snapshot the successful connects check.
  static void serve(FakeDxTradeHttp& fake) {
    serve_login_and_switch(fake);
    fake.ws().script({.steps = {FakeWsStep::text(
                          kTidA + "|" + accounts_frame("A1", "true", {account_json("A1", "true")}) +
                          orders_frame("A1", "O1"))}});
  }
};

std::string with_host(std::string url, std::string_view host) {
  auto at = url.find("127.0.0.1");
  return url.replace(at, 9, host);
}

TEST_F(TlsConnectTest, WholeConnectOverHttpsAndWssTrustsTheCaOfSslCertFile) {
  ScopedEnv file("SSL_CERT_FILE", pki().ca_file.c_str());
  // Both forms, so the certificate's DNS name and its IP address are each checked against the
  // host.
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(std::string(host));
    FakeDxTradeHttp fake(pki().good);
    serve(fake);
    const std::string base = with_host(fake.base_url(), host);
    ASSERT_THAT(base, StartsWith("https://"));
    auto s = run(base);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->state.current_account_id(), "A1");
    ASSERT_EQ(s->state.orders.size(), 1u);
    EXPECT_EQ(s->state.orders[0].orderId, "O1");
    EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 1u);
    ASSERT_EQ(fake.ws().count(), 1u);
    EXPECT_EQ(fake.ws().connection(0).upgrade.header("Origin"), base);
  }
}

TEST_F(TlsConnectTest, SslCertDirServesBothHalvesToo) {
  TempDir certs;
  // A certificate directory is searched by hashed subject names, so the CA goes in under
  // hashed_name(), and SSL_CERT_FILE is cleared so the directory is the only source of trust.
  quillterm::testing::write_file(certs.path() / pki().ca.hashed_name(), pki().ca.cert_pem());
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", certs.path().c_str());
  // trust_store reads the environment when called, so it already sees the directory set just
  // above.
  EXPECT_EQ(trust_store().ca_dir, certs.path().string());
  FakeDxTradeHttp fake(pki().good);
  serve(fake);
  auto s = run(fake.base_url());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(fake.ws().count(), 1u);
}

// One bad certificate, the host to reach it by, and the exact tail each half adds to its error.
struct Refusal {
  const char* name;
  const TestCertificate* cert;
  std::string_view host;
  std::string http_reason;  // libcurl's words
  std::string ws_reason;    // OpenSSL's verdict on the WebSocket half
};

// Built anew on each call; the certificate pointers point into the static pki(), so they stay
// valid.
std::vector<Refusal> refusals() {
  return {
      {"unknown CA", &pki().unknown_ca, "127.0.0.1",
       "SSL certificate problem: unable to get local issuer certificate",
       "unable to get local issuer certificate"},
      {"another host name", &pki().other_host, "localhost",
       "SSL: no alternative certificate subject name matches target host name 'localhost'",
       "hostname mismatch"},
      {"another address", &pki().other_host, "127.0.0.1",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "IP address mismatch"},
      {"expired", &pki().expired, "127.0.0.1", "SSL certificate problem: certificate has expired",
       "certificate has expired"},
  };
}

TEST_F(TlsConnectTest, TheHttpHalfRefusesAndTheConnectFailsAtTheLoginPage) {
  ScopedEnv file("SSL_CERT_FILE", pki().ca_file.c_str());
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.name);
    // The bad certificate is served from the start, so the first request, to the login page at
    // base + /, fails in its TLS handshake.
    FakeDxTradeHttp fake(*c.cert);
    serve(fake);
    const std::string base = with_host(fake.base_url(), c.host);
    auto s = run(base);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<Error::Http>());
    EXPECT_EQ(
        s.error().to_string(),
        fmt::format("HTTP error: error sending request for url ({}/): {}", base, c.http_reason));
    EXPECT_TRUE(fake.requests().empty()) << "nothing may reach a refused platform";
  }
}

TEST_F(TlsConnectTest, TheWebSocketHalfRefusesAndTheConnectFailsAtTheHandshake) {
  ScopedEnv file("SSL_CERT_FILE", pki().ca_file.c_str());
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp fake(pki().good);
    serve(fake);
    // The login passes with the good certificate; the stream's own TLS
    // connection then meets the bad one.
    const TestCertificate* bad = c.cert;
    // The handler holds fake by reference and bad by value; both stay alive for this whole
    // iteration of the loop.
    fake.route("POST", "/api/auth/login", [&fake, bad](const testing::FakeHttpRequest&) {
      fake.use_identity(*bad);
      return FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})");
    });
    auto s = run(with_host(fake.base_url(), c.host));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is<Error::WebSocket>());
    EXPECT_EQ(
        s.error().to_string(),
        "WebSocket error: TLS error: certificate verify failed (SSL routines): " + c.ws_reason);
    // Exactly one login reached the fake before the stream's own TLS handshake was refused.
    EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 1u);
    EXPECT_EQ(fake.ws().count(), 0u) << "no upgrade may reach a refused platform";
  }
}

// A platform reached over https that redirects the login to plain http would have its body,
// the password, repeated in the clear (307 and 308 keep the body): the agent refuses to follow.
TEST_F(TlsConnectTest, ALoginRedirectedFromHttpsToPlainHttpIsNotFollowed) {
  ScopedEnv file("SSL_CERT_FILE", pki().ca_file.c_str());
  // A plain-http fake as the redirect target; its request log shows whether the password went on
  // to it.
  FakeDxTradeHttp plain;
  serve(plain);
  // 302 as well: the redirect from https to plain http is refused whatever the status, not only
  // for the statuses that keep the body.
  for (int status : {307, 308, 302}) {
    SCOPED_TRACE(status);
    FakeDxTradeHttp fake(pki().good);
    serve(fake);
    const std::string to = plain.base_url() + "/api/auth/login";
    fake.route("POST", "/api/auth/login", FakeHttpResponse::redirect(to, status));
    auto s = run(fake.base_url());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              fmt::format("HTTP error: error sending request for url ({}/api/auth/login): redirect "
                          "to {} refused: it leaves https for plain http",
                          fake.base_url(), to));
    // The https fake saw only the first login; the refused redirect was not retried against it.
    EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 1u);
  }
  EXPECT_TRUE(plain.requests().empty()) << "nothing went out over plain http";
}

TEST(TrustStore, DefaultsToTheSystemStoreAndTakesEachVariableForItsOwnHalf) {
  // Both variables cleared first, so system holds the defaults that each block below is compared
  // with.
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  TrustStore system = trust_store();
  {
    ScopedEnv f("SSL_CERT_FILE", "/nowhere/ca.pem");
    TrustStore s = trust_store();
    EXPECT_EQ(s.ca_file, "/nowhere/ca.pem") << "a named file is kept, so that it fails loudly";
    EXPECT_EQ(s.ca_dir, system.ca_dir);
  }
  {
    // Each variable changes only its own field; the other field keeps the system value.
    ScopedEnv d("SSL_CERT_DIR", "/nowhere");
    TrustStore s = trust_store();
    EXPECT_EQ(s.ca_file, system.ca_file);
    EXPECT_EQ(s.ca_dir, "/nowhere");
  }
  {
    ScopedEnv f("SSL_CERT_FILE", "");
    EXPECT_EQ(trust_store().ca_file, system.ca_file) << "an empty value names nothing";
  }
}

}  // namespace
}  // namespace quillterm::dxtrade
