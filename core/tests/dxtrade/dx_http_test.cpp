// The HTTP agent against the fake platform on 127.0.0.1: default headers,
// the agent's own cookie store beside the caller's Cookie header, redirects,
// error statuses and their texts, body rules (gzip, size limit, UTF-8, cut-off
// bodies), time-outs, connection reuse and the environment's proxies.
// Also the cookie jar and the text helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <string>
#include <thread>

#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::FakeHttpResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds an agent with the given time limit, thirty seconds unless a test passes a shorter one. A
// failed create is recorded as a test failure through EXPECT_TRUE before the value is moved out.
HttpAgent make_agent(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto a = HttpAgent::create({.timeout = timeout});
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

// Builds a GET with no body. Every other request field keeps its default, including max_body,
// which one test later clears by hand.
HttpRequest get(std::string url, HeaderList headers = {}) {
  return HttpRequest{.method = "GET", .url = std::move(url), .headers = std::move(headers)};
}

// Each test gets its own fake server and agent, so cookies, connections and recorded requests
// never carry over between tests. url("/x") is the fake's base URL followed by "/x".
class AgentTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the fake exists before the agent is made and
  // outlives it on teardown.
  FakeDxTradeHttp fake;
  HttpAgent agent = make_agent();
  std::string url(std::string_view path) const { return fake.base_url() + std::string(path); }
};

// The first request carries no caller headers and gets all three defaults. The second shows that a
// caller's Accept or Accept-Encoding replaces the default, so each name arrives exactly once.
TEST_F(AgentTest, AddsUserAgentAndDefaultAcceptHeadersOnlyWhenTheCallerHasNone) {
  fake.route("GET", "/x", FakeHttpResponse::text(200, "ok"));
  ASSERT_TRUE(agent.send(get(url("/x"))));
  ASSERT_TRUE(agent.send(get(url("/x"), {{"Accept", "text/html"}, {"Accept-Encoding", "br"}})));
  auto reqs = fake.requests_to("/x");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(reqs[0].header_values("User-Agent"), ElementsAre(std::string(kUserAgent)));
  EXPECT_THAT(reqs[0].header_values("Accept"), ElementsAre("*/*"));
  EXPECT_THAT(reqs[0].header_values("Accept-Encoding"), ElementsAre("gzip"));
  EXPECT_THAT(reqs[1].header_values("Accept"), ElementsAre("text/html"));
  EXPECT_THAT(reqs[1].header_values("Accept-Encoding"), ElementsAre("br"));
}

// A Range header alone is enough to make the agent leave out Accept-Encoding entirely, not even
// the default gzip. The range itself goes out unchanged.
TEST_F(AgentTest, OffersNoEncodingForARangedRequest) {
  fake.route("GET", "/x", FakeHttpResponse::text(200, "ok"));
  ASSERT_TRUE(agent.send(get(url("/x"), {{"Range", "bytes=0-1"}})));
  auto reqs = fake.requests_to("/x");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].header_values("Accept-Encoding"), IsEmpty());
  EXPECT_THAT(reqs[0].header_values("Range"), ElementsAre("bytes=0-1"));
}

// One header list is used for all three methods. It includes an empty Cookie value, which must
// still be sent in its place. A POST with an empty body gets Content-Length 0, and no request gets
// a Content-Type or Expect the caller did not give.
TEST_F(AgentTest, SendsCallerHeadersInOrderWithEmptyValuesAndNothingOfItsOwnForBodies) {
  fake.route("POST", "/p", FakeHttpResponse::text(200, "ok"));
  fake.route("PUT", "/p", FakeHttpResponse::text(200, "ok"));
  fake.route("DELETE", "/p", FakeHttpResponse::text(200, "ok"));
  HeaderList h = {{"X-B", "2"}, {"X-A", "1"}, {"Cookie", ""}, {"X-C", "3"}};
  ASSERT_TRUE(agent.send({.method = "POST", .url = url("/p"), .headers = h, .body = ""}));
  ASSERT_TRUE(agent.send(
      {.method = "PUT", .url = url("/p"), .headers = h, .body = std::string(3000, 'x')}));
  ASSERT_TRUE(agent.send({.method = "DELETE", .url = url("/p"), .headers = h}));
  auto reqs = fake.requests_to("/p");
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> order;
  // Only the X- headers and Cookie are kept, so headers the agent or client adds (Host,
  // User-Agent, Content-Length) cannot disturb the order check.
  for (const auto& [k, v] : reqs[0].headers)
    if (k.starts_with("X-") || k == "Cookie") order.push_back(k + "=" + v);
  EXPECT_THAT(order, ElementsAre("X-B=2", "X-A=1", "Cookie=", "X-C=3"));
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_THAT(reqs[0].header_values("Content-Length"), ElementsAre("0"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, std::string(3000, 'x'));
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].body, "");
  for (const auto& r : reqs) {
    EXPECT_THAT(r.header_values("Content-Type"), IsEmpty());
    EXPECT_THAT(r.header_values("Expect"), IsEmpty());
  }
}

