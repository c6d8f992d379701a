// The three pop-ups over the normal view and their keys: order entry
// (Mode::OrderEntry), account switch (Mode::SwitchAccount) and configuration
// (Mode::Config).
//
//   open_order_entry(app, /*is_sell=*/false);   // the `b` key of the normal view
//   handle_popup_key(app, key);                 // the event loop, in a pop-up mode
//
// Every handler runs on the UI thread and calls the broker synchronously.
// Outcomes go to one text each: the order-entry pop-up's `message`, the
// configuration pop-up's `error`, or the status line. No handler asks the
// program to quit, and none needs the connect machinery: opening the account
// pop-up and the configuration editor is the normal view's business.
#pragma once

#include "app.hpp"
#include "term/keys.hpp"

namespace quillterm {

// Opens the order-entry pop-up for a buy (false) or a sell (true): the symbol
// of the selected row of the focused table (else the active symbol), the
// price from its quote, and a quote subscription for it. Without a broker
// handle only the status line changes.
void open_order_entry(App& app, bool is_sell);

// Flips the side, the order type or the time in force when the focused field
// is one of those toggles (3, 4, 5); nothing on the text fields.
void toggle_oe_field(App& app);

// Flips the broker (field 0) or the live-account permission (field 7);
// nothing on the other fields.
void toggle_cfg_field(App& app);

// One key press in the order-entry pop-up: typing, Tab between fields,
// toggles, Enter sends the order (the pop-up stays open), Esc closes it.
void handle_order_entry_key(App& app, const term::KeyEvent& key);

// One key press in the account pop-up: Up/Down (k/j) move the cursor, Enter
// switches to the account under it (live accounts only with allow_live),
// Esc or q closes it.
void handle_account_key(App& app, const term::KeyEvent& key);

// One key press in the configuration pop-up: typing, Tab between the fields
// of the chosen broker, toggles, Enter saves the configuration file (and the
// DXtrade credentials to the key store), Esc closes without saving.
void handle_config_key(App& app, const term::KeyEvent& key);

// Hands a key press to the handler of the current pop-up mode; does nothing
// in Mode::Normal.
void handle_popup_key(App& app, const term::KeyEvent& key);

// Whether the key, handed to handle_popup_key now, would send an order: Enter in the order
// entry.
bool popup_key_sends(const App& app, const term::KeyEvent& key);

}  // namespace quillterm
