#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>

#include "config/config.hpp"
#include "dxtrade/http_hop.hpp"
#include "dxtrade/trust_store.hpp"

namespace quillterm::dxtrade {

using detail::EndCheck;
using detail::follows;
using detail::Hop;
using detail::HopResult;
using detail::iequals;
using detail::is_redirect_block;
using detail::perform;
using detail::Transfer;

namespace {

// libcurl refuses URLs with spaces or control characters, where a browser's URL
// parser percent-encodes them; query values are put into URLs unescaped, so a
// search text with a blank would otherwise fail before it is sent. Only what no
// URL may hold is encoded (after the host): reserved characters keep their role.
std::string prepare_url(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos) return std::string(url);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url.substr(0, start));
  for (unsigned char c : url.substr(start)) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool starts_with_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One process-wide initialisation of libcurl, before the first agent.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr int kMaxRedirects = 5;

}  // namespace

HttpRequest& HttpRequest::header(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = std::move(value);
      return *this;
    }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

std::expected<std::string, IoError> HttpResponse::text() const {
  if (body_error) return std::unexpected(*body_error);
  if (body.size() > kMaxTextBody)
    return std::unexpected(
        IoError::other(fmt::format("response body is too big (more than {} bytes)", kMaxTextBody)));
  return utf8_lossy(body);
}

std::string HttpError::describe() const {
  if (!response) return message;
  std::string s = fmt::format("{}: status code {}", url, response->status);
  if (url != first_url) s += fmt::format(" (redirected from {})", first_url);
  return s;
}

Error error_from(const HttpError& e) {
  if (!e.response) return Error::http(e.message);
  auto text = e.response->text();
  return Error::http(fmt::format("HTTP {} from {}: {}", e.response->status, e.response->url,
                                 text ? *text : std::string()));
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (which rules
    // out overlong forms, surrogates and code points above U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence is replaced as one unit
    // (its maximal subpart) and decoding resumes at the offending byte.
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

// ---- the agent ----

struct HttpAgent::Impl {
  Options options;
  std::function<bool()> ended;  // none: transfers are never ended from outside
  TrustStore store;             // read once, when the agent is made
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].unlock();
  }
};

HttpAgent::HttpAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpAgent::HttpAgent(HttpAgent&&) noexcept = default;
HttpAgent& HttpAgent::operator=(HttpAgent&&) noexcept = default;
HttpAgent::~HttpAgent() = default;

void HttpAgent::abort_when(std::function<bool()> ended) {
  impl_->ended = std::move(ended);
}

Result<HttpAgent> HttpAgent::create(Options options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->store = trust_store();
  impl->share = curl_share_init();
  if (!impl->share) return std::unexpected(Error::http("cannot create the HTTP client"));
  CURLSH* sh = impl->share;
  bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
            curl_share_setopt(sh, CURLSHOPT_USERDATA, impl.get()) == CURLSHE_OK;
  for (auto data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION,
                    CURL_LOCK_DATA_CONNECT})
    ok = ok && curl_share_setopt(sh, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  if (!ok) return std::unexpected(Error::http("cannot set up the HTTP client"));
  return HttpAgent(std::move(impl));
}

