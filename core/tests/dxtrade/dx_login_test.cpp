// The login (login page, CSRF token, JSON login) and the account switch
// against the fake platform: exact header sets in order, bodies, the jar's
// cookies, and what each failure turns into.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/session.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHeaders;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::FakeHttpResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Sent as Sec-CH-UA in both the page and the XHR header sets. The test below pins its length at 65
// bytes so any edit to it shows up.
const std::string kSecChUaText =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// The login page carries its token in a double-quoted content attribute after name="csrf"; tok-123
// is the token the login must return.
constexpr std::string_view kPage =
    R"(<html><head><meta name="csrf" content="tok-123"><title>Login</title></head></html>)";
// successful is the JSON boolean true, the only form the Failures table shows being accepted.
constexpr std::string_view kSuccess = R"({"loginInfoTO":{"successful":true,"user":"u"}})";

HttpAgent make_agent(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto a = HttpAgent::create({.timeout = timeout});
  EXPECT_TRUE(a.has_value());
  return std::move(*a);
}

// The headers a request carried, without those the HTTP client adds itself.
FakeHeaders own_headers(const FakeHttpRequest& r) {
  FakeHeaders out;
  // The order of the remaining headers is kept, so comparisons check the order as well as the set.
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "User-Agent" && k != "Content-Length") out.emplace_back(k, v);
  return out;
}

// Builds the expected XHR header list in order: five fixed headers, then X-CSRF-Token when a token
// is given, then the Sec- headers, Origin, Referer and Cookie. That makes 14 headers without a
// token and 15 with one.
FakeHeaders xhr(const std::string& base, const std::optional<std::string>& csrf,
                const std::string& cookie) {
  FakeHeaders h = {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"X-Requested-With", "XMLHttpRequest"},
  };
  if (csrf) h.emplace_back("X-CSRF-Token", *csrf);
  FakeHeaders rest = {
      {"Sec-CH-UA", kSecChUaText},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", base},
      {"Referer", base + "/"},
      {"Cookie", cookie},
  };
  // The rest is appended after the optional token, which puts the token between X-Requested-With
  // and Sec-CH-UA.
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

// A request's headers split into its Cookie values and everything else.
// libcurl's cookie engine (the agent's own store) sends its Cookie header
// ahead of the caller's and moves the caller's Cookie header next to it, so
// the two are compared apart from the rest of the set.
struct Split {
  FakeHeaders others;
  std::vector<std::string> cookies;
};
// Both parts keep their original order, so two Cookie headers are compared in the order they were
// sent.
Split split_cookies(const FakeHeaders& h) {
  Split s;
  for (const auto& kv : h) {
    if (kv.first == "Cookie")
      s.cookies.push_back(kv.second);
    else
      s.others.push_back(kv);
  }
  return s;
}

// The page route sets SID=page and lang=en, and the login answer sets SID=login and JSESSIONID=j1.
// The session jar ends with SID from the login, lang from the page and JSESSIONID.
TEST(Login, PageTokenAndLoginCarryTheHeaderSetsAndTheJar) {
  FakeDxTradeHttp fake;
  fake.route("GET", "/trade",
             FakeHttpResponse::html(200, std::string(kPage))
                 .header("Set-Cookie", "SID=page; Path=/; HttpOnly")
                 .header("Set-Cookie", "lang=en"));
  fake.route("POST", "/trade/api/auth/login",
             FakeHttpResponse::json(200, std::string(kSuccess))
                 .header("Set-Cookie", "SID=login; Path=/")
                 .header("Set-Cookie", "JSESSIONID=j1"));
  HttpAgent agent = make_agent();
  // A base URL with a path and two trailing slashes loses both slashes.
  std::string base = trim_base_url(fake.base_url() + "/trade//");
  ASSERT_EQ(base, fake.base_url() + "/trade");

  // The quote and backslash in the credentials must come out JSON-escaped in the body, with the
  // keys in the order password, then username.
  auto s = login(agent, base, "trader \"one\"", "p\\ss");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->csrf_token, "tok-123");
  EXPECT_EQ(s->jar.cookies(), (std::map<std::string, std::string>{
                                  {"JSESSIONID", "j1"}, {"SID", "login"}, {"lang", "en"}}));

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/trade");
  // The page request carries the browser navigation header set, with no X-Requested-With, CSRF
  // token or Cookie.
  EXPECT_EQ(own_headers(reqs[0]),
            (FakeHeaders{
                {"Accept",
                 "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
                 "image/apng,*/*;q=0.8"},
                {"Accept-Language", "en-US,en;q=0.9"},
                {"Accept-Encoding", "gzip, deflate, br, zstd"},
                {"Sec-CH-UA", kSecChUaText},
                {"Sec-CH-UA-Mobile", "?0"},
                {"Sec-CH-UA-Platform", "\"Linux\""},
                {"Sec-Fetch-Dest", "document"},
                {"Sec-Fetch-Mode", "navigate"},
                {"Sec-Fetch-Site", "none"},
                {"Sec-Fetch-User", "?1"},
                {"Upgrade-Insecure-Requests", "1"},
            }));
  EXPECT_EQ(kSecChUaText.size(), 65u);

  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/trade/api/auth/login");
  EXPECT_EQ(reqs[1].body, R"({"password":"p\\ss","username":"trader \"one\""})");
  Split login_headers = split_cookies(own_headers(reqs[1]));
  // Apart from cookies, the login request matches the XHR set without a token; the empty cookie
  // argument matters only for the Cookie entry, which is set aside here.
  EXPECT_EQ(login_headers.others, split_cookies(xhr(base, std::nullopt, "")).others);
  // The jar's header, and the agent's own store, which holds the page's cookies too.
  EXPECT_THAT(login_headers.cookies,
              ElementsAre(::testing::AllOf(HasSubstr("SID=page"), HasSubstr("lang=en")),
                          "SID=page; lang=en"));
}