// /hop sets HOP on a redirect and /set sets AG on the final answer. Both land in the agent's own
// store, which later goes out as a second Cookie header next to the caller's JAR=3.
TEST_F(AgentTest, KeepsCookiesOfEveryResponseAndSendsThemBesideTheCallersCookieHeader) {
  fake.route("GET", "/hop",
             FakeHttpResponse::redirect("/set").header("Set-Cookie", "HOP=1; Path=/"));
  fake.route("GET", "/set", FakeHttpResponse::text(200, "ok").header("Set-Cookie", "AG=2; Path=/"));
  fake.route("GET", "/next", FakeHttpResponse::text(200, "ok"));
  ASSERT_TRUE(agent.send(get(url("/hop"))));
  ASSERT_TRUE(agent.send(get(url("/next"), {{"Cookie", "JAR=3"}})));
  auto next = fake.requests_to("/next");
  ASSERT_EQ(next.size(), 1u);
  auto cookies = next[0].header_values("Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_THAT(cookies, ::testing::Contains("JAR=3"));
  // The test does not fix the order of the two Cookie headers, so it takes whichever one is not
  // the caller's.
  std::string agents = cookies[0] == "JAR=3" ? cookies[1] : cookies[0];
  EXPECT_THAT(agents, HasSubstr("HOP=1"));
  EXPECT_THAT(agents, HasSubstr("AG=2"));
}

// Routes /r0 through /r5 each redirect to the next number, and /r6 answers. Starting at /r1 takes
// five hops; starting at /r0 takes six, one more than allowed.
TEST_F(AgentTest, FollowsAtMostFiveRedirects) {
  for (int i = 0; i < 6; ++i)
    fake.route("GET", "/r" + std::to_string(i),
               FakeHttpResponse::redirect("/r" + std::to_string(i + 1)));
  fake.route("GET", "/r6", FakeHttpResponse::text(200, "end"));

  auto five = agent.send(get(url("/r1")));  // r1 -> ... -> r6: five hops
  ASSERT_TRUE(five) << five.error().message;
  EXPECT_EQ(five->body, "end");
  EXPECT_EQ(five->url, url("/r6"));
  EXPECT_EQ(five->first_url, url("/r1"));
  // redirected() is true here because url and first_url differ after the hops.
  EXPECT_TRUE(five->redirected());

  auto six = agent.send(get(url("/r0")));
  ASSERT_FALSE(six);
  // Too many redirects is a failure with no status attached, not an HTTP status error.
  EXPECT_FALSE(six.error().is_status());
}

// 301, 302 and 303 turn a POST, PUT or DELETE into a bodiless GET. 307 and 308 keep both the
// method and the body.
TEST_F(AgentTest, RedirectsChangeTheMethodAsBrowsersDo) {
  struct Case {
    int status;
    std::string method;
    std::string then;  // the method that reaches the target
    bool keeps_body;
  };
  const std::vector<Case> cases = {
      {301, "POST", "GET", false}, {302, "PUT", "GET", false},      {302, "DELETE", "GET", false},
      {303, "POST", "GET", false}, {303, "GET", "GET", false},      {307, "PUT", "PUT", true},
      {307, "POST", "POST", true}, {308, "DELETE", "DELETE", true}, {308, "POST", "POST", true},
  };
  // /to answers every method, so whichever method the redirect produces finds a route.
  for (const auto& m : {"GET", "POST", "PUT", "DELETE"})
    fake.route(m, "/to", FakeHttpResponse::text(200, "landed"));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    // Requests are cleared for each case, so requests_to("/to") sees only this case's single
    // landing.
    fake.clear_requests();
    fake.route(c.method, "/from", FakeHttpResponse::redirect("/to", c.status));
    HttpRequest req{.method = c.method,
                    .url = url("/from"),
                    .headers = {{"Content-Type", "application/json"}, {"X-Keep", "1"}}};
    // A GET is sent without a body, which is why its 303 case checks only the method.
    if (c.method != "GET") req.body = R"({"a":1})";
    auto r = agent.send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(r->url, url("/to"));
    auto to = fake.requests_to("/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0].method, c.then);
    // Caller headers other than those describing the body survive every kind of redirect.
    EXPECT_THAT(to[0].header_values("X-Keep"), ElementsAre("1"));
    if (c.keeps_body) {
      EXPECT_EQ(to[0].body, R"({"a":1})");
      EXPECT_THAT(to[0].header_values("Content-Type"), ElementsAre("application/json"));
    } else {
      // Once the method becomes GET, the body, its Content-Length and, for a request that had a
      // body, its Content-Type are all dropped.
      EXPECT_EQ(to[0].body, "");
      EXPECT_THAT(to[0].header_values("Content-Length"), IsEmpty());
      if (c.method != "GET") {
        EXPECT_THAT(to[0].header_values("Content-Type"), IsEmpty());
      }
    }
  }
}

TEST_F(AgentTest, ARedirectToAnotherOriginDropsTheCallersCookieHeader) {
  const std::string other = fmt::format("http://localhost:{}/to", fake.port());
  fake.route("GET", "/same", FakeHttpResponse::redirect("/to"));
  fake.route("GET", "/away", FakeHttpResponse::redirect(other));
  fake.route("GET", "/to", FakeHttpResponse::text(200, "ok"));
  ASSERT_TRUE(agent.send(get(url("/same"), {{"Cookie", "JAR=1"}})));
  ASSERT_TRUE(agent.send(get(url("/away"), {{"Cookie", "JAR=1"}})));
  auto to = fake.requests_to("/to");
  ASSERT_EQ(to.size(), 2u);
  EXPECT_THAT(to[0].header_values("Cookie"), ElementsAre("JAR=1"));
  EXPECT_THAT(to[1].header_values("Cookie"), IsEmpty());
  EXPECT_EQ(to[1].header("Host"), fmt::format("localhost:{}", fake.port()));
}

// libcurl would send a URL without a scheme as plain http: the agent sends only what names
// http or https, and follows a redirect only to those two.
TEST_F(AgentTest, SendsOnlyOverHttpOrHttpsAndFollowsNoRedirectElsewhere) {
  // Three URLs are refused before any connection is made: one without a scheme, one ftp and one
  // ws. Each error reports sent as false, and the message repeats the URL exactly as given.
  fake.route("POST", "/login", FakeHttpResponse::text(200, "in"));
  const std::string host = fmt::format("127.0.0.1:{}", fake.port());
  for (const std::string& at : {host + "/login", "ftp://" + host + "/login", "ws://" + host}) {
    SCOPED_TRACE(at);
    auto r = agent.send(HttpRequest{.method = "POST", .url = at, .body = "secret"});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().sent);
    EXPECT_EQ(
        r.error().message,
        fmt::format("builder error for url ({}): the URL must begin with https:// or http://", at));
  }
  // Zero connections proves that none of the refused requests reached the socket stage.
  EXPECT_EQ(fake.connections(), 0u);
  auto upper = agent.send(HttpRequest{.method = "POST", .url = "HTTP://" + host + "/login"});
  ASSERT_TRUE(upper) << upper.error().message;
  EXPECT_EQ(upper->body, "in");

  const std::string elsewhere = "ftp://" + host + "/login";
  // A 307 keeps the method and body, so following this redirect would post the body to the ftp
  // URL; the agent refuses the hop instead. The message names the starting URL and the refused
  // target.
  fake.route("POST", "/away", FakeHttpResponse::redirect(elsewhere, 307));
  auto r = agent.send(HttpRequest{.method = "POST", .url = url("/away"), .body = "secret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            fmt::format("error sending request for url ({}): redirect to {} refused: not http or "
                        "https",
                        url("/away"), elsewhere));
  EXPECT_EQ(fake.requests_to("/login").size(), 1u) << "only the upper-case request arrived";
}

