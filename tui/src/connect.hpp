// Connecting on a thread of its own, and taking a connection down.
//
//   start_connect(app);                 // the connect key, after its own checks
//   ...                                  // the event loop adopts app.connect_rx's result
//   do_disconnect(app);                 // the disconnect key; the quit path
#pragma once

#include <optional>

#include "app.hpp"
#include "order_logger.hpp"

namespace quillterm {

// Marks the connect as running, shows "Connecting to {}…" and starts a
// thread (kept in app.background) that connects with a copy of the configuration
// and sends its one result through app.connect_rx. After a lost connection the
// copy names the account that was current then (app.resume_account).
void start_connect(App& app);

// Ends a running connect's waits (its thread then lets go of its sockets and
// ends; its late result is dropped), disconnects the handle, sends the order log
// its shutdown (without waiting), drops the channels and resets the record to
// "Disconnected". Returns the order log's completion when one was running, so
// that the quit path can give it a bounded time to write what it was handed.
std::optional<order_logger::Done> do_disconnect(App& app);

}  // namespace quillterm
