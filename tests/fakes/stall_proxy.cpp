/*
 * Runs a loopback TCP proxy: an acceptor thread joins each client to a new connection to the
 * target port and starts a pump thread for it, which copies both directions through one buffer.
 * Pumps share the stall flag, the byte rate and busy_ under mu_; stall() raises the flag and waits
 * for busy_ to reach zero, and resume() and the destructor wake pumps held on resumed_.
 */
#include "tests/fakes/stall_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace quillterm::testing {

namespace {

int loopback_socket() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// MSG_NOSIGNAL turns a peer that has gone into an error return rather than SIGPIPE; a zero count
// is also taken as failure.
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

StallProxy::StallProxy(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = loopback_socket();
  if (listen_fd_ < 0) throw std::runtime_error("stall proxy: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("stall proxy: bind/listen failed");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StallProxy::~StallProxy() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  resumed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  // With the acceptor joined, pumps_ can no longer grow; each pump sees stopping_ at the top of a
  // round, which the 50 ms poll timeout keeps coming.
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

std::string StallProxy::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string StallProxy::base_url() const {
  return "http://" + address();
}

void StallProxy::stall() {
  std::unique_lock lk(mu_);
  stalled_ = true;
  // A chunk already being passed on still goes; nothing after it.
  idle_.wait(lk, [&] { return busy_ == 0; });
}

void StallProxy::resume() {
  {
    std::lock_guard lk(mu_);
    stalled_ = false;
  }
  resumed_.notify_all();
}

void StallProxy::throttle(std::size_t bytes_per_second) {
  std::lock_guard lk(mu_);
  bytes_per_second_ = bytes_per_second;
}

std::size_t StallProxy::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

void StallProxy::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int target = loopback_socket();
    sockaddr_in a = loopback(target_port_);
    // When the target refuses, the client's socket is closed at once, so the client sees its
    // connection end.
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (target >= 0) ::close(target);
      ::close(client);
      continue;
    }
    // TCP_NODELAY sends each small throttled piece at once rather than letting Nagle's algorithm
    // hold it back.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(mu_);
    // Read under the same lock the destructor sets it under, so no pump starts once the destructor
    // has begun.
    if (stopping_) {
      ::close(client);
      ::close(target);
      return;
    }
    ++connections_;
    pumps_.emplace_back([this, client, target] { pump(client, target); });
  }
}

// Both directions of one connection. While stalled nothing is read, so what either side sends
// waits in the kernel's buffers, as it would on a link that carries nothing.
void StallProxy::pump(int client, int target) {
  bool reading[2] = {true, true};
  const int fds[2] = {client, target};
  char buf[16 * 1024];
  while (reading[0] || reading[1]) {
    {
      std::unique_lock lk(mu_);
      resumed_.wait(lk, [&] { return !stalled_ || stopping_; });
      if (stopping_) break;
    }
    pollfd p[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (reading[i]) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    int ready = ::poll(p, n, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A limited piece is a twentieth of the rate, from 1 byte up to the buffer size: at 1000
    // bytes/s each recv takes at most 50 bytes and is followed by 50 * 1000000 / 1000 = 50000 µs
    // of sleep, about 20 pieces a second.
    std::size_t rate = 0;
    {
      std::lock_guard lk(mu_);
      // A stall begun during the poll leaves the ready bytes unread; otherwise busy_ counts this
      // pump until its pieces are passed on, which is what stall() waits for.
      if (stalled_ || stopping_) continue;
      ++busy_;
      rate = bytes_per_second_;
    }
    // A throttled link passes small pieces, each followed by the time it takes on the link.
    const std::size_t piece =
        rate > 0 ? std::min(sizeof buf, std::max<std::size_t>(rate / 20, 1)) : sizeof buf;
    bool failed = false;
    for (nfds_t k = 0; k < n && !failed; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = which[k];
      const int to = 1 - from;
      ssize_t got = ::recv(fds[from], buf, piece, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        failed = !send_all(fds[to], buf, static_cast<std::size_t>(got));
        if (rate > 0)
          std::this_thread::sleep_for(std::chrono::microseconds(
              static_cast<std::int64_t>(got) * 1000000 / static_cast<std::int64_t>(rate)));
      } else if (got == 0) {
        // An orderly end travels on as one.
        reading[from] = false;
        ::shutdown(fds[to], SHUT_WR);
      } else {
        failed = true;
      }
    }
    {
      std::lock_guard lk(mu_);
      --busy_;
    }
    idle_.notify_all();
    // A failed recv or send ends both directions; both sockets are closed below.
    if (failed) break;
  }
  ::close(client);
  ::close(target);
}

}  // namespace quillterm::testing
