// One exchange of the HTTP agent over libcurl: a single request of a redirect chain, sent and
// answered (or failed) on an easy handle of its own, with what its callbacks collected. The
// agent (http.cpp) follows the redirects, applies the deadline and turns the result into an
// HttpResponse or HttpError; only it uses this header.
//
//   detail::Hop hop{"POST", url, &headers, body};
//   detail::HopResult r = detail::perform(share, store, timeout, hop, max_body, left, end);
//   if (r.ok && r.rc == CURLE_OK && detail::follows(r.status)) ... r.location ...
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "dxtrade/http.hpp"
#include "dxtrade/trust_store.hpp"

namespace quillterm::dxtrade::detail {

// ASCII letters compared without case, as header names and schemes are.
bool iequals(std::string_view a, std::string_view b);

// What the callbacks of one transfer collect.
struct Transfer {
  HeaderList headers;
  long block_status = 0;      // status of the header block being read
  bool headers_done = false;  // the last block's blank line has arrived
  std::string body;
  std::optional<std::size_t> max_body;
  bool too_big = false;
};

// The statuses whose Location is followed.
bool follows(long status);
// Whether the header block being read is a redirect that is followed (a status of follows()
// with a Location).
bool is_redirect_block(const Transfer& t);

// One request of a redirect chain, as it goes out.
struct Hop {
  std::string method;
  std::string url;
  const HeaderList* headers;
  std::optional<std::string> body;
};

// What one exchange gave: libcurl's code and text, the collected headers and
// body, and where a redirect points (resolved against the request's URL).
struct HopResult {
  bool ok = false;  // the exchange was attempted (else `detail` says why not)
  CURLcode rc = CURLE_OK;
  std::string detail;
  Transfer t;
  long status = 0;
  std::string url;  // the URL as libcurl reports it (normalised)
  std::string location;
  bool sent = false;            // the whole request went out
  bool repeat_refused = false;  // libcurl's second attempt was stopped (on_prereq)
};

// Whether the agent's transfers are to end: its stop was requested, or the link they
// belong to ended (HttpAgent::abort_when).
struct EndCheck {
  const std::function<bool()>& ended;
  const std::stop_token& stop;

  bool possible() const { return ended || stop.stop_possible(); }
  bool operator()() const { return stop.stop_requested() || (ended && ended()); }
};

// Sends `hop` on a fresh easy handle of the agent's share and waits for its end: its answer,
// a failure, `left` running out, or `end`. `timeout` bounds the connect alone.
HopResult perform(CURLSH* share, const TrustStore& store, std::chrono::milliseconds timeout,
                  const Hop& hop, std::optional<std::size_t> max_body,
                  std::chrono::milliseconds left, const EndCheck& end);

}  // namespace quillterm::dxtrade::detail
