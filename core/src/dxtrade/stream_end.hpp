// StreamEnd: why the DXtrade stream thread ended, shared between that thread and the
// DxTradeHandle, which otherwise have nothing in common; and the way the handle ends the
// thread when the trader ends the connection.
//
//   auto end = std::make_shared<StreamEnd>();
//   // stream thread, at its start:                      end->on_disconnect(socket.waker());
//   // stream thread, before its event channel closes:  end->lost("stream closed by ...");
//   // UI thread, after it saw the channel closed:       handle->connection_lost_reason()
//   // handle->disconnect() calls end->disconnected(): from then on there is no reason, and
//   // the stream thread, woken, ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillterm::dxtrade {

class StreamEnd {
 public:
  // The platform closed the stream or a read failed. The first reason stays; nothing is
  // kept after disconnected(), since the trader ended the connection then.
  void lost(std::string reason);
  // The connection was taken down on purpose: the reason goes, and the stream thread is woken
  // (the function given to on_disconnect is called, on this thread) to end.
  void disconnected();
  // True once disconnected() has been called.
  bool is_disconnected() const;
  // How disconnected() wakes the stream thread's wait; a later call replaces an earlier one.
  // Not called for a disconnect that came first: the thread looks at is_disconnected()
  // before it waits.
  void on_disconnect(std::function<void()> wake);
  // The reason given to lost(), unless the connection was taken down on purpose.
  std::optional<std::string> reason() const;
  // True once the link has ended, lost or taken down: whatever still waits on it (the HTTP
  // agent's transfers) stops. Cheap enough for a progress callback.
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // The keep-alive's view of the link, kept by the stream thread: when the socket last
  // received any bytes (a steady-clock reading the socket updates as they arrive), and when
  // the ping now waiting for an answer went out.
  using Clock = std::chrono::steady_clock;
  void watch_bytes(std::shared_ptr<const std::atomic<Clock::rep>> last_bytes);
  void pinged(std::optional<Clock::time_point> at);
  // While a ping is unanswered (nothing has arrived since it went out): the whole seconds
  // since the last bytes. Nothing otherwise, and nothing once the link has ended.
  std::optional<std::int64_t> quiet_seconds(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // guarded by mutex_
  bool disconnected_ = false;          // guarded by mutex_
  std::function<void()> wake_;         // guarded by mutex_
  std::atomic<bool> ended_{false};
  std::shared_ptr<const std::atomic<Clock::rep>> last_bytes_;  // guarded by mutex_
  std::optional<Clock::time_point> pinged_;                    // guarded by mutex_
};

}  // namespace quillterm::dxtrade
