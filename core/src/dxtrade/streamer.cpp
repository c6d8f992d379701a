/*
 * Moves the socket, shared StreamEnd and orders stamper into ws::stream with the default Timings'
 * read and keep-alive waits.
 */
#include "dxtrade/streamer.hpp"

namespace quillterm::dxtrade {

Result<StreamStart> DxTradeStreamer::start() && {
  const ws::Timings t;
  return ws::stream(std::move(socket_), t.stream_read_timeout, std::move(end_),
                    {.quiet = t.keepalive_quiet, .answer = t.keepalive_answer},
                    std::move(stamper_));
}

}  // namespace quillterm::dxtrade