// Every status from 400 through 599 is an error. describe() gives only the URL and status, while
// the converted Error text also appends the body, which is empty for 503 and so leaves a trailing
// ": ".
TEST_F(AgentTest, ErrorStatusesBecomeHttpErrorsWithStatusUrlAndBody) {
  struct Case {
    int status;
    std::string body;
  };
  for (const auto& c :
       {Case{400, "B"}, Case{401, "{\"error\":\"bad password\"}"}, Case{503, ""}, Case{599, "x"}}) {
    fake.route("GET", "/e", FakeHttpResponse::text(c.status, c.body));
    auto r = agent.send(get(url("/e")));
    ASSERT_FALSE(r) << c.status;
    ASSERT_TRUE(r.error().is_status());
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().describe(), fmt::format("{}: status code {}", url("/e"), c.status));
    Error e = error_from(r.error());
    EXPECT_TRUE(e.is<Error::Http>());
    EXPECT_EQ(e.to_string(),
              fmt::format("HTTP error: HTTP {} from {}: {}", c.status, url("/e"), c.body));
  }
  // 399 is below the error range, so the send succeeds even though 399 is not a usual success
  // code.
  fake.route("GET", "/ok", FakeHttpResponse::text(399, "fine"));
  EXPECT_TRUE(agent.send(get(url("/ok"))));
}

