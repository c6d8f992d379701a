// The HTTP agent of one DXtrade connect: every request of the connect and
// every later REST call of its handle goes through it.
//
//   auto agent = HttpAgent::create();
//   HttpRequest req{.method = "POST", .url = base + "/api/auth/login", .body = text};
//   req.header("Content-Type", "application/json; charset=UTF-8");
//   auto r = agent->send(req);            // expected<HttpResponse, HttpError>
//   if (!r) return std::unexpected(error_from(r.error()));
//   auto body = r->text();                // expected<std::string, IoError>
//
// Settings: a browser User-Agent, 30 s for the whole of a request (connecting
// alone also 30 s), at most 5 redirects (301, 302 and 303 make any method but
// GET and HEAD a GET without a body; 307 and 308 repeat method and body), never
// a proxy, HTTP/1.1, TLS verified against the trust store (trust_store.hpp) with
// host-name checks, idle connections kept for reuse, gzip bodies decoded. A request other than
// GET or HEAD that went out whole is never sent a second time: libcurl would repeat it on a fresh
// connection when a reused one ends without an answer. A response of 400 or
// above comes back as an HttpError that carries the response. The agent keeps a cookie store of its
// own (every response's Set-Cookie, redirects included) and adds the matching cookies in a Cookie
// header of its own beside any Cookie header of the caller.
//
// One agent may be used from several threads at once: it shares cookies,
// connections, DNS answers and TLS sessions between its requests under locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace quillterm::dxtrade {

// (name, value) pairs in the order in which they are sent or were received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A body read as text may hold at most this many bytes.
inline constexpr std::size_t kMaxTextBody = 10 * 1024 * 1024;

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, ...
  std::string url;
  HeaderList headers;
  // The request body; PUT and POST send the empty text when none is given.
  std::optional<std::string> body;
  // Reading stops, and the body counts as unreadable, once it grows past this
  // many bytes. The text rule needs no more than kMaxTextBody; the JSON paths
  // have no limit (nullopt).
  std::optional<std::size_t> max_body = kMaxTextBody;

  // Sets a header, replacing an earlier one of the same name (any letter case).
  HttpRequest& header(std::string name, std::string value);
};

struct HttpResponse {
  long status = 0;
  std::string url;        // the URL that answered (after redirects)
  std::string first_url;  // the URL the request was made for
  HeaderList headers;     // the final response's headers, in order
  std::string body;       // the bytes of the body, content encoding undone
  // Set when the body could not be read in full: too big for max_body, cut
  // off, or the request's time ran out while it arrived.
  std::optional<IoError> body_error;

  bool redirected() const { return url != first_url; }
  // Values of every header of this name (any letter case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The body as text: at most kMaxTextBody bytes, decoded as UTF-8 with each
  // invalid sequence replaced by U+FFFD; an unreadable body is an I/O error.
  std::expected<std::string, IoError> text() const;
};

// A request that failed: either the server answered with a status of 400 or
// above (`response` is set), or there was no usable answer at all.
struct HttpError {
  std::string url;        // as for HttpResponse::url
  std::string first_url;  // as for HttpResponse::first_url
  std::string message;    // the client's own text of a failure without response
  std::optional<HttpResponse> response;
  bool timed_out = false;
  // The agent's transfers were ended because the connection they belong to ended (see
  // HttpAgent::abort_when, or its stop was requested).
  bool aborted = false;
  // The whole request (headers and body) went out before it failed, on this hop or an
  // earlier one of its redirects, so the platform may have acted on it. One cut off while
  // it was being sent (refused, reset mid-body) cannot have been.
  bool sent = false;

  bool is_status() const { return response.has_value(); }
  // The request went out whole and no answer came back: it timed out, the connection was
  // closed or reset, or the link ended while it waited. What the platform did with it is
  // unknown.
  bool unanswered() const { return !response && sent; }
  long status() const { return response ? response->status : 0; }
  // "{url}: status code {n}" (plus " (redirected from {first})") for an error
  // status, else the client's own text.
  std::string describe() const;
};

// An HTTP client failure as the library's Error: an error status becomes
// Error::Http "HTTP {status} from {url}: {body text}" (the empty text when the
// body is unreadable), anything else Error::Http with the client's text.
Error error_from(const HttpError& e);

// Text decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `n` characters (code points) of UTF-8 text, for "{:.500}"-style cuts.
std::string first_chars(std::string_view text, std::size_t n);

class HttpAgent {
 public:
  struct Options {
    // The limit for the whole of one request, and for connecting alone.
    std::chrono::milliseconds timeout{30000};
    // Once a stop is requested, the transfer that waits ends at once (its wait is woken, its
    // connection closed) and fails with HttpError::aborted, and later requests fail at once
    // without going out: how a connect that is given up lets go of the platform.
    std::stop_token stop;
  };

  static Result<HttpAgent> create(Options options);
  static Result<HttpAgent> create() { return create(Options{}); }

  HttpAgent(HttpAgent&&) noexcept;
  HttpAgent& operator=(HttpAgent&&) noexcept;
  ~HttpAgent();

  // Sends one request and waits for its answer (up to the time-out).
  std::expected<HttpResponse, HttpError> send(const HttpRequest& req) const;

  // Once `ended` returns true, every transfer of the agent stops within about a second
  // (libcurl asks its progress callback at least that often, also on a link that carries
  // nothing) and fails with HttpError::aborted, and later requests fail at once without
  // going out. `ended` is asked from the threads that send; set it before the agent is shared.
  void abort_when(std::function<bool()> ended);

 private:
  struct Impl;
  explicit HttpAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillterm::dxtrade
