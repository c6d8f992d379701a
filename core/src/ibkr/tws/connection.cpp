// The connection itself: the handshake, the reader thread, sending, and how it ends.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/net.hpp"

namespace quillterm::ibkr::tws::detail {

Connection::Connection(int fd, int client_id, Options options)
    : client_id_(client_id), options_(options), fd_(fd) {
  timeval tv{kSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Connection::~Connection() {
  close();
}

Error Connection::closed_error_locked(std::string_view what) const {
  std::string reason = close_reason_ ? close_reason_->message : "not connected";
  // Waits report why the connection went as it is (a broken stream stays a Protocol error);
  // a request that could not go out is a Disconnected one.
  if (what.empty()) return close_reason_ ? *close_reason_ : Error{reason, ErrorKind::Disconnected};
  return Error{fmt::format("cannot send {}: {}", what, reason), ErrorKind::Disconnected};
}

Error Connection::read_error_locked(int err) const {
  ErrorKind kind = ready_ ? ErrorKind::Disconnected : ErrorKind::Handshake;
  std::string text;
  if (err == 0) {
    // The wording of an end of stream during the handshake is what our users' hints look for.
    text = ready_ ? "connection closed by TWS"
                  : "connection closed by TWS during the handshake (failed to fill whole buffer)";
  } else if (err == ECONNRESET) {
    text = ready_ ? "connection reset by TWS" : "connection reset by TWS during the handshake";
  } else {
    text = fmt::format("reading from TWS failed: {}", net::errno_text(err));
  }
  if (!ready_ && handshake_notice_) {
    text +=
        fmt::format(" after TWS error {}: {}", handshake_notice_->code, handshake_notice_->message);
  }
  return Error{std::move(text), kind};
}

void Connection::fail_all_feeds_locked(const Error& e) {
  for (auto& f : feeds_) f->error = e;
}

void Connection::fail_locked(Error e) {
  if (!closed_) {
    closed_ = true;
    close_reason_ = e;
    fail_all_feeds_locked(e);
  }
  int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  cv_.notify_all();
}

void Connection::close() {
  {
    std::lock_guard lk(mu_);
    fail_locked(Error{"the connection was closed by this client", ErrorKind::Disconnected});
  }
  // Two threads may close at once (a disconnect while the last holder lets go); a thread
  // may be joined by one of them only.
  std::lock_guard cl(close_mu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // No writer is in the middle of a frame once we hold the write lock, and none starts after:
  // every writer checks closed_ first.
  std::lock_guard wl(write_mu_);
  int fd = -1;
  {
    // Taken under mu_, where interrupt() shuts the socket down: it never meets a number that
    // was closed here and perhaps reused since.
    std::lock_guard lk(mu_);
    fd = fd_.exchange(-1);
  }
  if (fd >= 0) ::close(fd);
}

void Connection::interrupt(Error reason) {
  std::lock_guard lk(mu_);
  fail_locked(std::move(reason));
}

std::optional<std::chrono::milliseconds> Connection::quiet_for() const {
  if (!probing_.load() || !connected()) return std::nullopt;
  const Clock::time_point heard{Clock::duration{last_heard_.load()}};
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heard);
}

Result<void> Connection::send(const req::Encoded& request, std::string_view what) {
  if (!request.ok()) {
    return std::unexpected(Error{fmt::format("cannot send {}: {}", what, request.problem),
                                 ErrorKind::InvalidArgument});
  }
  std::lock_guard wl(write_mu_);
  return send_locked(request, what);
}

Result<void> Connection::send_locked(const req::Encoded& request, std::string_view what) {
  if (!request.ok()) {
    return std::unexpected(Error{fmt::format("cannot send {}: {}", what, request.problem),
                                 ErrorKind::InvalidArgument});
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::unexpected(closed_error_locked(what));
  }
  const std::string& frame = request.frame;
  std::size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = ::send(fd_.load(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : EPIPE;
    std::string cause;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      cause = fmt::format("TWS took no data for {} s", kSendTimeoutSeconds);
    } else if (err == ECONNRESET) {
      cause = "connection reset by TWS";
    } else if (err == EPIPE) {
      cause = "connection closed by TWS";
    } else {
      cause = fmt::format("writing to TWS failed: {}", net::errno_text(err));
    }
    std::lock_guard lk(mu_);
    // A frame cut short would make TWS misread everything after it: the connection is done.
    fail_locked(Error{cause, ErrorKind::Disconnected});
    return std::unexpected(closed_error_locked(what));
  }
  return {};
}

Result<void> Connection::handshake(Clock::time_point deadline) {
  auto handshake_error = [](std::string text) {
    return std::unexpected(Error{std::move(text), ErrorKind::Handshake});
  };
  std::string opening = wire::opening();
  if (::send(fd_.load(), opening.data(), opening.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(opening.size())) {
    int err = errno;
    if (err == ECONNRESET || err == EPIPE) {
      return handshake_error("connection reset by TWS during the handshake");
    }
    return handshake_error(fmt::format("writing to TWS failed: {}", net::errno_text(err)));
  }

  // The answer is a frame of two fields, the server version and the connection time. Like the
  // official clients we pass over any other frame that might come first.
  std::optional<std::pair<std::string, std::string>> answer;
  char buf[4096];
  while (!answer) {
    while (auto payload = splitter_.next()) {
      wire::FieldReader r(*payload);
      std::string_view version = r.next();
      std::string_view time = r.next();
      if (!r.failed() && r.at_end()) {
        answer.emplace(std::string(version), std::string(time));
        break;
      }
    }
    if (answer) break;
    if (splitter_.broken()) {
      return handshake_error(fmt::format("bad message length {} from TWS during the handshake",
                                         splitter_.broken_length()));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_.load(), POLLIN, 0};
    int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      return handshake_error(fmt::format("TWS did not answer the API opening within {}",
                                         seconds_text(options_.connect_timeout)));
    }
    ssize_t got = ::recv(fd_.load(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::lock_guard lk(mu_);
      return std::unexpected(read_error_locked(got == 0 ? 0 : errno));
    }
    splitter_.feed(std::string_view(buf, static_cast<std::size_t>(got)));
  }

  const std::string version_field = answer->first + '\0';
  wire::FieldReader version_reader(version_field);
  int version = version_reader.i32();
  if (version_reader.failed() || answer->first.empty()) {
    return handshake_error(
        fmt::format("TWS sent an unreadable server version \"{}\"", answer->first.substr(0, 40)));
  }
  if (version < wire::kServerVersion) {
    return handshake_error(
        fmt::format("TWS too old: server version {}, need {}", version, wire::kServerVersion));
  }
  if (version > wire::kServerVersion) {
    return handshake_error(fmt::format("TWS answered server version {}, but this client speaks {}",
                                       version, wire::kServerVersion));
  }
  server_version_ = version;
  connection_time_ = answer->second;

  if (auto sent = send(req::start_api(client_id_), "startApi"); !sent) {
    return std::unexpected(Error{sent.error().message, ErrorKind::Handshake});
  }
  reader_ = std::thread([this] { reader_loop(); });

  // Ready on nextValidId; requests sent earlier may be dropped by TWS.
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return ready_ || refusal_ || closed_; });
  if (refusal_) {
    return handshake_error(fmt::format("client id {} is already in use (TWS error {}: {})",
                                       client_id_, refusal_->code, refusal_->message));
  }
  if (ready_) return {};
  if (closed_) return std::unexpected(Error{close_reason_->message, ErrorKind::Handshake});
  return handshake_error(fmt::format("TWS did not finish the handshake within {} (no nextValidId)",
                                     seconds_text(options_.connect_timeout)));
}

void Connection::reader_loop() {
  std::vector<char> buf(64 * 1024);
  // TWS has no heartbeat and a quiet socket is normal, so a half-open link raises nothing:
  // the keep-alive asks for an answer once the line has been quiet and gives up when none
  // comes. It starts once the session is ready (requests sent before may be dropped); the
  // handshake has a deadline of its own.
  auto last_heard = Clock::now();
  last_heard_.store(last_heard.time_since_epoch().count());
  bool asked = false;
  Clock::time_point asked_at{};
  while (true) {
    while (auto payload = splitter_.next()) {
      std::size_t cost = payload->size();
      dispatch(msg::decode(*payload), cost);
    }
    if (splitter_.broken()) {
      std::lock_guard lk(mu_);
      fail_locked(Error{fmt::format("bad message length {} from TWS (more than {} bytes): the "
                                    "stream is broken",
                                    splitter_.broken_length(), wire::kMaxPayload),
                        ErrorKind::Protocol});
      return;
    }
    bool ready = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      ready = ready_;
    }
    int wait_ms = -1;
    if (ready) {
      const auto now = Clock::now();
      const auto due =
          asked ? asked_at + options_.keepalive_answer : last_heard + options_.keepalive_quiet;
      if (now >= due) {
        if (asked) {
          std::lock_guard lk(mu_);
          fail_locked(Error{"TWS stopped answering", ErrorKind::Disconnected});
          return;
        }
        // A send that fails closes the connection with its own reason; the next read ends.
        (void)send(req::current_time(), "reqCurrentTime");
        asked = true;
        asked_at = now;
        probing_.store(true);
        continue;
      }
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    }
    pollfd p{fd_.load(), POLLIN, 0};
    int polled = ::poll(&p, 1, wait_ms);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) continue;
    if (polled < 0) {
      int err = errno;
      std::lock_guard lk(mu_);
      fail_locked(read_error_locked(err));
      return;
    }
    ssize_t n = ::recv(fd_.load(), buf.data(), buf.size(), 0);
    if (n > 0) {
      // Any bytes are a sign of life, not only a whole message: a large reply arriving slowly
      // keeps the link alive all along.
      last_heard = Clock::now();
      last_heard_.store(last_heard.time_since_epoch().count());
      asked = false;
      probing_.store(false);
      splitter_.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    int err = n == 0 ? 0 : errno;
    std::lock_guard lk(mu_);
    fail_locked(read_error_locked(err));
    return;
  }
}

}  // namespace quillterm::ibkr::tws::detail
