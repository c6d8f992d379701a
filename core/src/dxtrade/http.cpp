#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stop_token>

#include "config/config.hpp"
#include "dxtrade/trust_store.hpp"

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

// What of the request went out on one attempt of a transfer, from libcurl's debug callback:
// it hands over the header and body bytes as the connection took them (a partial write
// reports only what was written, and whatever of the headers a short first write left over
// is reported as data), so their sum is what left, whichever kind it was reported as. The
// header block ends at the first blank line (no header holds a line break: send() refuses
// them), and the body is a known number of bytes after it.
struct Outgoing {
  std::size_t body_size = 0;
  // Whether libcurl may send the request a second time on a fresh connection (below).
  bool repeatable = false;
  std::size_t bytes = 0;                // header and body bytes handed to the connection
  std::optional<std::size_t> head_end;  // where in them the header block ended
  std::uint32_t tail = 0;               // the last four bytes, for a blank line across pieces
  int attempts = 0;
  bool repeat_refused = false;
  const char* errbuf = nullptr;  // the transfer's error buffer
  std::string ended_as;          // its text when a repeat was refused: how the attempt ended

  void add(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n && !head_end; ++i) {
      tail = (tail << 8) | static_cast<unsigned char>(data[i]);
      if (tail == 0x0D0A0D0A) head_end = bytes + i + 1;
    }
    bytes += n;
  }
  bool whole() const { return head_end && bytes >= *head_end + body_size; }
};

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

constexpr int kMaxRedirects = 5;

// The statuses whose Location is followed.
bool follows(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_redirect_block(const Transfer& t);

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The body of a redirect that is followed is nobody's business.
  if (is_redirect_block(*t)) return len;
  if (t->max_body && t->body.size() + len > *t->max_body) {
    t->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

bool is_redirect_block(const Transfer& t) {
  if (!follows(t.block_status)) return false;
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

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT)
    static_cast<Outgoing*>(user)->add(data, size);
  return 0;
}

// Called before each attempt to send the request. When a reused connection ends without
// any answer (closed, reset), libcurl takes it for a connection the server had dropped while
// idle and silently sends the request again on a fresh one. For an order that went out whole
// that would be a second order; such a request is not repeated, and fails as it ended. One
// that did not go out whole cannot have been acted on and may be sent again, as may a GET.
int on_prereq(void* user, char*, char*, int, int) {
  auto* out = static_cast<Outgoing*>(user);
  if (out->attempts++ > 0) {
    if (!out->repeatable && out->whole()) {
      // A reset has left its text; a plain close none (the repeat was to make up for it).
      out->ended_as = out->errbuf[0] ? out->errbuf : "Empty reply from server";
      out->repeat_refused = true;
      return CURL_PREREQFUNC_ABORT;
    }
    *out = Outgoing{.body_size = out->body_size,
                    .repeatable = out->repeatable,
                    .attempts = out->attempts,
                    .errbuf = out->errbuf};
  }
  return CURL_PREREQFUNC_OK;
}

// Whether the agent's transfers are to end: its stop was requested, or the link they
// belong to ended (HttpAgent::abort_when).
struct EndCheck {
  const std::function<bool()>& ended;
  const std::stop_token& stop;

  bool possible() const { return ended || stop.stop_possible(); }
  bool operator()() const { return stop.stop_requested() || (ended && ended()); }
};

// libcurl's progress callback: any value but 0 ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* end = static_cast<const EndCheck*>(user);
  return (*end)() ? 1 : 0;
}