// Three pages have no usable token: no meta at all, a meta without content, and a content value
// with no closing quote. The login is still posted, with an empty token.
TEST(Login, APageWithoutTokenStillLogsInWithAnEmptyToken) {
  for (std::string page : {"<html>no token</html>", R"(<meta name="csrf">)",
                           R"(<meta name="csrf" content="unterminated)"}) {
    FakeDxTradeHttp fake;
    fake.route("GET", "/", FakeHttpResponse::html(200, page));
    fake.route("POST", "/api/auth/login", FakeHttpResponse::json(200, std::string(kSuccess)));
    HttpAgent agent = make_agent();
    auto s = login(agent, trim_base_url(fake.base_url() + "/"), "u", "p");
    // The page request goes to the base URL itself, here the bare host.
    ASSERT_TRUE(s) << page;
    EXPECT_EQ(s->csrf_token, "") << page;
    EXPECT_EQ(fake.requests_to("/api/auth/login").size(), 1u);
  }
}

// The rules these cases show: name="csrf" must match exactly, in that letter case and with double
// quotes. The token is the first double-quoted content value after it, even in a later tag, and
// any content before the name is ignored. The value is taken as written, with no trimming or
// entity decoding, and the first csrf meta wins.
TEST(Login, CsrfTokenScrape) {
  struct Case {
    std::string page, token;
  };
  const Case cases[] = {
      {R"(<meta name="csrf" content="abc">)", "abc"},
      {R"(<meta content="first" name="csrf"><x content="second">)", "second"},
      {R"(<meta name="csrf"></head><div content="far">)", "far"},
      {R"(<meta name="csrf" content=" a&amp;b ">)", " a&amp;b "},
      {R"(<meta name="CSRF" content="abc">)", ""},
      {R"(<meta name='csrf' content="abc">)", ""},
      {R"(<meta name="csrf" content="">)", ""},
      {R"(<meta name="csrf" content='abc'>)", ""},
      {R"(<meta name="csrf" content="x"><meta name="csrf" content="y">)", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrape_csrf_token(c.page), c.token) << c.page;
}

// Failures of the page request become HTTP errors. An answer that is not a single JSON value
// becomes an IO error. A JSON answer whose loginInfoTO.successful is not the boolean true becomes
// a login failure that prints the answer with two-space indents and keys sorted, as the "false"
// case shows with a, b, loginInfoTO.
TEST(Login, Failures) {
  struct Case {
    std::string name;
    FakeHttpResponse page;
    FakeHttpResponse answer;
    std::string expected;  // display text, or its start when `prefix`
    bool prefix = false;
  };
  auto page = FakeHttpResponse::html(200, std::string(kPage));
  std::vector<Case> cases = {
      {"page status", FakeHttpResponse::text(500, "down"), page,
       "HTTP error: HTTP 500 from {base}/: down"},
      {"login status", page, FakeHttpResponse::json(401, R"({"error":"bad"})"),
       R"(HTTP error: HTTP 401 from {base}/api/auth/login: {"error":"bad"})"},
      {"html answer", page, FakeHttpResponse::html(200, "<html>hi</html>"),
       "IO error: Failed to read JSON: ", true},
      {"trailing text", page, FakeHttpResponse::json(200, std::string(kSuccess) + " x"),
       "IO error: Failed to read JSON: ", true},
      {"string true", page, FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":"true"}})"),
       "login failed: Login failed: {\n  \"loginInfoTO\": {\n    \"successful\": \"true\"\n  }\n}"},
      {"false", page,
       FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":false},"b":1,"a":[2]})"),
       "login failed: Login failed: {\n  \"a\": [\n    2\n  ],\n  \"b\": 1,\n  \"loginInfoTO\": {\n"
       "    \"successful\": false\n  }\n}"},
      {"number", page, FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":1}})"),
       "login failed: Login failed: ", true},
      {"missing", page, FakeHttpResponse::json(200, R"({"successful":true})"),
       "login failed: Login failed: ", true},
      {"not an object", page, FakeHttpResponse::json(200, "[true]"),
       "login failed: Login failed: [\n  true\n]"},
  };
  for (auto& c : cases) {
    FakeDxTradeHttp fake;
    fake.route("GET", "/", c.page);
    fake.route("POST", "/api/auth/login", c.answer);
    HttpAgent agent = make_agent();
    auto r = login(agent, fake.base_url(), "u", "p");
    ASSERT_FALSE(r) << c.name;
    std::string want = c.expected;
    // "{base}" is six characters long, so it is replaced by the fake's base URL; at most one
    // placeholder per expected text is handled.
    if (auto at = want.find("{base}"); at != std::string::npos)
      want.replace(at, 6, fake.base_url());
    if (c.prefix)
      EXPECT_THAT(r.error().to_string(), StartsWith(want)) << c.name;
    else
      EXPECT_EQ(r.error().to_string(), want) << c.name;
  }
}

