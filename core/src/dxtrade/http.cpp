#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

namespace quillterm::dxtrade {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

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

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One process-wide initialisation of libcurl, before the first agent.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer collect.
struct Transfer {
  HeaderList headers;
  long block_status = 0;      // status of the header block being read
  bool headers_done = false;  // the last block's blank line has arrived
  std::string body;
  std::optional<std::size_t> max_body;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx) starts a new block.
    t->headers.clear();
    t->headers_done = false;
    t->block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        code = code * 10 + (line[i] - '0');
      t->block_status = code;
    }
    return len;
  }
  std::string_view body = trim_ows(line);
  if (body.empty()) {
    t->headers_done = true;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    t->headers.back().second += ' ';
    t->headers.back().second += body;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                          std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->max_body && t->body.size() + len > *t->max_body) {
    t->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

bool is_redirect_block(const Transfer& t) {
  if (t.block_status < 300 || t.block_status >= 400) return false;
  for (const auto& [k, v] : t.headers)
    if (iequals(k, "Location")) return true;
  return false;
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
  }
};
struct CurlList {
  curl_slist* l = nullptr;
  ~CurlList() { curl_slist_free_all(l); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(l, s.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};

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

Result<HttpAgent> HttpAgent::create(Options options) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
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

std::expected<HttpResponse, HttpError> HttpAgent::send(const HttpRequest& req) const {
  const std::string url = prepare_url(req.url);
  auto fail = [&](std::string message, bool timed_out = false) {
    return std::unexpected(HttpError{.url = url,
                                     .first_url = url,
                                     .message = std::move(message),
                                     .response = std::nullopt,
                                     .timed_out = timed_out});
  };

  // Header values come partly from outside (the scraped CSRF token, cookie
  // values): a line break in one would smuggle headers into the request.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || has_line_break(k) || k.find(':') != std::string::npos)
      return fail(fmt::format("builder error for url ({}): invalid header name", url));
    if (has_line_break(v))
      return fail(fmt::format("builder error for url ({}): invalid value for header {}", url, k));
  }

  CurlEasy easy;
  if (!easy.h) return fail("cannot create an HTTP request");
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  t.max_body = req.max_body;

  CurlList list;
  bool has_content_type = false, has_range = false, has_encoding = false;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Content-Type")) has_content_type = true;
    if (iequals(k, "Range")) has_range = true;
    if (iequals(k, "Accept-Encoding")) has_encoding = true;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:"
    // alone would remove it).
    if (!list.add(v.empty() ? k + ";" : k + ": " + v)) return fail("out of memory");
  }
  // libcurl would otherwise add a form Content-Type to bodies and ask large
  // bodies to wait for "100 Continue"; neither is a header we send.
  if (!has_content_type && !list.add("Content-Type:")) return fail("out of memory");
  if (!list.add("Expect:")) return fail("out of memory");
  // A ranged request asks for the bytes as stored: no encoding is offered.
  if (has_range && !has_encoding && !list.add("Accept-Encoding:")) return fail("out of memory");

  const long timeout_ms = static_cast<long>(impl_->options.timeout.count());
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data());  // a literal: NUL-terminated
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  // An empty proxy text turns proxies off whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Turns the shared cookie engine on for this handle without reading a file.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  // Decodes gzip (and the other encodings libcurl knows) and sends
  // "Accept-Encoding: gzip" unless the caller set an Accept-Encoding header.
  // libcurl sends "Accept: */*" unless the caller set an Accept header.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.l);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  static const std::string kEmpty;
  const std::string& body = req.body ? *req.body : kEmpty;
  const bool sends_body = req.body.has_value() || req.method == "POST" || req.method == "PUT";
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (sends_body && req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  CURLcode rc = curl_easy_perform(h);

  HttpResponse resp;
  resp.first_url = url;
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  resp.url = eff ? eff : url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);

  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));

  if (rc != CURLE_OK) {
    // A failure after the final response's headers is a failure to read its
    // body: the response stands, its body does not.
    const bool final_headers = t.headers_done && t.block_status >= 200 && !is_redirect_block(t);
    if (!t.too_big && !final_headers) {
      auto err =
          fail(fmt::format("error sending request for url ({}): {}", resp.url, detail), timed_out);
      err.error().url = resp.url;
      return err;
    }
    if (t.too_big) {
      resp.body_error = IoError::other(
          fmt::format("response body is too big (more than {} bytes)", req.max_body.value_or(0)));
    } else if (timed_out) {
      resp.body_error = IoError{std::make_error_code(std::errc::timed_out),
                                fmt::format("error decoding response body: {}", detail)};
    } else {
      resp.body_error = IoError::other(fmt::format("error decoding response body: {}", detail));
    }
    resp.status = t.block_status;
  }
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);

  if (resp.status >= 400) {
    HttpError e{.url = resp.url, .first_url = url, .message = {}, .response = std::nullopt};
    e.message = fmt::format("{}: status code {}", resp.url, resp.status);
    e.response = std::move(resp);
    return std::unexpected(std::move(e));
  }
  return resp;
}

}  // namespace quillterm::dxtrade
