// The terminal application's one loop, on the UI thread.
//
//   if (auto r = run_tui(app); !r) fmt::print(stderr, "TUI error: {}\n", r.error().message());
//
// Each turn: adopt a finished connect, apply every waiting broker event (order
// lists also go to the order log), keep the session orders and selections,
// follow the active symbol, redraw, then wait up to refresh_ms for a key.
#pragma once

#include <vector>

#include "app.hpp"
#include "order_logger.hpp"
#include "term/error.hpp"
#include "term/keys.hpp"

namespace quillterm {

// Owns the terminal from set-up to quit; returns normally after `q`, or the
// terminal's failure (the terminal is put back in order either way).
term::Result<void> run_tui(App& app);

// Quit's work, before the terminal is put back: takes the connection down as `d`
// does, then gives every order log and thread the program started (after `d`,
// losses and reconnects too) one bounded wait in all, order_logger::kQuitWait.
// The logs' ledger goes to `report`, which says what they left unwritten when it dies.
void quit(App& app, order_logger::QuitReport& report);

// Ends the process with `status` at once (_exit) when a thread of the program
// still runs after the quit's wait; returns otherwise, for a normal exit. Call
// it once the terminal is restored and its held lines are written.
void end_if_threads_left(const App& app, int status);

// How long one turn waits for input, in milliseconds: refresh_ms, but at
// least 1, so that a setting of 0 redraws as often as it can without keeping
// a core busy, and at most what poll takes. The setting itself stays as it is.
int input_wait_ms(std::uint64_t refresh_ms);

// One turn's work before drawing, without the terminal: connect result, event
// drain, session orders, selections, active symbol. Exposed for tests.
void process_turn(App& app);

// Hands a key press to the handler of the current mode; true when it asks to quit.
bool handle_key(App& app, const term::KeyEvent& key);

// After a key whose order, close or cancel waited for its answer on the UI thread (App::waited
// is set): `typed` are the keys typed since that key, up to the call's return, in the order
// typed. They were typed before the outcome was on screen, so none of them sends anything: a
// key that would send an order, a close or a cancel, in the mode it would be handled in, is
// dropped, and how many were is said beside the outcome. The others are handled as usual.
// Clears App::waited; true when one of the keys asks to quit.
bool handle_keys_typed_during_wait(App& app, const std::vector<term::KeyEvent>& typed);

}  // namespace quillterm
