// The terminal application's one loop, on the UI thread.
//
//   if (auto r = run_tui(app); !r) fmt::print(stderr, "TUI error: {}\n", r.error().message());
//
// Each turn: adopt a finished connect, apply every waiting broker event (order
// lists also go to the order log), keep the session orders and selections,
// follow the active symbol, redraw, then wait up to refresh_ms for a key.
#pragma once

#include "app.hpp"
#include "term/error.hpp"

namespace quillterm {

// Owns the terminal from set-up to quit; returns normally after `q`, or the
// terminal's failure (the terminal is put back in order either way).
term::Result<void> run_tui(App& app);

// One turn's work before drawing, without the terminal: connect result, event
// drain, session orders, selections, active symbol. Exposed for tests.
void process_turn(App& app);

}  // namespace quillterm
