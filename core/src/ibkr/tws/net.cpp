/*
 * Parses "host:port" text and opens TCP sockets for the TWS client. connect_tcp resolves the host,
 * then hands each address in turn to attempt. attempt connects in non-blocking mode so that it can
 * wait under a deadline and be cut short by a stop token, and it puts the socket back into
 * blocking mode once it is connected. Every failure is reported as ErrorKind::Connect.
 */
#include "ibkr/tws/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace quillterm::ibkr::tws::net {

namespace {

Error connect_error(std::string message) {
  return Error{std::move(message), ErrorKind::Connect};
}

// Clamps the time left to what poll takes: 0 once the deadline has passed, and at most 2^30 ms so
// that the cast to int cannot overflow.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

// One attempt at one resolved address. Returns the socket or the errno that stopped it
// (ECANCELED for a stop).
std::pair<int, int> attempt(const addrinfo& ai, Clock::time_point deadline,
                            const std::stop_token& stop) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return {-1, errno};
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  {
    // Shutting a connecting socket down ends its connect, which wakes the poll below. Gone
    // before the socket is closed, so that it never reaches a number reused by then.
    std::stop_callback cut(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
    // If the stop came before the callback was registered, the callback has already run, and this
    // check skips the connect altogether.
    err = stop.stop_requested() ? ECANCELED : 0;
    if (err == 0 && ::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        err = errno;
      } else {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
          n = ::poll(&p, 1, remaining_ms(deadline));
        } while (n < 0 && errno == EINTR);
        // A zero return means the deadline passed with the connect still pending.
        if (n == 0) {
          err = ETIMEDOUT;
        } else if (n < 0) {
          err = errno;
        } else {
          // Once the socket is writable, SO_ERROR holds the connect's result: 0 on success, or the
          // errno that ended it.
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    // A shutdown from the stop can surface as some other errno or even as success, so a stop is
    // always reported as ECANCELED.
    if (stop.stop_requested()) err = ECANCELED;
  }
  if (err != 0) {
    ::close(fd);
    return {-1, err};
  }
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  // Requests are small and an order should leave at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {fd, 0};
}

}  // namespace

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(::strerror_r(err, buf, sizeof buf));
}

Result<HostPort> parse_address(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(connect_error(
        fmt::format("invalid address \"{}\": {} (expected host:port)", address, why)));
  };
  std::string_view host;
  std::string_view port;
  // Brackets are the only way to give an IPv6 literal with a port; "[::1]:7497" yields host "::1"
  // and port "7497".
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return bad("no closing ']'");
    host = address.substr(1, close - 1);
    std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return bad("no port after ']'");
    port = rest.substr(1);
  } else {
    // Splits at the last colon, so "::1:7497" yields host "::1" and port "7497".
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Rejects an empty port, trailing characters as in "7497x", a port of 0, and values above 65535,
  // including ones too large for unsigned.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<int> connect_tcp(const HostPort& where, Clock::time_point deadline, std::stop_token stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string port = std::to_string(where.port);
  int rc = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_ADDRFAMILY) {
    // AI_ADDRCONFIG hides loopback-only families on hosts without other addresses of that
    // family; try again without it before giving up.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return std::unexpected(connect_error(
        fmt::format("cannot resolve host \"{}\": {}", where.host, ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Each failed address overwrites this, so the message gives the error of the last address tried.
  int last_err = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto [fd, err] = attempt(*ai, deadline, stop);
    if (fd >= 0) return fd;
    // A stop ends the whole connect instead of moving on to the next address.
    if (err == ECANCELED) return std::unexpected(connect_error(kConnectCancelled));
    last_err = err;
    // Past the deadline every later poll would time out at once, so the remaining addresses are
    // skipped.
    if (err == ETIMEDOUT && Clock::now() >= deadline) break;
  }
  return std::unexpected(connect_error(
      fmt::format("cannot connect to {}:{}: {}", where.host, where.port, errno_text(last_err))));
}

}  // namespace quillterm::ibkr::tws::net
