/*
 * Normalises the configured base URL, builds the browser-style header sets and runs the
 * two-request login. The login page is fetched with the document headers, its cookies go into the
 * session's jar and its CSRF token is scraped. The credentials are then posted with the Login XHR
 * headers, whose Cookie line is taken from that jar. The answer must be JSON whose
 * loginInfoTO.successful is true.
 */
#include "dxtrade/session.hpp"

#include <fmt/core.h>

#include "config/config.hpp"

namespace quillterm::dxtrade {

std::string trim_base_url(std::string_view configured) {
  while (!configured.empty() && configured.back() == '/') configured.remove_suffix(1);
  std::string out(configured);
  // The scheme in lower case, as a browser sends it in Origin: "HTTPS://" names https as
  // well, and the stream's URL is derived from the lower-case form.
  if (config::names_web_scheme(out))
    for (std::size_t i = 0; out[i] != ':'; ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

HeaderList document_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/"
       "*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Accept-Encoding", "gzip, deflate, br, zstd"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", "?0"},
      {"Sec-CH-UA-Platform", "\"Linux\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// The order of the pushes below is the order sent. Login gets 14 headers, Switch 15 (adds
// X-CSRF-Token) and Rest 16 (adds the tracking id as well).
HeaderList xhr_headers(XhrUse use, std::string_view base_url, std::string_view csrf_token,
                       std::string_view tracking_id, std::string cookie_header) {
  HeaderList h;
  h.reserve(16);
  h.emplace_back("Content-Type", "application/json; charset=UTF-8");
  h.emplace_back("Accept", "*/*");
  h.emplace_back("Accept-Language", "en-US,en;q=0.9");
  h.emplace_back("Accept-Encoding", "gzip, deflate, br, zstd");
  h.emplace_back("X-Requested-With", "XMLHttpRequest");
  if (use != XhrUse::Login) h.emplace_back("X-CSRF-Token", std::string(csrf_token));
  if (use == XhrUse::Rest) h.emplace_back("X-Atmosphere-tracking-id", std::string(tracking_id));
  h.emplace_back("Sec-CH-UA", std::string(kSecChUa));
  h.emplace_back("Sec-CH-UA-Mobile", "?0");
  h.emplace_back("Sec-CH-UA-Platform", "\"Linux\"");
  h.emplace_back("Sec-Fetch-Dest", "empty");
  h.emplace_back("Sec-Fetch-Mode", "cors");
  h.emplace_back("Sec-Fetch-Site", "same-origin");
  h.emplace_back("Origin", std::string(base_url));
  h.emplace_back("Referer", std::string(base_url) + "/");
  h.emplace_back("Cookie", std::move(cookie_header));
  return h;
}

// For `<meta name="csrf" content="abc">` this gives "abc". The content search starts at the name,
// so a content attribute that comes before it is never taken.
std::string scrape_csrf_token(std::string_view page) {
  constexpr std::string_view kName = R"(name="csrf")";
  constexpr std::string_view kContent = R"(content=")";
  auto at = page.find(kName);
  if (at == std::string_view::npos) return {};
  auto content = page.find(kContent, at);
  if (content == std::string_view::npos) return {};
  auto start = content + kContent.size();
  auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

IoError json_read_error(std::string_view reader_message) {
  return IoError{std::make_error_code(std::errc::bad_message),
                 fmt::format("Failed to read JSON: {}", reader_message)};
}

std::expected<json::Document, IoError> read_json(const HttpResponse& response) {
  // The body error is checked before parsing, so a failed read keeps its own error instead of
  // becoming a JSON error.
  if (response.body_error) return std::unexpected(*response.body_error);
  auto doc = json::parse(response.body);
  if (!doc) return std::unexpected(json_read_error(doc.error().message));
  return std::move(*doc);
}

namespace {

// The whole login answer for the failure text: two spaces per level, members
// sorted by key; the empty text if it cannot be printed.
std::string pretty(const json::Json& v) {
  try {
    return v.dump(2);
  } catch (...) {
    return {};
  }
}

}  // namespace

Result<LoginSession> login(const HttpAgent& agent, const std::string& base_url,
                           const std::string& username, const std::string& password) {
  LoginSession session;

  // The login page: its cookies start the jar and it carries the CSRF token.
  HttpRequest page_req{.method = "GET", .url = base_url, .headers = document_headers()};
  auto page = agent.send(page_req);
  if (!page) return std::unexpected(error_from(page.error()));
  // The page's cookies must be in the jar before the login request's Cookie header is built from
  // it.
  session.jar.merge_from_response(*page);
  auto page_text = page->text();
  if (!page_text) return std::unexpected(Error::io(std::move(page_text.error())));
  // An empty token is kept as it is; nothing here rejects it.
  session.csrf_token = scrape_csrf_token(*page_text);

  // Keys are written as password and then username, and json::append_string adds each value as a
  // JSON string.
  std::string body = "{\"password\":";
  json::append_string(body, password);
  body += ",\"username\":";
  json::append_string(body, username);
  body += '}';
  HttpRequest login_req{
      .method = "POST",
      .url = base_url + "/api/auth/login",
      .headers = xhr_headers(XhrUse::Login, base_url, {}, {}, session.jar.to_header_string()),
      .body = std::move(body),
      .max_body = std::nullopt,
  };
  auto resp = agent.send(login_req);
  if (!resp) return std::unexpected(error_from(resp.error()));
  // The login response's cookies are merged before its body is read, so they are in the jar that a
  // successful session returns.
  session.jar.merge_from_response(*resp);
  auto doc = read_json(*resp);
  if (!doc) return std::unexpected(Error::io(std::move(doc.error())));

  const json::Json& root = doc->root();
  // Success needs an object root, an object loginInfoTO and a boolean true. A string "true", a
  // missing key or a non-object root all count as failure.
  bool successful = false;
  if (root.is_object()) {
    auto info = root.find("loginInfoTO");
    if (info != root.end() && info->is_object()) {
      auto ok = info->find("successful");
      successful = ok != info->end() && ok->is_boolean() && ok->get<bool>();
    }
  }
  // The whole answer goes into the error text, indented, or an empty text if it cannot be printed.
  if (!successful) return std::unexpected(Error::login("Login failed: " + pretty(root)));
  return session;
}

}  // namespace quillterm::dxtrade
