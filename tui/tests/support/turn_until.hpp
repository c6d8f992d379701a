// Turning the event loop's turn in a test, as run_tui does between keys, until a condition
// holds: the events of the back end's threads applied, the connect adopted, the order log's
// trouble seen.
//
//   ASSERT_TRUE(quillterm::testing::turn_until(app, [&] { return app.conn.handle != nullptr; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "app.hpp"
#include "event_loop.hpp"

namespace quillterm::testing {

// Turns until `done` holds or `timeout` is up, and once more at the end; whether it held.
inline bool turn_until(App& app, const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    process_turn(app);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  process_turn(app);
  return done();
}

}  // namespace quillterm::testing
