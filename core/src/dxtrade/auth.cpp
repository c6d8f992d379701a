/*
 * Keeps the login's cookies as a name-to-value map and sends the account switch. Each Set-Cookie
 * value is cut to its first name=value pair and trimmed of Unicode white space, which is matched
 * byte by byte on its UTF-8 forms. The pair is then stored, a later value replacing an earlier
 * one. to_header_string() joins them for the Cookie header. switch_account feeds the jar from both
 * successful and error responses.
 */
#include "dxtrade/auth.hpp"

#include <fmt/core.h>

#include "diag.hpp"
#include "dxtrade/session.hpp"

namespace quillterm::dxtrade::auth {

namespace {

// Length of a Unicode white-space character (the White_Space property) at the
// start of `s`, or 0.
size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // ASCII space and 0x09 to 0x0D are one byte. The two-byte forms C2 85 and C2 A0 are U+0085 and
  // U+00A0.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

size_t space_at_back(std::string_view s) {
  // Every white-space character above is at most 3 bytes long.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (space_at_front(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (size_t n = space_at_front(s)) s.remove_prefix(n);
  while (size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

void CookieJar::merge_set_cookie(std::string_view header_value) {
  // Without a ';', find gives npos and substr keeps the whole value.
  std::string_view pair = header_value.substr(0, header_value.find(';'));
  auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  std::string name(trim_unicode(pair.substr(0, eq)));
  std::string value(trim_unicode(pair.substr(eq + 1)));
  // A repeated name replaces the old value. The map keeps names sorted, so the header lists
  // cookies by name, not by arrival.
  cookies_.insert_or_assign(std::move(name), std::move(value));
}

void CookieJar::merge_from_response(const HttpResponse& response) {
  for (const auto& value : response.header_values("Set-Cookie")) merge_set_cookie(value);
}

Result<void> switch_account(const HttpAgent& agent, const std::string& base_url,
                            const std::string& csrf_token, const std::string& account_id,
                            CookieJar& jar) {
  HttpRequest req{
      .method = "POST",
      .url = fmt::format("{}/api/accounts/switch?accountId={}", base_url, account_id),
      .headers = xhr_headers(XhrUse::Switch, base_url, csrf_token, {}, jar.to_header_string()),
      .body = std::string(),
  };
  auto resp = agent.send(req);
  if (resp) {
    jar.merge_from_response(*resp);
    return ok();
  }
  const HttpError& err = resp.error();
  if (!err.response) return std::unexpected(Error::http(err.message));
  // The platform keeps its current account; the caller goes on with it.
  jar.merge_from_response(*err.response);
  // An unreadable body is reported as empty text.
  auto text = err.response->text();
  diag::line(fmt::format("[auth] switch_account got {} for account {}: {}", err.response->status,
                         account_id, text ? *text : std::string()));
  return ok();
}

}  // namespace quillterm::dxtrade::auth