// A 403 on the page ends the login without posting it, and an unreachable host likewise becomes an
// HTTP error.
TEST(Login, AFailedLoginPageStopsBeforeTheLogin) {
  FakeDxTradeHttp fake;
  fake.route("GET", "/", FakeHttpResponse::text(403, "no"));
  HttpAgent agent = make_agent();
  auto r = login(agent, fake.base_url(), "u", "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Http>());
  EXPECT_THAT(fake.requests_to("/api/auth/login"), IsEmpty());

  auto unreachable = login(agent, quillterm::testing::unreachable_base_url(), "u", "p");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is<Error::Http>());
}

// Headers arrive in time but the body is held for 2 s against a 400 ms limit. The login reports
// this as an IO error with the timed_out code rather than as an HTTP error.
TEST(Login, ALoginAnswerThatTimesOutWhileArrivingIsAnIoTimeOut) {
  FakeDxTradeHttp fake;
  fake.route("GET", "/", FakeHttpResponse::html(200, std::string(kPage)));
  FakeHttpResponse slow = FakeHttpResponse::json(200, std::string(kSuccess));
  slow.body_delay = std::chrono::seconds(2);
  fake.route("POST", "/api/auth/login", slow);
  HttpAgent agent = make_agent(std::chrono::milliseconds(400));
  auto r = login(agent, fake.base_url(), "u", "p");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Error::Io>()) << r.error().to_string();
  EXPECT_EQ(std::get<Error::Io>(r.error().value).error.code,
            std::make_error_code(std::errc::timed_out));
}

