// The browser-like side of the DXtrade web session: the header sets that make
// our requests look like the platform's own browser client, and the login
// (login page, CSRF token, JSON login).
//
//   auto agent = HttpAgent::create();
//   std::string base = trim_base_url(config_base_url);
//   auto s = login(*agent, base, username, password);   // jar + CSRF token
//   if (!s) return std::unexpected(s.error());
#pragma once

#include <string>
#include <string_view>

#include "dxtrade/auth.hpp"
#include "dxtrade/http.hpp"
#include "error.hpp"
#include "json.hpp"

namespace quillterm::dxtrade {

inline constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";

// The configured base URL with every trailing "/" removed and an "http" or "https" scheme in
// lower case, nothing else changed.
std::string trim_base_url(std::string_view configured);

// The 11 headers of the login page request.
HeaderList document_headers();

// Which request an XHR header set is for: the login leaves out X-CSRF-Token
// and X-Atmosphere-tracking-id, the account switch only the tracking id, the
// REST calls send all 16.
enum class XhrUse { Login, Switch, Rest };

// The XHR header set in its fixed order. `base_url` is already trimmed;
// Origin is the base URL, Referer the base URL and "/".
HeaderList xhr_headers(XhrUse use, std::string_view base_url, std::string_view csrf_token,
                       std::string_view tracking_id, std::string cookie_header);

// The CSRF token of the login page: after the first `name="csrf"`, the text
// between the next `content="` and the double quote after it; empty when any
// of the three is missing. No entity decoding, no trimming.
std::string scrape_csrf_token(std::string_view page);

// The body of a response read as one JSON value (only white space after it):
// an unreadable body gives its I/O error (a time-out stays a time-out), bad
// JSON an I/O error of kind invalid data, "Failed to read JSON: {}".
std::expected<json::Document, IoError> read_json(const HttpResponse& response);
IoError json_read_error(std::string_view reader_message);

// What the login leaves for the rest of the connect.
struct LoginSession {
  auth::CookieJar jar;
  std::string csrf_token;
};

// GET the login page with the document headers, scrape the CSRF token, then
// POST {"password":..,"username":..} to "{base_url}/api/auth/login" and check
// "/loginInfoTO/successful" is true. Errors: Error::Http (no response, or a
// status of 400 or above, whose cookies are then not kept), Error::Io (a body
// that cannot be read; "Failed to read JSON: {}"), Error::Login ("Login
// failed: {}" with the whole answer as indented JSON).
Result<LoginSession> login(const HttpAgent& agent, const std::string& base_url,
                           const std::string& username, const std::string& password);

}  // namespace quillterm::dxtrade