// After a redirect, describe() names the final URL and the first one. The converted Error names
// only the final URL plus its body.
TEST_F(AgentTest, AnErrorStatusAfterARedirectNamesBothUrls) {
  fake.route("GET", "/old", FakeHttpResponse::redirect("/gone"));
  fake.route("GET", "/gone", FakeHttpResponse::text(404, "nope"));
  auto r = agent.send(get(url("/old")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(),
            fmt::format("{}: status code 404 (redirected from {})", url("/gone"), url("/old")));
  EXPECT_EQ(error_from(r.error()).to_string(),
            fmt::format("HTTP error: HTTP 404 from {}: nope", url("/gone")));
}

// With no response at all there is no status. describe() is then just the client's message, and
// the converted text prefixes it with "HTTP error: ".
TEST(AgentFailure, NoResponseIsAnErrorWithTheClientsText) {
  HttpAgent agent = make_agent();
  std::string base = quillterm::testing::unreachable_base_url();
  auto r = agent.send(get(base + "/x"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_status());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(r.error().describe(), r.error().message);
  Error e = error_from(r.error());
  EXPECT_TRUE(e.is<Error::Http>());
  EXPECT_EQ(e.to_string(), "HTTP error: " + r.error().message);
}

// A bare server on 127.0.0.1 for one connection: it reads the request's header block, and its
// whole body or none of it, then resets the connection (a zero linger time sends RST).
class ResetAfterReading {
 public:
  // The socket is bound to the loopback address with port 0, so the kernel picks a free port,
  // which getsockname reads back into the same struct. The listen backlog is 1 because exactly one
  // client is served.
  explicit ResetAfterReading(bool read_body) : read_body_(read_body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(a.sin_port);
    // The serving thread starts only after port_ is set, so url() is valid as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The destructor shuts the listener down so a blocked accept returns an error, which makes
  // serve() return before the join.
  ~ResetAfterReading() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got its client
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/api/orders/single", port_); }

 private:
  // Reads until the blank line that ends the header block. It then either stops at once or keeps
  // reading until Content-Length more bytes have arrived, and finally closes the connection with a
  // reset.
  void serve() {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      // head_end is searched for only until it is found. After that it points just past the
      // "\r\n\r\n", so head_end + want is the end of the whole request.
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        head_end += 4;
        // Only a match inside the header block counts. from_chars stops at the "\r" after the
        // digits; without the header, want stays 0 and the body wait ends at once.
        const auto at = got.find("Content-Length: ");
        if (at != std::string::npos && at < head_end)
          std::from_chars(got.data() + at + 16, got.data() + head_end, want);
        if (!read_body_) break;
      }
      // For example, with a 300-byte header block and a 16 MiB body, the loop needs got.size() to
      // reach 300 + 16777216 before it stops.
      if (head_end != std::string::npos && got.size() >= head_end + want) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // A closed or failed connection ends the read early, and the reset below still happens.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // A linger time of zero makes close() abort the connection with RST instead of an orderly FIN,
    // and any unread request bytes are discarded.
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(c);
  }

  bool read_body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Only a request that went out whole may have been acted on. A body far larger than the
// socket buffers can hold shows the difference: reset once the platform has read it all, the
// request went out; reset after its headers alone, it never did.
TEST(AgentFailure, ARequestCountsAsSentOnlyOnceItWentOutWhole) {
  HttpAgent agent = make_agent(std::chrono::seconds(20));
  // 16 << 20 is 16777216 bytes. When the server resets after reading only the headers, most of
  // this body has not left the client yet.
  const std::string body(16 << 20, 'b');
  for (bool read_body : {true, false}) {
    SCOPED_TRACE(read_body ? "reset after the whole request" : "reset after the headers");
    ResetAfterReading server(read_body);
    auto r = agent.send(HttpRequest{.method = "POST", .url = server.url(), .body = body});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_status());
    EXPECT_FALSE(r.error().timed_out);
    // sent and unanswered both follow read_body: they are true only in the run where the server
    // read the request to its end.
    EXPECT_EQ(r.error().sent, read_body) << r.error().message;
    EXPECT_EQ(r.error().unanswered(), read_body) << r.error().message;
  }
}

// The gzip body is 100003 bytes once decoded. In /bad, a lone 0xFF and a three-byte sequence cut
// short after two bytes each become one U+FFFD (EF BF BD).
TEST_F(AgentTest, DecodesGzipBodiesAndReadsTextAsLossyUtf8) {
  fake.route("GET", "/gz", [] {
    FakeHttpResponse r = FakeHttpResponse::text(200, std::string(100000, 'z') + "end");
    r.gzip = true;
    return r;
  }());
  fake.route("GET", "/bad",
             FakeHttpResponse::text(200,
                                    "a\xff"
                                    "b\xe2\x82"));
  auto gz = agent.send(get(url("/gz")));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->text().value(), std::string(100000, 'z') + "end");
  auto bad = agent.send(get(url("/bad")));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text().value(),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// A body of exactly kMaxTextBody bytes is readable as text. One byte more still gives a successful
// send with status 200, but text() then fails with a "too big" message.
TEST_F(AgentTest, TextBodiesHoldAtMostTenMebibytes) {
  fake.route("GET", "/exact", FakeHttpResponse::text(200, std::string(kMaxTextBody, 'a')));
  fake.route("GET", "/over", FakeHttpResponse::text(200, std::string(kMaxTextBody + 1, 'a')));

  auto exact = agent.send(get(url("/exact")));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->text().value().size(), kMaxTextBody);

  auto over = agent.send(get(url("/over")));
  ASSERT_TRUE(over) << "an oversized body is a reading failure, not a failed request";
  EXPECT_EQ(over->status, 200);
  ASSERT_FALSE(over->text());
  EXPECT_THAT(over->text().error().message, HasSubstr("too big"));

  // Without a limit the whole body arrives; the text rule still refuses it.
  HttpRequest unlimited = get(url("/over"));
  // Clearing max_body lets the full kMaxTextBody + 1 bytes into body, yet text() applies its own
  // limit and still fails.
  unlimited.max_body = std::nullopt;
  auto whole = agent.send(unlimited);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), kMaxTextBody + 1);
  EXPECT_FALSE(whole->text());

  // An error status whose body cannot be read converts with the empty text.
  fake.route("GET", "/big-error", FakeHttpResponse::text(500, std::string(kMaxTextBody + 1, 'e')));
  auto err = agent.send(get(url("/big-error")));
  ASSERT_FALSE(err);
  EXPECT_EQ(error_from(err.error()).to_string(),
            fmt::format("HTTP error: HTTP 500 from {}: ", url("/big-error")));
}

