// Inside the fake platform: how the HTTP server hands an upgrade request to
// the WebSocket side. Included by the two fake_dxtrade_* sources only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/fakes/fake_dxtrade_ws.hpp"

namespace quillterm::testing::detail {

struct WsAccess {
  // Serves one upgraded connection on the server's thread until it ends.
  // `sock` stays owned by the HTTP session, which closes it on stop().
  static boost::asio::awaitable<void> serve(
      FakeDxTradeWs& ws, boost::asio::ip::tcp::socket& sock,
      boost::beast::http::request<boost::beast::http::string_body> request, FakeHttpRequest record);
};

}  // namespace quillterm::testing::detail
