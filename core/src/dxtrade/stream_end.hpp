// StreamEnd: why the DXtrade stream thread ended, shared between that thread and the
// DxTradeHandle, which otherwise have nothing in common.
//
//   auto end = std::make_shared<StreamEnd>();
//   // stream thread, before its event channel closes:  end->lost("stream closed by ...");
//   // UI thread, after it saw the channel closed:       handle->connection_lost_reason()
//   // handle->disconnect() calls end->disconnected(): from then on there is no reason.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quillterm::dxtrade {

class StreamEnd {
 public:
  // The platform closed the stream or a read failed. The first reason stays; nothing is
  // kept after disconnected(), since the trader ended the connection then.
  void lost(std::string reason);
  // The connection was taken down on purpose.
  void disconnected();
  // The reason given to lost(), unless the connection was taken down on purpose.
  std::optional<std::string> reason() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> reason_;  // guarded by mutex_
  bool disconnected_ = false;          // guarded by mutex_
};

}  // namespace quillterm::dxtrade
