/*
 * Runs the fake gateway. A loopback listener's acceptor thread wraps each connection in a shared
 * FakeTwsSession and starts a serving thread for it. That thread reads the 8-byte opening header
 * and the version text and answers them. It then loops reading length-prefixed frames, splitting
 * each at NUL bytes, recording it under mu_ and passing it to the handler that handler_for picks
 * by its first field. Tests read the recording through received() and wait_for(). These wait on
 * cv_, which is notified whenever a session, an opening or a frame is added. Each session is
 * written under its own write_mu_, and only its serving thread closes the descriptor.
 */
#include "tests/fakes/fake_tws.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/fakes/fake_tws_messages.hpp"

namespace quillterm::fakes {

namespace {

// Reads exactly n bytes; false at end-of-file or on an error.
bool read_exact(int fd, char* out, std::size_t n) {
  // Loops because recv may return fewer bytes than asked for. EINTR retries, while 0 (the peer
  // closed) or any other error gives false and leaves out partly filled.
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Each byte goes through unsigned char first, so a byte such as 0x80 is not sign-extended.
// Example: bytes 00 00 01 02 give 258.
std::uint32_t be32(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Example: the payload 71\0 2\0 5\0 gives {"71","2","5"}. Bytes after the last NUL are dropped,
// and an empty payload gives no fields.
TwsFields split(const std::string& payload) {
  TwsFields fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      fields.push_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

}  // namespace

// The inverse of split: every field, the last one included, is followed by a NUL, and the 4-byte
// big-endian length of that payload is put in front. Example: {"49","1"} makes a 5-byte payload,
// so the prefix is 00 00 00 05.
std::string tws_frame(const TwsFields& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  std::string out;
  auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  return out + payload;
}

// --- session ---------------------------------------------------------------------------------

FakeTwsSession::~FakeTwsSession() {
  // serve's finish sets fd_ to -1 after closing it, so the descriptor is closed here only if no
  // serving thread ever finished with it.
  if (fd_ >= 0) ::close(fd_);
}

// Holds write_mu_ for the whole write, so frames sent from different threads never interleave and
// close(), reset() or finish cannot change fd_ midway. After closed_ is set nothing is sent, and a
// failed send silently drops the rest. MSG_NOSIGNAL turns a vanished peer into an error instead of
// SIGPIPE.
void FakeTwsSession::write_all(std::string_view bytes) {
  std::lock_guard lk(write_mu_);
  if (closed_ || fd_ < 0) return;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FakeTwsSession::send(const TwsFields& fields) {
  write_all(tws_frame(fields));
}

void FakeTwsSession::send_raw(std::string_view bytes) {
  write_all(bytes);
}

// closed_ is set under write_mu_, so a second close() or reset() does nothing and later sends are
// dropped.
void FakeTwsSession::close() {
  std::lock_guard lk(write_mu_);
  if (closed_ || fd_ < 0) return;
  closed_ = true;
  // FIN to the client; the serving thread wakes up from its read and closes the socket.
  ::shutdown(fd_, SHUT_RDWR);
}

// The descriptor stays open here; the RST goes out only when serve's finish closes it with the
// zero linger set.
void FakeTwsSession::reset() {
  std::lock_guard lk(write_mu_);
  if (closed_ || fd_ < 0) return;
  closed_ = true;
  // Closing with a zero linger time sends RST instead of FIN. Only the serving thread closes
  // the descriptor (it may be inside recv on it), so wake it with a read shutdown, which sends
  // nothing.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::shutdown(fd_, SHUT_RD);
}

// --- gateway ---------------------------------------------------------------------------------

FakeTwsGateway::FakeTwsGateway(bool ipv6) : ipv6_(ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake TWS: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // Port 0 in the zeroed storage lets the kernel choose a free port, which getsockname below reads
  // back into port_.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake TWS: bind/listen failed");
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &len);
  port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // The acceptor starts last, once listen_fd_ and port_ are set, because accept_loop reads
  // listen_fd_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ and the listen shutdown end accept_loop, which is joined before
// sessions_ and threads_ are taken. Each session is then closed so its serving thread's recv
// returns. The threads are joined outside mu_ because serve locks mu_ to record frames and to
// finish.
FakeTwsGateway::~FakeTwsGateway() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& s : sessions_) s->close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeTwsGateway::address() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void FakeTwsGateway::set_server_version(int version) {
  std::lock_guard lk(mu_);
  server_version_ = version;
}

void FakeTwsGateway::set_accounts(std::string accounts_list) {
  std::lock_guard lk(mu_);
  accounts_ = std::move(accounts_list);
}

void FakeTwsGateway::set_next_valid_id(int id) {
  std::lock_guard lk(mu_);
  next_valid_id_ = id;
}

void FakeTwsGateway::on_opening(OpeningHandler handler) {
  std::lock_guard lk(mu_);
  opening_handler_ = std::move(handler);
}

void FakeTwsGateway::on(int msg_id, Handler handler) {
  std::lock_guard lk(mu_);
  handlers_[msg_id] = std::move(handler);
}

// Returns a copy, so a test can read it while serving threads keep appending.
std::vector<TwsFields> FakeTwsGateway::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

// Compares the first field as text: id 71 matches "71" but not "071".
std::vector<TwsFields> FakeTwsGateway::received(int msg_id) const {
  std::lock_guard lk(mu_);
  std::vector<TwsFields> out;
  std::string id = std::to_string(msg_id);
  for (const auto& f : received_) {
    if (!f.empty() && f[0] == id) out.push_back(f);
  }
  return out;
}

// The predicate rescans received_ from the start on every wakeup, counting matching frames; nth 1
// yields the second frame whose first field is the id. On timeout found stays empty and nullopt is
// returned.
std::optional<TwsFields> FakeTwsGateway::wait_for(int msg_id, std::size_t nth,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::string id = std::to_string(msg_id);
  std::optional<TwsFields> found;
  cv_.wait_for(lk, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& f : received_) {
      if (!f.empty() && f[0] == id && seen++ == nth) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> FakeTwsGateway::openings() const {
  std::lock_guard lk(mu_);
  return openings_;
}

// Gives the newest session present at wakeup, which may have been accepted before this call;
// nullptr if none came within the timeout.
std::shared_ptr<FakeTwsSession> FakeTwsGateway::wait_session(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !sessions_.empty(); });
  return sessions_.empty() ? nullptr : sessions_.back();
}

// Counts every accepted session, ended ones included, since sessions_ is never pruned.
std::size_t FakeTwsGateway::sessions_accepted() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

// The loop ends when accept4 fails with anything other than EINTR or ECONNABORTED, as after the
// destructor's shutdown of listen_fd_.
void FakeTwsGateway::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto session = std::make_shared<FakeTwsSession>(fd);
    // A connection accepted after stopping_ was set is closed instead of served, and the loop
    // ends, so no serving thread is added once stopping has begun.
    std::lock_guard lk(mu_);
    if (stopping_) {
      session->close();
      return;
    }
    sessions_.push_back(session);
    // The thread holds its own shared_ptr, so the session stays alive for serve whatever happens
    // to the list.
    threads_.emplace_back([this, session] { serve(session); });
    cv_.notify_all();
  }
}

// A handler set with on() wins over the built-in ones. An id with neither gets nullptr and is only
// recorded. The built-in handlers lock mu_ again when they run. They work only because serve calls
// them after handler_for has released mu_.
FakeTwsGateway::Handler FakeTwsGateway::handler_for(int msg_id) {
  std::lock_guard lk(mu_);
  if (auto it = handlers_.find(msg_id); it != handlers_.end()) return it->second;
  // startApi answer: the accounts and next order id as set when the request arrives, then three
  // farm notices with id -1.
  if (msg_id == 71) {
    return [this](FakeTwsSession& s, const TwsFields&) {
      std::string accounts;
      int next_id = 0;
      {
        std::lock_guard lk2(mu_);
        accounts = accounts_;
        next_id = next_valid_id_;
      }
      s.send(tws_msg::managed_accounts(accounts));
      s.send(tws_msg::next_valid_id(next_id));
      s.send(tws_msg::error(-1, 2104, "Market data farm connection is OK:usfarm"));
      s.send(tws_msg::error(-1, 2106, "HMDS data farm connection is OK:ushmds"));
      s.send(tws_msg::error(-1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    };
  }
  // reqManagedAccts answer: only the accounts list.
  if (msg_id == 17) {
    return [this](FakeTwsSession& s, const TwsFields&) {
      std::string accounts;
      {
        std::lock_guard lk2(mu_);
        accounts = accounts_;
      }
      s.send(tws_msg::managed_accounts(accounts));
    };
  }
  // reqCurrentTime answer: the system clock in whole seconds.
  if (msg_id == 49) {
    return [](FakeTwsSession& s, const TwsFields&) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch());
      s.send(tws_msg::current_time(now.count()));
    };
  }
  return nullptr;
}

// fd is copied once because finish() sets session->fd_ to -1. finish closes the descriptor under
// write_mu_, so a concurrent send, close or reset sees closed_ and does nothing.
void FakeTwsGateway::serve(std::shared_ptr<FakeTwsSession> session) {
  const int fd = session->fd_;
  auto finish = [&] {
    std::lock_guard lk(session->write_mu_);
    session->closed_ = true;
    ::close(session->fd_);
    session->fd_ = -1;
    session->ended_ = true;
  };

  char head[8];
  // The opening is "API\0", a 4-byte length and that many bytes of version text; any other start
  // ends the session without a reply.
  if (!read_exact(fd, head, 8) || std::string_view(head, 4) != std::string_view("API\0", 4)) {
    finish();
    return;
  }
  std::uint32_t len = be32(head + 4);
  // A longer version text ends the session before anything is allocated for it.
  if (len > 4096) {
    finish();
    return;
  }
  std::string versions(len, '\0');
  if (!read_exact(fd, versions.data(), len)) {
    finish();
    return;
  }
  // The opening is recorded and the handler and version copied under mu_. The reply is then
  // written outside the lock, so a slow socket never holds mu_.
  OpeningHandler opening;
  int version = 0;
  {
    std::lock_guard lk(mu_);
    openings_.push_back(std::string(head, 8) + versions);
    opening = opening_handler_;
    version = server_version_;
  }
  cv_.notify_all();
  if (opening) {
    opening(*session, versions);
  } else {
    session->send(tws_msg::version_answer(version, "20250102 09:30:00 EST"));
  }

  while (true) {
    char len_bytes[4];
    if (!read_exact(fd, len_bytes, 4)) break;
    std::uint32_t n = be32(len_bytes);
    // Lengths above 0xFFFFFF (16777215 bytes) end the session.
    if (n > 0xFFFFFF) break;
    std::string payload(n, '\0');
    if (!read_exact(fd, payload.data(), n)) break;
    TwsFields fields = split(payload);
    // startApi carries the client id in its third field. A non-numeric one is ignored, and
    // client_id keeps its earlier value (-1 at first).
    if (fields.size() >= 3 && fields[0] == "71") {
      try {
        session->client_id_ = std::stoi(fields[2]);
      } catch (...) {
      }
    }
    {
      std::lock_guard lk(mu_);
      received_.push_back(fields);
    }
    cv_.notify_all();
    int id = -1;
    // An empty or non-numeric first field leaves id at -1, which only a handler registered with
    // on(-1, ...) would answer.
    try {
      id = fields.empty() ? -1 : std::stoi(fields[0]);
    } catch (...) {
    }
    // The handler is looked up per frame, so on() takes effect from the next frame even
    // mid-session. It runs on this thread, so the client's next frame is read only after it
    // returns.
    if (auto handler = handler_for(id)) handler(*session, fields);
  }
  // Reached when the client closes, sends a length that is too big, or close()/reset() wakes the
  // recv.
  finish();
}

}  // namespace quillterm::fakes
