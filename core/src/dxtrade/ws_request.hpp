// The WebSocket client's own checks of what an upgrade request carries: the URL
// split into its parts, and the header values it may send. Shared by the
// socket's connect (ws.cpp) and the platform's request (ws_request.cpp); not
// part of ws.hpp's face.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillterm::dxtrade::ws::detail {

bool iequals(std::string_view a, std::string_view b);

// A header value may hold any byte but the control characters (tab allowed):
// a CR or LF in a cookie would otherwise end the header and start another.
bool valid_header_value(std::string_view v);

struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string target;  // path and query, starting with "/"
};

// Splits a WebSocket URL. Syntax faults come back as `syntax`, an unsupported
// scheme or a missing host as a URL error of the client.
struct UrlFault {
  bool syntax = false;
  std::string text;
};

std::expected<ParsedUrl, UrlFault> parse_url(std::string_view url);

}  // namespace quillterm::dxtrade::ws::detail
