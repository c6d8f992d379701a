// The upgrade request: the URL and headers the client sends, checked before a
// connection is made, and the platform's own stream URL and headers.
#include "dxtrade/ws_request.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "dxtrade/ws.hpp"

namespace quillterm::dxtrade::ws {

namespace {

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// The characters a request target or authority may carry literally.
bool valid_uri_char(char c) {
  auto b = static_cast<unsigned char>(c);
  // Rejects space, every control byte, DEL and every byte of 0x80 and above, so non-ASCII UTF-8
  // cannot appear in the URL.
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

}  // namespace

namespace detail {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative
           // values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above pass, so UTF-8 text in a value is allowed.
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

std::expected<ParsedUrl, UrlFault> parse_url(std::string_view url) {
  // Empty input and bad characters are syntax faults; the scheme and host checks below are not,
  // which build_upgrade_request relies on.
  if (url.empty()) return std::unexpected(UrlFault{true, "empty string"});
  if (!std::all_of(url.begin(), url.end(), valid_uri_char))
    return std::unexpected(UrlFault{true, "invalid uri character"});
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(UrlFault{false, "URL scheme not supported"});
  std::string_view scheme = url.substr(0, sep);
  ParsedUrl out;
  if (iequals(scheme, "ws")) {
    out.port = "80";
  } else if (iequals(scheme, "wss")) {
    out.tls = true;
    out.port = "443";
  } else {
    return std::unexpected(UrlFault{false, "URL scheme not supported"});
  }
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  // The last "@" ends any user info, so only what follows it is host and port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(UrlFault{true, "invalid authority"});
    // For "[::1]:9000" the host is "::1" and the port "9000"; anything after "]" other than ":"
    // fails.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(UrlFault{true, "invalid authority"});
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty()) {
    bool digits =
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The digit and length checks come first, so stoul only sees one to five digits and cannot
    // throw; "0" and "65536" fail, and an empty port ("h:") keeps the default.
    if (!digits || port.size() > 5 || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0)
      return std::unexpected(UrlFault{true, "invalid port"});
    out.port = std::string(port);
  }
  if (host.empty()) return std::unexpected(UrlFault{false, "No host name in the URL"});
  out.host = std::string(host);
  return out;
}

}  // namespace detail

// ---- the platform's stream request ----

std::string websocket_base(std::string_view base_url) {
  return replace_all(replace_all(std::string(base_url), "https://", "wss://"), "http://", "ws://");
}

std::string connector_url(std::string_view base_url) {
  return fmt::format(
      "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false",
      websocket_base(base_url), "0");
}

std::string host_header(std::string_view base_url) {
  std::string_view rest = base_url;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

Result<UpgradeRequest> build_upgrade_request(std::string_view base_url,
                                             std::string_view cookie_header) {
  UpgradeRequest req{connector_url(base_url), {}};
  // Only syntax faults fail here; an unsupported scheme or a missing host does not stop the
  // request being built.
  if (auto url = detail::parse_url(req.url); !url && url.error().syntax)
    return std::unexpected(
        Error::websocket(fmt::format("Failed to build WS request: {}", url.error().text)));
  req.headers = {
      {"Host", host_header(base_url)},   {"Cookie", std::string(cookie_header)},
      {"Origin", std::string(base_url)}, {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},          {"Sec-WebSocket-Version", "13"},
  };
  // Every value is checked, so a cookie holding a CR or LF fails with "invalid Cookie header
  // value".
  for (const auto& [name, value] : req.headers)
    if (!detail::valid_header_value(value))
      return std::unexpected(Error::websocket(
          fmt::format("Failed to build WS request: invalid {} header value", name)));
  return req;
}

}  // namespace quillterm::dxtrade::ws
