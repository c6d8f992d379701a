// The waits of the DXtrade connect and stream, in one place. The defaults are
// the platform's: tests shorten them, nothing else does.
#pragma once

#include <chrono>

namespace quillterm::dxtrade::ws {

using std::chrono::milliseconds;

struct Timings {
  milliseconds snapshot_read_timeout{15000};  // read time-out while a snapshot is read
  milliseconds phase1{12000};                 // snapshot phase 1, from the end of the upgrade
  milliseconds phase2{3000};                  // snapshot phase 2, from the frame with ACCOUNTS
  milliseconds switch_pause{2000};            // after the account switch request
  milliseconds drain_read_timeout{500};       // read time-out during the drain
  milliseconds drain{2000};                   // the drain after the account switch
  milliseconds settings_pause{500};           // after the settings frame was written
  milliseconds stream_read_timeout{5000};     // the stream thread's read time-out
  milliseconds keepalive_quiet{10000};        // no frame for this long: the stream pings
  milliseconds keepalive_answer{10000};       // no frame for this long after the ping: lost
};

}  // namespace quillterm::dxtrade::ws
