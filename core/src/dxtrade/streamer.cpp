#include "dxtrade/streamer.hpp"

namespace quillterm::dxtrade {

Result<StreamStart> DxTradeStreamer::start() && {
  return ws::stream(std::move(socket_), ws::Timings{}.stream_read_timeout, std::move(end_));
}

}  // namespace quillterm::dxtrade