// The fake stops after 10 of the 1000 promised bytes. The status line and headers already arrived,
// so send succeeds, and only text() reports the failure.
TEST_F(AgentTest, ABodyCutOffAfterTheHeadersIsAReadFailureOfAResponse) {
  fake.route("GET", "/cut", [] {
    FakeHttpResponse r = FakeHttpResponse::text(200, std::string(1000, 'c'));
    r.cut_body_after = 10;
    return r;
  }());
  auto r = agent.send(get(url("/cut")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->text());
  EXPECT_FALSE(r->text().error().message.empty());
}

// The 300 ms limit covers reading the body, not just waiting for headers. A 2 s wait before the
// headers fails send with timed_out. A 2 s wait before the body lets send succeed but makes text()
// fail with the timed_out error code.
TEST(AgentTimeout, TheLimitCoversTheWholeRequest) {
  FakeDxTradeHttp fake;
  HttpAgent agent = make_agent(std::chrono::milliseconds(300));
  fake.route("GET", "/slow", [] {
    FakeHttpResponse r = FakeHttpResponse::text(200, "late");
    r.delay = std::chrono::seconds(2);
    return r;
  }());
  fake.route("GET", "/slow-body", [] {
    FakeHttpResponse r = FakeHttpResponse::text(200, "late body");
    r.body_delay = std::chrono::seconds(2);
    return r;
  }());

  auto before = agent.send(get(fake.base_url() + "/slow"));
  ASSERT_FALSE(before);
  EXPECT_FALSE(before.error().is_status());
  EXPECT_TRUE(before.error().timed_out);

  auto during = agent.send(get(fake.base_url() + "/slow-body"));
  ASSERT_TRUE(during) << "the headers arrived in time";
  ASSERT_FALSE(during->text());
  EXPECT_EQ(during->text().error().code, std::make_error_code(std::errc::timed_out));
}

// Three sequential requests to the same fake share one connection.
TEST_F(AgentTest, KeepsIdleConnectionsForReuse) {
  fake.route("GET", "/a", FakeHttpResponse::text(200, "1"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent.send(get(url("/a"))));
  EXPECT_EQ(fake.connections(), 1u);
}

// The login stores S=1 in the agent's own cookie store. /work echoes back the Cookie header it
// received, so each of the 4 × 10 = 40 concurrent requests must carry S=1. There may be at most
// one connection per thread plus the login's, five in all.
TEST_F(AgentTest, ServesSeveralThreadsAtOnceWithOneCookieStore) {
  fake.route("GET", "/login", FakeHttpResponse::text(200, "ok").header("Set-Cookie", "S=1"));
  fake.route("GET", "/work", [](const FakeHttpRequest& r) {
    FakeHttpResponse resp = FakeHttpResponse::text(200, r.header("Cookie").value_or("none"));
    resp.delay = std::chrono::milliseconds(5);
    return resp;
  });
  ASSERT_TRUE(agent.send(get(url("/login"))));
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = agent.send(get(url("/work")));
        if (r && r->body == "S=1") ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(fake.connections(), static_cast<size_t>(kThreads + 1));
}

// Each proxy variable points at an unreachable address and no_proxy is cleared. The agent is built
// only after the environment is set, so any proxy setting would already have been picked up;
// reaching the fake directly shows none was used.
TEST_F(AgentTest, UsesNoProxyWhateverTheEnvironmentSays) {
  std::string dead = quillterm::testing::unreachable_base_url();
  quillterm::testing::ScopedEnv a("http_proxy", dead.c_str());
  quillterm::testing::ScopedEnv b("HTTP_PROXY", dead.c_str());
  quillterm::testing::ScopedEnv c("ALL_PROXY", dead.c_str());
  quillterm::testing::ScopedEnv d("all_proxy", dead.c_str());
  quillterm::testing::ScopedEnv e("no_proxy", nullptr);
  quillterm::testing::ScopedEnv f("NO_PROXY", nullptr);
  HttpAgent fresh = make_agent();
  fake.route("GET", "/direct", FakeHttpResponse::text(200, "direct"));
  auto r = fresh.send(get(url("/direct")));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "direct");
}

// %41 is passed through undecoded and & and = are left alone; only the space is escaped, as %20.
TEST_F(AgentTest, QueriesGoOutUnescapedExceptWhatNoUrlMayHold) {
  fake.route("GET", "/q", FakeHttpResponse::text(200, "ok"));
  ASSERT_TRUE(agent.send(get(url("/q?text=A&B=C%41&x=BRK B"))));
  auto reqs = fake.requests_to("/q");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "text=A&B=C%41&x=BRK%20B");
}