namespace {

// The scheme, host and port of a URL, for telling whether a redirect leaves
// the origin; empty when the URL does not parse.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, CURLU_DEFAULT_PORT) == CURLUE_OK && v) {
        out += v;
        curl_free(v);
      }
      out += '\n';
    }
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpAgent::send(const HttpRequest& req) const {
  const std::string first_url = prepare_url(req.url);
  // Whether an earlier hop of a redirect chain went out: the request has then reached the
  // platform, whatever became of the hop that failed.
  bool sent = false;
  auto fail = [&](const std::string& at, std::string message, bool timed_out = false,
                  bool aborted = false) {
    return std::unexpected(HttpError{.url = at,
                                     .first_url = first_url,
                                     .message = std::move(message),
                                     .response = std::nullopt,
                                     .timed_out = timed_out,
                                     .aborted = aborted,
                                     .sent = sent});
  };
  const EndCheck ended{impl_->ended, impl_->options.stop};
  const auto ended_text = [](const std::string& url) {
    return fmt::format("error sending request for url ({}): the connection to the platform ended",
                       url);
  };
  if (ended()) return fail(first_url, ended_text(first_url), false, true);
  // libcurl takes a URL without a scheme for plain http: a login would go out in the clear
  // to wherever the text points.
  if (!config::names_web_scheme(first_url))
    return fail(first_url,
                fmt::format("builder error for url ({}): the URL must begin with https:// or "
                            "http://",
                            first_url));

  // Header values come partly from outside (the scraped CSRF token, cookie
  // values): a line break in one would smuggle headers into the request.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || has_line_break(k) || k.find(':') != std::string::npos)
      return fail(first_url,
                  fmt::format("builder error for url ({}): invalid header name", first_url));
    if (has_line_break(v))
      return fail(first_url, fmt::format("builder error for url ({}): invalid value for header {}",
                                         first_url, k));
  }

  // Redirects are followed here rather than by libcurl, which keeps a custom
  // method such as PUT on a 302 while it drops the body.
  const auto deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  HeaderList headers = req.headers;
  Hop hop{req.method, first_url, &headers, req.body};
  HopResult r;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return fail(hop.url,
                  fmt::format("error sending request for url ({}): Operation timed out after {} "
                              "milliseconds",
                              hop.url, impl_->options.timeout.count()),
                  true);
    r = perform(impl_->share, impl_->store, impl_->options.timeout, hop, req.max_body, left, ended);
    if (!r.ok) return fail(hop.url, std::move(r.detail));
    sent = sent || r.sent;
    if (r.rc != CURLE_OK || !follows(r.status) || r.location.empty()) break;
    // A redirect keeps to the two web schemes and never leaves https for plain http: a 307 or
    // 308 would repeat the request, a login's body included, over it.
    const char* refused = !config::names_web_scheme(r.location) ? "not http or https"
                          : starts_with_https(hop.url) && !starts_with_https(r.location)
                              ? "it leaves https for plain http"
                              : nullptr;
    if (refused != nullptr)
      return fail(r.url,
                  fmt::format("error sending request for url ({}): redirect to {} refused: {}",
                              r.url, r.location, refused));
    if (redirects == kMaxRedirects)
      return fail(r.url, fmt::format("error sending request for url ({}): Maximum ({}) redirects "
                                     "followed",
                                     r.url, kMaxRedirects));
    // The rule browsers follow: 301, 302 and 303 turn any method but GET and
    // HEAD into a GET without a body (and without the headers that describe
    // one); 307 and 308 repeat the request as it was.
    if (r.status != 307 && r.status != 308 && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(headers, [](const auto& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length") ||
               iequals(h.first, "Content-Encoding") || iequals(h.first, "Content-Language") ||
               iequals(h.first, "Content-Location");
      });
    }
    // The caller's credentials are meant for the origin it asked; libcurl's
    // own cookie store still sends what belongs to the new one.
    if (origin_of(r.location) != origin_of(hop.url))
      std::erase_if(headers, [](const auto& h) {
        return iequals(h.first, "Cookie") || iequals(h.first, "Authorization");
      });
    hop.url = std::move(r.location);
  }

  HttpResponse resp;
  resp.first_url = first_url;
  resp.url = r.url;
  resp.status = r.status;
  Transfer& t = r.t;
  const bool timed_out = r.rc == CURLE_OPERATION_TIMEDOUT;
  const bool aborted = r.rc == CURLE_ABORTED_BY_CALLBACK && !r.repeat_refused;
  if (aborted) r.detail = "the connection to the platform ended";
  if (r.rc != CURLE_OK) {
    // A failure after the final response's headers is a failure to read its
    // body: the response stands, its body does not.
    const bool final_headers = t.headers_done && t.block_status >= 200 && !is_redirect_block(t);
    if (!t.too_big && !final_headers)
      return fail(r.url, fmt::format("error sending request for url ({}): {}", r.url, r.detail),
                  timed_out, aborted);
    if (t.too_big) {
      resp.body_error = IoError::other(
          fmt::format("response body is too big (more than {} bytes)", req.max_body.value_or(0)));
    } else if (timed_out) {
      resp.body_error = IoError{std::make_error_code(std::errc::timed_out),
                                fmt::format("error decoding response body: {}", r.detail)};
    } else if (aborted) {
      resp.body_error = IoError{std::make_error_code(std::errc::operation_canceled),
                                fmt::format("error decoding response body: {}", r.detail)};
    } else {
      resp.body_error = IoError::other(fmt::format("error decoding response body: {}", r.detail));
    }
    resp.status = t.block_status;
  }
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);

  if (resp.status >= 400) {
    HttpError e{.url = resp.url, .first_url = first_url, .message = {}, .response = std::nullopt};
    e.message = fmt::format("{}: status code {}", resp.url, resp.status);
    e.response = std::move(resp);
    return std::unexpected(std::move(e));
  }
  return resp;
}

}  // namespace quillterm::dxtrade
