#include "dxtrade/http_hop.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quillterm::dxtrade::detail {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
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
  // The body of a redirect that is followed is nobody's business.
  if (is_redirect_block(*t)) return len;
  if (t->max_body && t->body.size() + len > *t->max_body) {
    t->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  t->body.append(data, len);
  return len;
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

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The statuses whose Location is followed.
bool follows(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_redirect_block(const Transfer& t) {
  if (!follows(t.block_status)) return false;
  for (const auto& [k, v] : t.headers)
    if (iequals(k, "Location")) return true;
  return false;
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

}  // namespace quillterm::dxtrade::detail
