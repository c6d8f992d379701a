#include "tests/fakes/fake_tls_front.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillterm::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::experimental::as_tuple(net::use_awaitable);

// The first failure, in the chain or the key, throws with the error message, so a bad identity
// fails in the constructor or in use_identity() and leaves the current context in place.
std::shared_ptr<ssl::context> make_context(const TestCertificate& id) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(net::buffer(id.cert_pem), ec);
  if (!ec) ctx->use_private_key(net::buffer(id.key_pem), ssl::context::pem, ec);
  if (ec) throw std::runtime_error("fake TLS front: " + ec.message());
  return ctx;
}

// Copies bytes one way until either side ends.
template <class From, class To>
net::awaitable<void> pump(From& from, To& to) {
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(net::buffer(buf), kTuple);
    // Any read or write error, end of stream included, ends this direction.
    if (rec) co_return;
    auto [wec, w] = co_await net::async_write(to, net::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

}  // namespace

struct FakeTlsFront::Impl {
  std::uint16_t backend_port = 0;
  std::uint16_t port = 0;
  std::mutex mu;
  // Each relay holds its own copy of the pointer, so its context stays alive while use_identity()
  // replaces this one.
  std::shared_ptr<ssl::context> ctx;  // guarded by mu
  bool stopped = false;
  // The raw sockets of relays in progress, so that stop() can close them.
  std::set<tcp::socket*> live;  // server thread only

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  net::awaitable<void> relay(tcp::socket sock) {
    std::shared_ptr<ssl::context> context;
    {
      std::lock_guard lock(mu);
      context = ctx;
    }
    ssl::stream<tcp::socket> client(std::move(sock), *context);
    tcp::socket backend(ioc);
    // Removes both sockets from live on every way out of the coroutine.
    struct Live {
      std::set<tcp::socket*>& set;
      tcp::socket* a;
      tcp::socket* b;
      ~Live() {
        set.erase(a);
        set.erase(b);
      }
    } registered{live, &client.next_layer(), &backend};
    live.insert(&client.next_layer());
    live.insert(&backend);

    // A client that refuses the certificate ends here, as it would with a
    // real server.
    auto [hec] = co_await client.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;
    auto [cec] = co_await backend.async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), backend_port), kTuple);
    if (cec) co_return;
    using namespace net::experimental::awaitable_operators;
    // Whichever side ends first ends the relay: the other is dropped with it.
    co_await (pump(client, backend) || pump(backend, client));
    boost::system::error_code ignored;
    backend.close(ignored);
    client.next_layer().close(ignored);
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Each connection gets its own detached relay; an accept error, such as the acceptor being
      // closed by stop(), ends the loop.
      net::co_spawn(ioc, relay(std::move(sock)), net::detached);
    }
  }
};

FakeTlsFront::FakeTlsFront(std::uint16_t backend_port, const TestCertificate& identity)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  impl_->ctx = make_context(identity);
  // Port 0 lets the system pick a free port, read back once listening.
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  // Runs until stop() calls ioc.stop().
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeTlsFront::~FakeTlsFront() {
  stop();
}

std::uint16_t FakeTlsFront::port() const {
  return impl_->port;
}

void FakeTlsFront::use_identity(const TestCertificate& identity) {
  auto ctx = make_context(identity);
  std::lock_guard lock(impl_->mu);
  impl_->ctx = std::move(ctx);
}

void FakeTlsFront::stop() {
  {
    std::lock_guard lock(impl_->mu);
    // A second call returns at once; the destructor calls it too.
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  std::promise<void> closed;
  // The acceptor and live are only touched on the server thread, so they are closed there, which
  // makes every pending operation complete with an error; the promise holds stop() until that is
  // done.
  net::post(impl_->ioc, [impl = impl_.get(), &closed] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto* s : impl->live) s->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quillterm::testing