// What curl_easy_perform does, in a multi handle of our own: a stop wakes the wait for the
// socket at once (curl_multi_wakeup), where the progress callback alone would be asked only
// about once a second on a link that carries nothing. Removing the handle before its end
// closes its connection.
CURLcode run_transfer(CURL* h, const EndCheck& end) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(m, h) != CURLM_OK) {
    curl_multi_cleanup(m);
    return CURLE_FAILED_INIT;
  }
  const auto code_of = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  };
  CURLcode rc = CURLE_OK;
  {
    // Gone before the handle is: it may run on another thread until its destruction returns.
    std::stop_callback wake(end.stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        rc = code_of(mc);
        break;
      }
      if (running == 0) {
        rc = CURLE_GOT_NOTHING;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
        break;
      }
      if (end()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Wakes for the socket, for libcurl's own timers (the time-outs), or for a stop.
      if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        rc = code_of(mc);
        break;
      }
    }
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return rc;
}

HopResult perform(CURLSH* share, const TrustStore& store, std::chrono::milliseconds timeout,
                  const Hop& hop, std::optional<std::size_t> max_body,
                  std::chrono::milliseconds left, const EndCheck& end) {
  HopResult out;
  CurlEasy easy;
  if (!easy.h) {
    out.detail = "cannot create an HTTP request";
    return out;
  }
  CURL* h = easy.h;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer& t = out.t;
  t.max_body = max_body;

  CurlList list;
  bool has_content_type = false, has_range = false, has_encoding = false;
  for (const auto& [k, v] : *hop.headers) {
    if (iequals(k, "Content-Type")) has_content_type = true;
    if (iequals(k, "Range")) has_range = true;
    if (iequals(k, "Accept-Encoding")) has_encoding = true;
    // "Name;" is libcurl's way to send a header with an empty value ("Name:"
    // alone would remove it).
    if (!list.add(v.empty() ? k + ";" : k + ": " + v)) {
      out.detail = "out of memory";
      return out;
    }
  }
  // libcurl would otherwise add a form Content-Type to bodies and ask large
  // bodies to wait for "100 Continue"; neither is a header we send. A ranged
  // request asks for the bytes as stored: no encoding is offered.
  if ((!has_content_type && !list.add("Content-Type:")) || !list.add("Expect:") ||
      (has_range && !has_encoding && !list.add("Accept-Encoding:"))) {
    out.detail = "out of memory";
    return out;
  }

  const long timeout_ms = static_cast<long>(timeout.count());
  const long left_ms = std::max<long>(1, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.data());  // a literal: NUL-terminated
  // send() has checked the scheme already; libcurl holds to the same two, also should a
  // redirect ever be left to it.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 even where TLS could agree on HTTP/2: whether an order went out whole is read
  // from the request bytes as libcurl hands them over (on_debug), a header block ended by a
  // blank line and then the body, which is the HTTP/1.1 request as it goes on the wire.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, left_ms));
  // An empty proxy text turns proxies off whatever the environment says.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The store the WebSocket half trusts too; libcurl would otherwise use the
  // bundle it was built with and ignore SSL_CERT_FILE / SSL_CERT_DIR.
  curl_easy_setopt(h, CURLOPT_CAINFO, store.ca_file ? store.ca_file->c_str() : nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, store.ca_dir ? store.ca_dir->c_str() : nullptr);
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
  if (end.possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &end);
  }

  static const std::string kEmpty;
  const std::string& body = hop.body ? *hop.body : kEmpty;
  const bool sends_body = hop.body.has_value() || hop.method == "POST" || hop.method == "PUT";
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  Outgoing outgoing{.repeatable = hop.method == "GET" || hop.method == "HEAD", .errbuf = errbuf};
  if (sends_body && hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    outgoing.body_size = body.size();
  }
  // The debug callback is only called with verbose output on; given a callback, libcurl
  // writes nothing of its own.
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_debug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &outgoing);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &outgoing);

  out.rc = run_transfer(h, end);
  out.ok = true;
  out.detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.rc));
  out.sent = outgoing.whole();
  out.repeat_refused = outgoing.repeat_refused;
  if (out.repeat_refused) out.detail = outgoing.ended_as;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  out.url = eff ? eff : hop.url;
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    out.location = location;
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