// A page one byte over kMaxTextBody cannot be read as text. That is an IO error, and no login is
// attempted.
TEST(Login, AnOversizedPageIsAnIoError) {
  FakeDxTradeHttp fake;
  fake.route("GET", "/", FakeHttpResponse::html(200, std::string(kMaxTextBody + 1, 'p')));
  HttpAgent agent = make_agent();
  auto r = login(agent, fake.base_url(), "u", "p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Io>()) << r.error().to_string();
  EXPECT_THAT(fake.requests_to("/api/auth/login"), IsEmpty());
}

// Arguments after the use are base URL, CSRF token, tracking id and cookie: rest[5] is the token,
// rest[6] the tracking id, Origin is the base, Referer the base plus "/", and Cookie the last
// argument. Login has 14 headers, Switch 15 with the token but no tracking id, and Rest all 16.
TEST(Login, HeaderSetsForEachUse) {
  auto names = [](const HeaderList& h) {
    std::vector<std::string> out;
    for (const auto& [k, v] : h) out.push_back(k);
    return out;
  };
  EXPECT_EQ(xhr_headers(XhrUse::Login, "b", "c", "t", "k").size(), 14u);
  auto sw = xhr_headers(XhrUse::Switch, "b", "c", "t", "k");
  EXPECT_EQ(sw.size(), 15u);
  EXPECT_THAT(names(sw), ::testing::Contains("X-CSRF-Token"));
  EXPECT_THAT(names(sw), ::testing::Not(::testing::Contains("X-Atmosphere-tracking-id")));
  auto rest = xhr_headers(XhrUse::Rest, "https://h/p", "c", "t", "k");
  EXPECT_THAT(names(rest),
              ElementsAre("Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                          "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                          "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                          "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer", "Cookie"));
  EXPECT_EQ(rest[5].second, "c");
  EXPECT_EQ(rest[6].second, "t");
  EXPECT_EQ(rest[13].second, "https://h/p");
  EXPECT_EQ(rest[14].second, "https://h/p/");
  EXPECT_EQ(rest[15].second, "k");
  // trim_base_url drops every trailing slash and lower-cases only an http or https scheme; FTP
  // keeps its case.
  EXPECT_EQ(trim_base_url("https://h/"), "https://h");
  EXPECT_EQ(trim_base_url("https://h/trade//"), "https://h/trade");
  EXPECT_EQ(trim_base_url("https://h/a/b"), "https://h/a/b");
  // Only the scheme's letter case goes: the rest is the platform's to read.
  EXPECT_EQ(trim_base_url("HTTPS://Dx.Example/Trade/"), "https://Dx.Example/Trade");
  EXPECT_EQ(trim_base_url("hTTp://H/P"), "http://H/P");
  EXPECT_EQ(trim_base_url("FTP://H/"), "FTP://H");
}

// Every switch test starts with SID=before in the jar, so it can check whether an answer replaced
// it.
class SwitchTest : public ::testing::Test {
 protected:
  FakeDxTradeHttp fake;
  HttpAgent agent = make_agent();
  auth::CookieJar jar;
  void SetUp() override { jar.merge_set_cookie("SID=before"); }
};

// The account text goes into the query as given, except that the space becomes %20. The body is
// empty, and the headers are the XHR set with the token and the jar's cookie. The answer's
// SID=after replaces SID=before, and nothing is written to stderr.
TEST_F(SwitchTest, PostsTheAccountUnescapedWithTheSwitchHeadersAndKeepsItsCookies) {
  fake.route("POST", "/api/accounts/switch",
             FakeHttpResponse::json(200, "{}").header("Set-Cookie", "SID=after; Path=/"));
  quillterm::testing::StderrCapture cap;
  auto r = auth::switch_account(agent, fake.base_url(), "tok", "A1&x=1 2", jar);
  std::string err = cap.finish();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(err, "");
  auto reqs = fake.requests_to("/api/accounts/switch");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/accounts/switch?accountId=A1&x=1%202");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(own_headers(reqs[0]), xhr(fake.base_url(), "tok", "SID=before"));
  EXPECT_EQ(jar.to_header_string(), "SID=after");
}

// A 403 answer still returns success. It writes one [auth] line to stderr naming the status,
// account and body, and its Set-Cookie is still merged into the jar.
TEST_F(SwitchTest, AnErrorStatusIsReportedAndCountsAsSuccess) {
  fake.route("POST", "/api/accounts/switch",
             FakeHttpResponse::text(403, "not yours").header("Set-Cookie", "SID=denied"));
  quillterm::testing::StderrCapture cap;
  auto r = auth::switch_account(agent, fake.base_url(), "tok", "ACC-9", jar);
  std::string err = cap.finish();
  ASSERT_TRUE(r);
  EXPECT_EQ(err, "[auth] switch_account got 403 for account ACC-9: not yours\n");
  EXPECT_EQ(jar.to_header_string(), "SID=denied");
}

// With no answer the switch fails with an HTTP error and the jar keeps SID=before.
TEST_F(SwitchTest, NoResponseIsAnHttpError) {
  auto r = auth::switch_account(agent, quillterm::testing::unreachable_base_url(), "tok", "A", jar);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Http>());
  EXPECT_THAT(r.error().to_string(), StartsWith("HTTP error: "));
  EXPECT_EQ(jar.to_header_string(), "SID=before");
}

}  // namespace
}  // namespace quillterm::dxtrade
