// DxTradeStreamer: the DXtrade BrokerStreamer. It holds the WebSocket of the
// connect's last handshake until start() moves it into the stream thread, and the
// StreamEnd it shares with the handle, where the thread says why the stream ended and
// through which the handle's disconnect (or its release) ends the thread at once.
//
//   auto started = std::move(*session.streamer).start();   // Result<StreamStart>
//   started->thread.detach();
//   while (auto ev = started->events.recv()) ...            // BrokerEvent, Idle every 5 s of
//   silence
#pragma once

#include <memory>

#include "broker.hpp"
#include "dxtrade/stream_end.hpp"
#include "dxtrade/ws.hpp"

namespace quillterm::dxtrade {

class DxTradeStreamer final : public BrokerStreamer {
 public:
  // `stamper`: what the connect stamped the snapshot's order lists with.
  explicit DxTradeStreamer(ws::Socket socket, std::shared_ptr<StreamEnd> end = nullptr,
                           OrdersStamper stamper = {})
      : socket_(std::move(socket)), end_(std::move(end)), stamper_(std::move(stamper)) {}

  // Starts the stream thread with a 5 s read time-out and the keep-alive that pings after
  // 10 quiet seconds (ws::stream). Fails with Error::Io only when no thread can be started;
  // the socket is then gone.
  Result<StreamStart> start() && override;

  const ws::Socket& socket() const { return socket_; }

 private:
  ws::Socket socket_;
  std::shared_ptr<StreamEnd> end_;
  OrdersStamper stamper_;
};

}  // namespace quillterm::dxtrade