// A CR LF inside a header value fails the send before anything reaches the fake.
TEST_F(AgentTest, RefusesHeaderValuesWithLineBreaks) {
  fake.route("GET", "/h", FakeHttpResponse::text(200, "ok"));
  auto r = agent.send(get(url("/h"), {{"X-CSRF-Token", "abc\r\nX-Evil: 1"}}));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_status());
  EXPECT_THAT(fake.requests(), IsEmpty());
}

// The jar keeps only the text before the first ';'. Name and value are split at the first '=' and
// trimmed of whitespace, so " a = b=c " gives a and b=c. A first part with no '=' stores nothing,
// while an empty name or empty value is stored. The last case shows non-ASCII leading and trailing
// bytes and a tab trimmed away, leaving k and v.
TEST(CookieJar, StoresNameAndValueOfEachSetCookie) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> stored;
  };
  const Case cases[] = {
      {"SID=abc; Path=/; HttpOnly", std::pair<std::string, std::string>{"SID", "abc"}},
      {" a = b=c ; x", std::pair<std::string, std::string>{"a", "b=c"}},
      {"flag", std::nullopt},
      {"flag; a=b", std::nullopt},
      {"id=; Max-Age=0", std::pair<std::string, std::string>{"id", ""}},
      {"=v", std::pair<std::string, std::string>{"", "v"}},
      {"\xC2\xA0k\xE2\x80\x83=\xE3\x80\x80v\t", std::pair<std::string, std::string>{"k", "v"}},
  };
  for (const auto& c : cases) {
    auth::CookieJar jar;
    jar.merge_set_cookie(c.header);
    if (!c.stored) {
      EXPECT_TRUE(jar.empty()) << c.header;
    } else {
      EXPECT_EQ(jar.cookies().size(), 1u) << c.header;
      auto it = jar.cookies().find(c.stored->first);
      ASSERT_NE(it, jar.cookies().end()) << c.header;
      EXPECT_EQ(it->second, c.stored->second) << c.header;
    }
  }
}

