// The login's cookies and the account switch.
//
//   auth::CookieJar jar;
//   jar.merge_from_response(response);          // Set-Cookie names and values
//   std::string cookie = jar.to_header_string(); // "SID=abc; lang=en"
//   auto r = auth::switch_account(agent, base_url, csrf, "ACC-1", jar);
//
// The jar keeps names and values only: no attribute (Path, Expires, ...) is
// stored or honoured, and a cookie stays, with its last value, until the jar
// goes. Its header text also opens the WebSocket stream.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "dxtrade/http.hpp"
#include "error.hpp"

namespace quillterm::dxtrade::auth {

class CookieJar {
 public:
  // "{name}={value}" for every cookie, joined with "; "; empty for an empty jar.
  std::string to_header_string() const;
  // Stores the cookie of every Set-Cookie header (any letter case), in order.
  void merge_from_response(const HttpResponse& response);
  // One Set-Cookie value: the text before the first ";" split at its first "="
  // (no "=" stores nothing); name and value trimmed of Unicode white space.
  void merge_set_cookie(std::string_view header_value);

  const std::map<std::string, std::string>& cookies() const { return cookies_; }
  bool empty() const { return cookies_.empty(); }

 private:
  std::map<std::string, std::string> cookies_;
};

// Makes `account_id` the platform's current account: POST
// "{base_url}/api/accounts/switch?accountId={account_id}" (the id unescaped)
// with the switch header set and an empty body. Only a failure without any
// response is an error (Error::Http); an error status is reported on standard
// error and counts as success. The cookies of every response go into `jar`.
Result<void> switch_account(const HttpAgent& agent, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id,
                            CookieJar& jar);

}  // namespace quillterm::dxtrade::auth
