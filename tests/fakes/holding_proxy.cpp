/*
 * Relays loopback TCP connections to a target port. Once a client has sent the hold_at text, that
 * connection stops being relayed in either direction but stays open. For each client the acceptor
 * connects to the target and starts a pump thread for the pair. The pumps share the counters
 * accepted_, held_ and closed_ under mu_, and changed_ wakes wait_held and wait_closed whenever
 * one changes. A pipe serves as the stop signal: closing its write end wakes every pump's poll at
 * once, so the destructor can join them.
 */
#include "tests/fakes/holding_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace quillterm::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Returns false when the peer is gone or on an error; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    ssize_t w = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

HoldingProxy::HoldingProxy(std::uint16_t target_port, std::string hold_at)
    : target_port_(target_port), hold_at_(std::move(hold_at)) {
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) throw std::runtime_error("holding proxy: pipe failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("holding proxy: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port, which getsockname below reads back into port_.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("holding proxy: bind/listen failed");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under mu_ before the acceptor is woken, so a connection accepted in between is
// closed rather than pumped. Pumps are taken only after the acceptor is joined, so pumps_ can no
// longer grow.
HoldingProxy::~HoldingProxy() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ::close(stop_fds_[1]);  // every pump's poll sees the pipe's end
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  ::close(stop_fds_[0]);
}

std::string HoldingProxy::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// count is the number of held connections over the proxy's life to wait for; false on timeout.
bool HoldingProxy::wait_held(std::chrono::milliseconds timeout, std::size_t count) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return held_ >= count; });
}

bool HoldingProxy::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // True only once a connection has come and every accepted one has seen its client close.
  // Connections ended by the stop pipe or by a failed send to the target never count as closed, so
  // they make this wait time out.
  return changed_.wait_for(lk, timeout, [&] { return accepted_ > 0 && closed_ == accepted_; });
}

std::size_t HoldingProxy::open() const {
  std::lock_guard lk(mu_);
  // Connections that ended without the client closing stay counted here as open.
  return accepted_ - closed_;
}

void HoldingProxy::accept_loop() {
  for (;;) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // The target is connected before the client is counted; if that fails the client is closed at
    // once and accepted_ is unchanged.
    int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (target >= 0) ::close(target);
      ::close(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // A connection accepted after stopping_ was set is closed here, not pumped, and the loop ends.
    if (stopping_) {
      ::close(client);
      ::close(target);
      return;
    }
    ++accepted_;
    pumps_.emplace_back([this, client, target] { pump(client, target); });
    changed_.notify_all();
  }
}

// One connection, both directions, until the client closes it (or the proxy goes). Sleeps in
// poll until either side sends something.
void HoldingProxy::pump(int client, int target) {
  bool held = false;
  bool target_open = true;
  bool client_closed = false;
  // The end of what the client sent last, for a text that arrives split over two reads.
  std::string tail;
  char buf[16 * 1024];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}, {target, POLLIN, 0}};
    // Once held, or after the target has closed, the target is left out of poll, so nothing more
    // is read from it or forwarded.
    const nfds_t n = !held && target_open ? 3 : 2;
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      ssize_t got = ::recv(client, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        client_closed = true;
        break;
      }
      const std::string_view chunk(buf, static_cast<std::size_t>(got));
      // Matching over tail plus the chunk finds hold_at_ even when it is split across reads. With
      // a 6-byte hold_at_, the last 5 bytes seen are kept as tail for the next read.
      if (!held && !hold_at_.empty()) {
        const std::string seen = tail + std::string(chunk);
        if (seen.find(hold_at_) != std::string::npos) {
          held = true;
          std::lock_guard lk(mu_);
          ++held_;
          changed_.notify_all();
        }
        tail = seen.substr(seen.size() - std::min(seen.size(), hold_at_.size() - 1));
      }
      // The chunk that completes the match is not forwarded, nor anything after it; reads go on
      // only so the client's close is noticed.
      if (!held && target_open && !send_all(target, chunk.data(), chunk.size())) break;
    }
    if (n == 3 && p[2].revents != 0) {
      ssize_t got = ::recv(target, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      // A zero read and a recv error both count as the target having closed.
      if (got > 0) {
        if (!send_all(client, buf, static_cast<std::size_t>(got))) {
          client_closed = true;  // reset by the client
          break;
        }
      } else {
        // The platform's end travels on; the client's own close is still awaited.
        target_open = false;
        ::shutdown(client, SHUT_WR);
      }
    }
  }
  ::close(client);
  ::close(target);
  // Only a close seen from the client side counts, which is what wait_closed waits for.
  if (client_closed) {
    std::lock_guard lk(mu_);
    ++closed_;
    changed_.notify_all();
  }
}

}  // namespace quillterm::testing