// Set-Cookie is matched in any letter case and X-Set-Cookie is ignored. The later SID=two replaces
// SID=one, and old=1 from before the merge stays. to_header_string joins the pairs in key order
// with "; ", and an empty jar gives an empty string.
TEST_F(AgentTest, JarMergesEverySetCookieOfAResponseAndLaterValuesWin) {
  fake.route("GET", "/c",
             FakeHttpResponse::text(200, "ok")
                 .header("Set-Cookie", "SID=one; Path=/")
                 .header("set-cookie", "lang=en")
                 .header("SET-COOKIE", "SID=two")
                 .header("X-Set-Cookie", "no=pe"));
  auto r = agent.send(get(url("/c")));
  ASSERT_TRUE(r);
  auth::CookieJar jar;
  jar.merge_set_cookie("old=1");
  jar.merge_from_response(*r);
  EXPECT_EQ(jar.cookies(),
            (std::map<std::string, std::string>{{"SID", "two"}, {"lang", "en"}, {"old", "1"}}));
  EXPECT_EQ(jar.to_header_string(), "SID=two; lang=en; old=1");
  EXPECT_EQ(auth::CookieJar().to_header_string(), "");
}

// A sequence that is a valid prefix but is cut off becomes one U+FFFD. Bytes that cannot belong to
// any valid sequence, such as an overlong lead, a surrogate or a code point above U+10FFFF, are
// replaced one per byte; four bytes give four replacements.
TEST(TextHelpers, LossyUtf8ReplacesEachBrokenSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // euro sign
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // emoji
      {"\x80", R},                               // stray continuation
      {"\xC0\xAF", R + R},                       // overlong lead
      {"\xED\xA0\x80", R + R + R},               // surrogate
      {"\xE2\x82"
       "x",
       R + "x"},                            // truncated, then ASCII
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},                  // truncated at the end
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

// The count is in UTF-8 characters: asking for 2 of three two-byte characters returns 4 bytes. A
// shorter input comes back whole.
TEST(TextHelpers, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("abcdef", 3), "abc");
  EXPECT_EQ(first_chars("ab", 500), "ab");
  EXPECT_EQ(first_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(first_chars(std::string(600, 'x'), 500), std::string(500, 'x'));
}

}  // namespace
}  // namespace quillterm::dxtrade
