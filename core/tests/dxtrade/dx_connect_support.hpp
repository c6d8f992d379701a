// A fake platform ready for a whole connect, and credentials in the real key
// store under a service of the test's own, for the connect tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/tests/dxtrade/dx_stream_support.hpp"
#include "dxtrade/connect.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"

namespace quillterm::dxtrade::connect_support {

using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHttpResponse;

inline constexpr std::string_view kPage =
    R"(<html><head><meta name="csrf" content="tok-1"></head><body>login</body></html>)";

// Credentials under a key-store service that only this process uses; removed
// again when the fixture goes.
class KeyringCredentials {
 public:
  explicit KeyringCredentials(bool store = true)
      : service_(fmt::format("quillterm-dxconnect-test-{}", ::getpid())) {
    if (store) {
      auto r = config::detail::save_credentials(service_, "alice", "s3cret");
      EXPECT_TRUE(r) << r.error();
    }
  }
  ~KeyringCredentials() {
    for (const char* user : {"username", "password"}) (void)config::Entry(service_, user).remove();
  }
  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

// The fake's login page, login and account switch, each with a cookie.
inline void serve_login_and_switch(FakeDxTradeHttp& fake) {
  fake.route("GET", "/",
             FakeHttpResponse::html(200, std::string(kPage)).header("Set-Cookie", "SID=page"));
  fake.route("POST", "/api/auth/login",
             FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
                 .header("Set-Cookie", "AUTH=login; Path=/"));
  fake.route("POST", "/api/accounts/switch",
             FakeHttpResponse::json(200, "{}").header("Set-Cookie", "ACC=switched"));
  fake.route("PUT", "/api/users/settings", FakeHttpResponse::json(200, R"({"ok":true})"));
}

inline Config make_config(const std::string& base_url, std::optional<std::string> account,
                          bool allow_live) {
  Config c;
  c.broker.base_url = base_url + "/";  // trailing slashes are dropped
  c.account.id = std::move(account);
  c.account.allow_live = allow_live;
  return c;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The lines of these tags, in order.
inline std::vector<std::string> tagged(const std::string& text,
                                       std::initializer_list<std::string_view> tags) {
  std::vector<std::string> out;
  for (auto& l : lines_of(text))
    for (auto t : tags)
      if (l.starts_with(t)) {
        out.push_back(l);
        break;
      }
  return out;
}

}  // namespace quillterm::dxtrade::connect_support
