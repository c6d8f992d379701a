// The order-entry and account pop-ups against a recording broker, and the
// configuration pop-up's keys (its saving is in config_popup_test.cpp).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.hpp"
#include "debug_log.hpp"
#include "popups.hpp"
#include "tests/support/capture.hpp"
#include "tui/tests/support/recording_broker.hpp"

namespace quillterm {
namespace {

using term::Key;
using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;
using testing::RecordingBroker;
using Args = RecordingBroker::Args;

// Builds the event for a named key such as Enter or Tab; the modifier defaults to none, so Shift
// must be asked for.
KeyEvent key(Key k, Modifiers m = Modifiers::None) {
  return KeyEvent{KeyCode(k), m};
}
// Builds the event for a typed character, with no modifier unless one is given.
KeyEvent ch(char32_t c, Modifiers m = Modifiers::None) {
  return KeyEvent{KeyCode::Char(c), m};
}

// Feeds the text one character at a time through handle_popup_key, so each character is filtered
// or accepted on its own, as when a trader types it.
void type(App& app, std::u32string_view text) {
  for (char32_t c : text) handle_popup_key(app, ch(c));
}

// Only the chain id, instrument and transaction time are set; the time fixes where the order lands
// once sync_session_orders lists the orders newest first.
Order order(std::string key, std::optional<std::string> instrument, std::string time) {
  Order o;
  o.orderChainId = std::move(key);
  o.instrument = std::move(instrument);
  o.transactionTime = std::move(time);
  return o;
}

// A one-lot position; passing std::nullopt gives a row with no symbol, so the active symbol has to
// stand in for it.
Position position(std::optional<std::string> symbol) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = 1;
  return p;
}

// Connects an App to a RecordingBroker that records each call by name with its arguments, and
// gives it quotes, three positions and three orders whose row indices the cases pick by number.
class PopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handle and the member share one broker, so the tests read back every call the pop-ups
    // made through the handle.
    app.conn.handle = broker;
    app.conn.state.quotes["AAPL"] =
        PriceQuote{.bid = 10.0, .ask = 10.5, .last = 10.25, .symbol = "AAPL"};
    // LAST has only a last price, so a price filled from it is 7.30 whether buying or selling.
    app.conn.state.quotes["LAST"] = PriceQuote{.last = 7.3, .symbol = "LAST"};
    // Row 0 is MSFT, row 1 has no symbol and row 2 is AAPL; the cases select rows 1 and 2 by
    // index.
    app.conn.state.positions = {position("MSFT"), position(std::nullopt), position("AAPL")};
    // Listed newest first: O3 (TSLA), O2 (no instrument), O1 (AAPL).
    sync_session_orders(app.conn.session_orders,
                        std::vector<Order>{order("O1", "AAPL", "2024-01-01T10:00:00Z"),
                                           order("O2", std::nullopt, "2024-01-01T11:00:00Z"),
                                           order("O3", "TSLA", "2024-01-01T12:00:00Z")});
  }

  // Declared before app and set up before SetUp runs, so SetUp can hand it to the app as its
  // handle.
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  App app;
};

// --- opening the order entry ---------------------------------------------------

TEST_F(PopupTest, OpenOrderEntryTakesTheSymbolOfTheFocusedSelection) {
  // One opening of the order entry: which table has focus, the row selected in it, the active
  // symbol to fall back on, the side, and the symbol and price text expected.
  struct Case {
    const char* name;
    bool orders_focus;
    std::optional<std::size_t> selected;
    std::optional<std::string> active;
    bool is_sell;
    std::string symbol;
    std::string price;
  };
  // Row 0 of the orders is O3 (TSLA, no quote, so no price) and row 2 is O1 (AAPL, ask 10.50); row
  // 2 of the positions sells AAPL at the bid 10.00; rows without a symbol, a missing selection or
  // a row past the end all fall back to the active symbol.
  const std::vector<Case> cases = {
      {"selected order, buy at the ask", true, 0, "MSFT", false, "TSLA", ""},
      {"selected order AAPL, buy at the ask", true, 2, std::nullopt, false, "AAPL", "10.50"},
      {"selected position, sell at the bid", false, 2, std::nullopt, true, "AAPL", "10.00"},
      {"order without instrument: the active symbol", true, 1, "LAST", false, "LAST", "7.30"},
      {"position without symbol: the active symbol", false, 1, "AAPL", false, "AAPL", "10.50"},
      {"no selection counts as none here", false, std::nullopt, "LAST", true, "LAST", "7.30"},
      {"row past the end: the active symbol", true, 9, "MSFT", false, "MSFT", ""},
      {"nothing at all", false, std::nullopt, std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry starts full of old values, so the expected entry, which sets only symbol, price,
    // side and field, proves that opening resets quantity, message and GTC.
    app.order_entry =
        OrderEntry{.symbol = "OLD", .quantity = "5", .message = "Sent: x", .gtc = true};
    app.orders_focus = c.orders_focus;
    (c.orders_focus ? app.conn.orders_table : app.conn.positions_table).selected = c.selected;
    app.conn.active_symbol = c.active;
    app.mode = Mode::Normal;
    // Counted before opening, so each case checks only the subscription it caused itself.
    auto before = broker->calls_to("subscribe_quotes").size();

    open_order_entry(app, c.is_sell);

    EXPECT_EQ(app.mode, Mode::OrderEntry);
    // With a known symbol the cursor starts on field 1, past the symbol; with none it starts on
    // field 0 so the symbol can be typed.
    OrderEntry expect{.symbol = c.symbol,
                      .price = c.price,
                      .is_sell = c.is_sell,
                      .field = c.symbol.empty() ? 0 : 1};
    EXPECT_EQ(app.order_entry, expect);
    auto subs = broker->calls_to("subscribe_quotes");
    // A quote subscription is asked for only when opening found a symbol.
    if (c.symbol.empty()) {
      EXPECT_EQ(subs.size(), before);
    } else {
      ASSERT_EQ(subs.size(), before + 1);
      EXPECT_EQ(subs.back(), Args{c.symbol});
    }
    // Both tables are cleared so a selection set in one case cannot leak into the next.
    app.conn.orders_table = {};
    app.conn.positions_table = {};
  }
}

// With no handle the pop-up stays shut, says how to connect, and leaves the entry as it was.
TEST_F(PopupTest, OpenOrderEntryWithoutHandle) {
  app.conn.handle.reset();
  app.conn.active_symbol = "AAPL";
  open_order_entry(app, false);
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(app.status, "Not connected — press c to connect");
  EXPECT_EQ(app.order_entry, OrderEntry{});
}

// --- typing in the order entry ---------------------------------------------------

TEST_F(PopupTest, OrderEntryTyping) {
  // The mode is set directly; field 0, the symbol, has the cursor by default.
  app.mode = Mode::OrderEntry;
  type(app, U"a1b.-c é");  // letters up, others as typed, blank typed on field 0
  EXPECT_EQ(app.order_entry.symbol, "A1B.-C é");
  handle_popup_key(app, key(Key::Backspace));  // removes the whole two-byte é
  EXPECT_EQ(app.order_entry.symbol, "A1B.-C ");

  // On the quantity field only digits and the point get through: "1x 2.5a" leaves "12.5".
  app.order_entry.field = OrderEntry::kQuantity;
  type(app, U"1x 2.5a");  // letters and blanks refused
  EXPECT_EQ(app.order_entry.quantity, "12.5");

  // On the side field characters and Backspace change no text; only the blank and the arrows flip
  // the side.
  app.order_entry.field = OrderEntry::kSide;
  type(app, U"ab");  // ignored on a toggle
  handle_popup_key(app, key(Key::Backspace));
  EXPECT_EQ(app.order_entry.quantity, "12.5");
  EXPECT_EQ(app.order_entry.symbol, "A1B.-C ");
  EXPECT_FALSE(app.order_entry.is_sell);
  // The blank flips sell on, and Left flips it back off.
  handle_popup_key(app, ch(U' '));
  EXPECT_TRUE(app.order_entry.is_sell);
  handle_popup_key(app, key(Key::Left));
  EXPECT_FALSE(app.order_entry.is_sell);

  // Right flips the order type to market, and on the time-in-force field the blank turns GTC on.
  app.order_entry.field = OrderEntry::kType;
  handle_popup_key(app, key(Key::Right));
  EXPECT_TRUE(app.order_entry.is_market);
  app.order_entry.field = OrderEntry::kTif;
  handle_popup_key(app, ch(U' '));
  EXPECT_TRUE(app.order_entry.gtc);

  // Left/Right on a text field change nothing.
  app.order_entry.field = OrderEntry::kPrice;
  // A copy of the whole entry, so any change Left might make to a text field would fail the
  // comparison.
  OrderEntry before = app.order_entry;
  handle_popup_key(app, key(Key::Left));
  EXPECT_EQ(app.order_entry, before);
  EXPECT_EQ(app.mode, Mode::OrderEntry);
}

// A key a numeric field does not take leaves the field as it is and says so
// ("300,5" would otherwise become 3005); the next key the pop-up takes clears
// the word, a key it ignores does not.
TEST_F(PopupTest, OrderEntryRefusedKeysAreSaid) {
  // The refusal words the pop-up puts in its message line, one for each numeric field.
  const std::string price_word = "Price takes digits and one '.'";
  const std::string qty_word = "Qty takes digits and one '.'";
  const struct {
    const char* name;
    int field;
    std::u32string typed;  // the last key is refused
    std::string text;
    // A reference to one of the strings above, which outlive the array of cases.
    const std::string& message;
  } cases[] = {
      {"a comma in the price", OrderEntry::kPrice, U"300,", "300", price_word},
      {"a minus in the price", OrderEntry::kPrice, U"-", "", price_word},
      {"a second point in the price", OrderEntry::kPrice, U"1.5.", "1.5", price_word},
      {"a letter in the quantity", OrderEntry::kQuantity, U"1o", "1", qty_word},
      {"a blank in the quantity", OrderEntry::kQuantity, U"1 ", "1", qty_word},
      {"a minus in the quantity", OrderEntry::kQuantity, U"-", "", qty_word},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty entry on its own field, with the pop-up open.
    app.order_entry = OrderEntry{};
    app.order_entry.field = c.field;
    app.mode = Mode::OrderEntry;
    type(app, c.typed);
    // A reference into the live entry, so it shows the field's text after each later key.
    const std::string& text =
        c.field == OrderEntry::kPrice ? app.order_entry.price : app.order_entry.quantity;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(app.order_entry.message, c.message);
    handle_popup_key(app, key(Key::Up));  // nothing the pop-up takes
    EXPECT_EQ(app.order_entry.message, c.message);
    // An accepted key appends to the text and clears the refusal word.
    type(app, U"0");
    EXPECT_EQ(text, c.text + "0");
    EXPECT_EQ(app.order_entry.message, "");
  }

  // Tab is taken too; another outcome stays until the next one.
  type(app, U"x");
  // The last case left a refusal word on the quantity field; the stray x renews it, and Tab, which
  // the pop-up takes, clears it.
  handle_popup_key(app, key(Key::Tab));
  EXPECT_EQ(app.order_entry.message, "");
  // A message that is not a refusal word, such as a send's outcome, survives an accepted key.
  app.order_entry.message = "Sent: 42";
  app.order_entry.field = OrderEntry::kQuantity;
  type(app, U"7");
  EXPECT_EQ(app.order_entry.message, "Sent: 42");
}

// Tab visits the six fields in order and wraps; a Tab off the symbol field is what subscribes to
// the typed symbol's quotes.
TEST_F(PopupTest, OrderEntryTabOrderAndSubscription) {
  app.mode = Mode::OrderEntry;
  std::vector<int> seen;
  // Pushed before each Tab: 0 to 5 and back to 0, which leaves the cursor on field 1 after the
  // seventh Tab.
  for (int i = 0; i < 7; ++i) {
    seen.push_back(app.order_entry.field);
    handle_popup_key(app, key(Key::Tab));
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 0}));
  seen.clear();
  // Pushed after each Shift+Tab: from field 1 the first step lands on 0, then 0 wraps to 5 and the
  // walk goes down to 0 again.
  for (int i = 0; i < 7; ++i) {
    handle_popup_key(app, key(Key::Tab, Modifiers::Shift));
    seen.push_back(app.order_entry.field);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 5, 4, 3, 2, 1, 0}));
  // The back-tab key code is not Tab.
  handle_popup_key(app, key(Key::BackTab, Modifiers::Shift));
  // The BackTab key with Shift left the field at 0, so only Tab with Shift moves back.
  EXPECT_EQ(app.order_entry.field, 0);
  // Tab with an empty symbol subscribed nothing so far.
  EXPECT_TRUE(broker->calls_to("subscribe_quotes").empty());

  // Typed on field 0 as "msft", upper-cased to MSFT, and subscribed to only when Tab leaves the
  // symbol field.
  type(app, U"msft");
  handle_popup_key(app, key(Key::Tab));
  EXPECT_EQ(broker->calls_to("subscribe_quotes"), (std::vector<Args>{{"MSFT"}}));
  EXPECT_EQ(app.order_entry.field, 1);
  handle_popup_key(app, key(Key::Tab));  // not from the symbol field: no subscription
  EXPECT_EQ(broker->calls_to("subscribe_quotes").size(), 1u);
}

// Until the trader edits the price, it takes the quote's side for the current symbol; after an
// edit, neither a key nor a symbol change replaces it.
TEST_F(PopupTest, OrderEntryPriceFollowsTheQuoteUntilTheTraderEditsIt) {
  app.mode = Mode::OrderEntry;
  // "AAP" has no quote, so no price yet.
  type(app, U"aap");
  EXPECT_EQ(app.order_entry.price, "");  // "AAP" has no quote
  type(app, U"l");
  EXPECT_EQ(app.order_entry.price, "10.50");  // the ask, as soon as AAPL is typed

  // An empty price is filled once the quote is known; Esc leaves the texts alone.
  app.order_entry.price.clear();
  // Set to sell while the price is empty; Esc closes without filling it, and the next key after
  // reopening fills the bid, 10.00.
  app.order_entry.is_sell = true;
  handle_popup_key(app, key(Key::Esc));
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(app.order_entry.price, "");
  app.mode = Mode::OrderEntry;
  handle_popup_key(app, key(Key::Home));  // any other key fills it
  EXPECT_EQ(app.order_entry.price, "10.00");

  // Deleting in the price field makes it the trader's: emptied, it stays empty.
  app.order_entry.field = OrderEntry::kPrice;
  // Twelve presses are more than "10.00" holds; those past empty do nothing, and the emptied field
  // now counts as the trader's.
  for (int i = 0; i < 12; ++i) handle_popup_key(app, key(Key::Backspace));
  EXPECT_EQ(app.order_entry.price, "");
  // Leaving and coming back to the price field does not refill it from the quote.
  handle_popup_key(app, key(Key::Tab));
  handle_popup_key(app, key(Key::Tab, Modifiers::Shift));
  EXPECT_EQ(app.order_entry.price, "");
  type(app, U"150");
  EXPECT_EQ(app.order_entry.price, "150");
  // Enter sends; the fifth recorded argument of place_order is the price, so 150 went out as the
  // trader typed it.
  app.order_entry.quantity = "1";
  handle_popup_key(app, key(Key::Enter));
  ASSERT_EQ(broker->calls_to("place_order").size(), 1u);
  EXPECT_EQ(broker->calls_to("place_order")[0][4], "150");

  // Nor does a symbol change replace the trader's price.
  app.order_entry.field = OrderEntry::kSymbol;
  // The symbol drops to "AAP", and the trader's price stays.
  handle_popup_key(app, key(Key::Backspace));
  EXPECT_EQ(app.order_entry.price, "150");
}

// A price taken from a quote follows the symbol it came from: it goes when the symbol changes and
// is replaced by the new symbol's own quote.
TEST_F(PopupTest, OrderEntryQuotePriceBelongsToItsSymbol) {
  app.conn.state.quotes["SPY"] = PriceQuote{.bid = 523.5, .ask = 523.54, .symbol = "SPY"};
  app.conn.state.quotes["BRK B"] = PriceQuote{.bid = 412.1, .ask = 412.35, .symbol = "BRK B"};
  app.conn.active_symbol = "SPY";
  // Opened on SPY as a buy, the price is SPY's ask 523.54 and the cursor sits on quantity, so the
  // next key types the quantity 2.
  open_order_entry(app, false);
  EXPECT_EQ(app.order_entry.price, "523.54");
  type(app, U"2");

  // To a symbol without a quote: the old price goes, nothing takes its place.
  handle_popup_key(app, key(Key::Tab, Modifiers::Shift));
  // Shift+Tab goes back to the symbol and three Backspaces empty "SPY"; the price that came from
  // SPY's quote goes with it.
  for (int i = 0; i < 3; ++i) handle_popup_key(app, key(Key::Backspace));
  EXPECT_EQ(app.order_entry.price, "");
  // "BRK" has no quote, so nothing fills the price and Enter is refused before any call.
  type(app, U"brk");
  EXPECT_EQ(app.order_entry.price, "");
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message, "Enter valid price");
  EXPECT_TRUE(broker->calls_to("place_order").empty());

  // To one with a quote: its own price.
  type(app, U" b");
  EXPECT_EQ(app.order_entry.price, "412.35");
  // With a quantity of 2 and the price from the BRK B ask, the limit buy goes out for DAY; "-"
  // marks arguments that were not given.
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(broker->calls_to("place_order"),
            (std::vector<Args>{{"BRK B", "BUY", "2", "LIMIT", "412.35", "-", "DAY", "-", "-"}}));
}

// The price taken from the ask keeps the quote's decimals with at least two, and is moved onto the
// instrument's tick when it has one above zero.
TEST_F(PopupTest, OrderEntryQuotePriceIsOnTheTick) {
  struct Case {
    double ask;
    std::optional<double> tick;
    std::string price;
  };
  // 10.127 over 0.005 is 2025.4 steps, giving 10.125; 100.13 over 0.25 is 400.52 steps, giving
  // 100.25; both fit rounding to the nearest multiple of the tick.
  const Case cases[] = {
      {523.5, {}, "523.50"},                            // at least two decimals
      {10.125, {}, "10.125"},                           // the quote's own decimals, not cut to two
      {10.127, 0.005, "10.125"},                        // the instrument's tick
      {100.13, 0.25, "100.25"},  {12.0, 0.0, "12.00"},  // a tick of 0 is none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    // The quote and the instrument list are replaced for each case, so a tick from an earlier case
    // cannot carry over.
    app.conn.state.quotes["X"] = PriceQuote{.ask = c.ask, .symbol = "X"};
    app.conn.state.instruments = {Instrument{.symbol = "X", .priceIncrement = c.tick}};
    app.conn.active_symbol = "X";
    open_order_entry(app, false);
    EXPECT_EQ(app.order_entry.price, c.price);
  }
}

// --- sending -------------------------------------------------------------------

TEST_F(PopupTest, SendValidatesAndPlaces) {
  // One Enter on a filled entry: the message expected and the place_order arguments, or no call at
  // all when the entry is refused.
  struct Case {
    const char* name;
    OrderEntry entry;
    std::string message;
    std::optional<Args> placed;  // nothing: no call
  };
  // 2^53 is the last integer up to which a double holds every whole number, so 9007199254740992
  // goes out and 9007199254740993 is refused; the symbol is trimmed of blanks and non-breaking
  // spaces and upper-cased, ß becoming SS; ".5" goes out as 0.5 and "3." as 3.
  const std::vector<Case> cases = {
      {"empty symbol", {.symbol = " \t", .quantity = "1", .price = "1"}, "Enter symbol", {}},
      {"no quantity", {.symbol = "AAPL", .price = "1"}, "Enter valid quantity", {}},
      {"zero quantity",
       {.symbol = "AAPL", .quantity = "0", .price = "1"},
       "Enter valid quantity",
       {}},
      {"lone dot", {.symbol = "AAPL", .quantity = ".", .price = "1"}, "Enter valid quantity", {}},
      {"two dots",
       {.symbol = "AAPL", .quantity = "1.2.3", .price = "1"},
       "Enter valid quantity",
       {}},
      {"negative quantity",
       {.symbol = "AAPL", .quantity = "-3", .price = "1"},
       "Enter valid quantity",
       {}},
      {"quantity too large to carry",
       {.symbol = "AAPL", .quantity = "99999999999999999999999", .price = "1"},
       "Enter valid quantity",
       {}},
      {"quantity past 2^53",
       {.symbol = "AAPL", .quantity = "9007199254740993", .price = "1"},
       "Enter valid quantity",
       {}},
      {"quantity of 2^53",
       {.symbol = "AAPL", .quantity = "9007199254740992", .price = "1"},
       "Sent: order-1",
       Args{"AAPL", "BUY", "9007199254740992", "LIMIT", "1", "-", "DAY", "-", "-"}},
      {"price with more digits than it can carry",
       {.symbol = "AAPL", .quantity = "1", .price = "10.05000000000000000001"},
       "Enter valid price",
       {}},
      {"no price", {.symbol = "AAPL", .quantity = "1"}, "Enter valid price", {}},
      {"price reads as zero",
       {.symbol = "AAPL", .quantity = "1", .price = "0.00"},
       "Enter valid price",
       {}},
      {"malformed price",
       {.symbol = "AAPL", .quantity = "1", .price = "1..2"},
       "Enter valid price",
       {}},
      {"limit buy, trimmed and upper-cased",
       {.symbol = " aapl\u00a0", .quantity = " 10 ", .price = "150.25"},
       "Sent: order-1",
       Args{"AAPL", "BUY", "10", "LIMIT", "150.25", "-", "DAY", "-", "-"}},
      {"full Unicode upper-casing, stray bytes kept",
       {.symbol = "stra\u00dfe\xffx", .quantity = "1", .price = "1"},
       "Sent: order-1",
       Args{"STRASSE\xffX", "BUY", "1", "LIMIT", "1", "-", "DAY", "-", "-"}},
      {"market sell GTC ignores the price text",
       {.symbol = "MSFT",
        .quantity = "2.5",
        .price = "0",
        .is_sell = true,
        .is_market = true,
        .gtc = true},
       "Sent: order-1",
       Args{"MSFT", "SELL", "2.5", "MARKET", "-", "-", "GTC", "-", "-"}},
      {"fractions of a dot",
       {.symbol = "X", .quantity = ".5", .price = "3."},
       "Sent: order-1",
       Args{"X", "BUY", "0.5", "LIMIT", "3", "-", "DAY", "-", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker for each case, so an empty calls() shows that this case sent nothing.
    auto b = std::make_shared<RecordingBroker>();
    app.conn.handle = b;
    app.mode = Mode::OrderEntry;
    app.order_entry = c.entry;
    // Enter sends from a toggle field too; the cursor is put on the side field so no text field
    // takes the key.
    app.order_entry.field = OrderEntry::kSide;
    handle_popup_key(app, key(Key::Enter));
    EXPECT_EQ(app.order_entry.message, c.message);
    EXPECT_EQ(app.mode, Mode::OrderEntry);
    // A valid entry makes exactly one place_order call with these arguments; a refused one makes
    // no call of any kind.
    if (c.placed) {
      EXPECT_EQ(b->calls_to("place_order"), std::vector<Args>{*c.placed});
    } else {
      EXPECT_TRUE(b->calls().empty());
    }
    // The texts stay, so the same order can be sent again.
    OrderEntry kept = c.entry;
    kept.field = OrderEntry::kSide;
    kept.message = c.message;
    EXPECT_EQ(app.order_entry, kept);
  }
}

// The wait for the broker draws nothing: what is being sent is drawn before it, in the
// pop-up's own line. A send refused before it goes out draws nothing and waits for nothing.
TEST_F(PopupTest, SendDrawsWhatItSendsBeforeTheBrokerWorks) {
  // An entry and the line the pop-up should draw while it is being sent.
  struct Case {
    OrderEntry entry;
    std::string sending;
  } cases[] = {
      {{.symbol = "msft", .quantity = "3", .price = "410.51"}, "Sending Buy MSFT ×3 @ 410.51…"},
      {{.symbol = "AAPL", .quantity = "0.5", .price = "1", .is_sell = true, .is_market = true},
       "Sending Sell AAPL ×0.5 at market…"},
  };
  // The message line each time a frame is drawn, and how many orders had been placed by that draw.
  std::vector<std::string> frames;
  std::size_t sent_before_frame = 0;
  // Stands in for the screen's drawing, recording what a frame would show at that moment.
  app.draw_frame = [&] {
    frames.push_back(app.order_entry.message);
    sent_before_frame = broker->calls_to("place_order").size();
  };
  std::string during;
  // Runs while the broker handles the order, recording the message shown during the wait.
  broker->on_place = [&] { during = app.order_entry.message; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sending);
    app.mode = Mode::OrderEntry;
    app.order_entry = c.entry;
    app.status = "kept";
    frames.clear();
    // The count before this Enter, so the check shows the frame was drawn before the order was
    // placed.
    const std::size_t sent = broker->calls_to("place_order").size();
    handle_popup_key(app, key(Key::Enter));
    EXPECT_EQ(frames, std::vector<std::string>{c.sending});
    EXPECT_EQ(sent_before_frame, sent) << "drawn before the order went out";
    EXPECT_EQ(during, c.sending);
    // The broker's answer replaces the sending line; the status line is not touched.
    EXPECT_EQ(app.order_entry.message, "Sent: order-1");
    EXPECT_EQ(app.status, "kept");
    // The send records that the wait was shown in the order entry; reset so the next case starts
    // without it.
    EXPECT_EQ(app.waited, App::WaitShown::OrderEntry);
    app.waited.reset();
  }
  frames.clear();
  // An empty quantity is refused before sending: no frame is drawn and no wait is recorded.
  app.order_entry.quantity = "";
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message, "Enter valid quantity");
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(app.waited);
}

// A broker error becomes the pop-up's message with the error's own text after "Error: ".
TEST_F(PopupTest, SendFailureAndNoHandle) {
  app.mode = Mode::OrderEntry;
  app.order_entry = {.symbol = "AAPL", .quantity = "1", .price = "1"};
  broker->place_answer = std::unexpected(Error::http("HTTP 400: no"));
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message, "Error: HTTP error: HTTP 400: no");

  // Without a handle Enter says so and calls nothing, leaving the one earlier place_order as the
  // only call.
  app.conn.handle.reset();
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message, "Not connected");
  EXPECT_EQ(broker->calls_to("place_order").size(), 1u);
}

// --- account pop-up ------------------------------------------------------------

class AccountPopupTest : public PopupTest {
 protected:
  // Three accounts, live, paper and one with no paper flag, with the account pop-up open on index
  // 0.
  void SetUp() override {
    PopupTest::SetUp();
    app.conn.state.accounts = {Account{.id = "LIVE1", .paperMoney = false},
                               Account{.id = "PAPER1", .paperMoney = true},
                               Account{.id = "UNKNOWN1"}};
    app.mode = Mode::SwitchAccount;
  }
};

TEST_F(AccountPopupTest, CursorKeysWrapAround) {
  struct Step {
    KeyEvent key;
    std::size_t index;
  };
  // From index 0 Up wraps to 2, k goes to 1, Down to 2, j wraps to 0; x and Tab move nothing, and
  // Down goes to 1.
  const std::vector<Step> steps = {
      {key(Key::Up), 2}, {ch(U'k'), 1},       {key(Key::Down), 2}, {ch(U'j'), 0},
      {ch(U'x'), 0},     {key(Key::Down), 1}, {key(Key::Tab), 1},
  };
  for (const auto& s : steps) {
    handle_popup_key(app, s.key);
    EXPECT_EQ(app.account_index, s.index) << term::to_string(s.key);
    EXPECT_EQ(app.mode, Mode::SwitchAccount);
  }
  // With no accounts Up and Down leave the index at 1 instead of wrapping over an empty list.
  app.conn.state.accounts.clear();
  handle_popup_key(app, key(Key::Down));
  handle_popup_key(app, key(Key::Up));
  EXPECT_EQ(app.account_index, 1u);
  // Esc and q each close the pop-up without a broker call.
  for (KeyEvent close : {key(Key::Esc), ch(U'q')}) {
    app.mode = Mode::SwitchAccount;
    handle_popup_key(app, close);
    EXPECT_EQ(app.mode, Mode::Normal);
  }
  EXPECT_TRUE(broker->calls().empty());
}

TEST_F(AccountPopupTest, LiveAccountsNeedAllowLive) {
  // Index 0 has paperMoney false and index 2 has none; both are refused as live while allow_live
  // is off.
  for (std::size_t index : {0u, 2u}) {  // paper flag false, and absent
    app.account_index = index;
    handle_popup_key(app, key(Key::Enter));
    EXPECT_EQ(app.mode, Mode::SwitchAccount);
    EXPECT_EQ(app.status, fmt::format("Blocked: {} is a live account (enable allow_live to "
                                      "trade live)",
                                      app.conn.state.accounts[index].id));
  }
  EXPECT_TRUE(broker->calls().empty());
  // A refused switch leaves the session's orders as they were.
  EXPECT_EQ(app.conn.session_orders.size(), 3u);

  // With allow_live on, the same live account is switched to and the pop-up closes.
  app.config.account.allow_live = true;
  app.account_index = 0;
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(broker->calls_to("switch_account"), std::vector<Args>{{"LIVE1"}});
  EXPECT_EQ(app.status, "Switching to LIVE1");
  EXPECT_EQ(app.mode, Mode::Normal);
}

// The table is left to follow the state's account, which changes when the
// broker confirms the switch: emptied now, it would take the old account's
// orders back from the state on the next turn.
TEST_F(AccountPopupTest, SwitchAsksForTodaysHistoryAndLeavesTheTableToTheState) {
  // PAPER1, a paper account, passes the live guard.
  app.account_index = 1;
  // Taken on both sides of the key, so the check holds even if the day turns over between them:
  // the end lies between the two, and the start equals one of them.
  const auto [from_before, to_before] = today_order_range_ms();
  handle_popup_key(app, key(Key::Enter));
  const auto [from_after, to_after] = today_order_range_ms();

  // The switch is asked for first, then today's order history.
  EXPECT_EQ(broker->ops(), (std::vector<std::string>{"switch_account", "request_order_history"}));
  EXPECT_EQ(broker->calls_to("switch_account"), std::vector<Args>{{"PAPER1"}});
  const Args history = broker->calls_to("request_order_history").at(0);
  const std::int64_t from = std::stoll(history[0]);
  const std::int64_t to = std::stoll(history[1]);
  EXPECT_GE(to, to_before);
  EXPECT_LE(to, to_after);
  EXPECT_TRUE(from == from_before || from == from_after);
  EXPECT_EQ(app.conn.session_orders.size(), 3u);
  EXPECT_EQ(app.status, "Switching to PAPER1");
  EXPECT_EQ(app.mode, Mode::Normal);
}

// When the switch fails the history is not asked for, the pop-up closes and the orders stay.
TEST_F(AccountPopupTest, SwitchErrorKeepsTheOrdersAndClosesThePopup) {
  app.account_index = 1;
  broker->switch_answer = std::unexpected(Error::login("session expired"));
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.status, "Switch error: login failed: session expired");
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(app.conn.session_orders.size(), 3u);
  EXPECT_EQ(broker->ops(), std::vector<std::string>{"switch_account"});
}

// A failed history request leaves the status as the switch set it and writes one line to the debug
// log.
TEST_F(AccountPopupTest, FailedHistoryRequestGoesToTheDebugLogOnly) {
  quillterm::testing::TempDir dir;
  const auto log = dir.path() / "debug.log";
  init_debug_log(log.string());
  app.account_index = 1;
  broker->history_answer = std::unexpected(Error::http("no history"));
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.status, "Switching to PAPER1");
  EXPECT_EQ(quillterm::testing::read_file(log),
            "request_order_history after switch failed: HTTP error: no history\n");
}

// Index 5 is past the three accounts, so Enter does nothing; with index 1 but no handle, nothing
// either, and the status stays empty.
TEST_F(AccountPopupTest, EnterDoesNothingWithoutHandleOrAccount) {
  app.account_index = 5;
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.mode, Mode::SwitchAccount);
  app.account_index = 1;
  app.conn.handle.reset();
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.mode, Mode::SwitchAccount);
  EXPECT_TRUE(broker->calls().empty());
  EXPECT_EQ(app.status, "");
}

// --- configuration pop-up keys -------------------------------------------------

TEST(ConfigPopupKeys, TabOrders) {
  // Whether the broker is IBKR, whether Shift is held, and the fields visited in turn from field
  // 0.
  struct Case {
    bool is_ibkr;
    bool shift;
    std::vector<int> visits;
  };
  // Without IBKR, Tab skips fields 4 and 5; with IBKR it skips 1 to 3; both wrap back to 0.
  const std::vector<Case> cases = {
      {false, false, {0, 1, 2, 3, 6, 7, 8, 0}},
      {true, false, {0, 4, 5, 6, 7, 8, 0}},
      {false, true, {0, 8, 7, 6, 3, 2, 1, 0}},
      {true, true, {0, 8, 7, 6, 5, 4, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ibkr={} shift={}", c.is_ibkr, c.shift));
    App app;
    app.mode = Mode::Config;
    app.config_editor.is_ibkr = c.is_ibkr;
    std::vector<int> seen{app.config_editor.field};
    while (seen.size() < c.visits.size()) {
      // Set before each Tab, so each check shows that the Tab cleared it.
      app.config_editor.error = "old";
      handle_popup_key(app, key(Key::Tab, c.shift ? Modifiers::Shift : Modifiers::None));
      EXPECT_EQ(app.config_editor.error, "");
      seen.push_back(app.config_editor.field);
    }
    EXPECT_EQ(seen, c.visits);
  }
  // Fields outside the broker's own order still lead somewhere sensible.
  App app;
  app.mode = Mode::Config;
  // A non-IBKR editor put on fields 4 and 5, which are not in its order, still steps forward to 5
  // and then 6.
  const std::vector<std::pair<int, int>> dx_forward = {{4, 5}, {5, 6}};
  for (auto [from, to] : dx_forward) {
    app.config_editor.field = from;
    handle_popup_key(app, key(Key::Tab));
    EXPECT_EQ(app.config_editor.field, to);
  }
  // Shift+Tab from field 4 goes back to 0, and BackTab with Shift leaves field 0 where it is.
  app.config_editor.field = 4;
  handle_popup_key(app, key(Key::Tab, Modifiers::Shift));
  EXPECT_EQ(app.config_editor.field, 0);
  handle_popup_key(app, key(Key::BackTab, Modifiers::Shift));
  EXPECT_EQ(app.config_editor.field, 0);
}

TEST(ConfigPopupKeys, TypingTogglesAndBackspace) {
  App app;
  app.mode = Mode::Config;
  ConfigEditor& e = app.config_editor;

  // Broker toggle: blank, Left and Right flip it; other characters do nothing.
  type(app, U" a");
  EXPECT_TRUE(e.is_ibkr);
  // Left and Right flip it twice, back to on, and Backspace changes nothing.
  handle_popup_key(app, key(Key::Left));
  handle_popup_key(app, key(Key::Right));
  handle_popup_key(app, key(Key::Backspace));
  EXPECT_TRUE(e.is_ibkr);

  struct Case {
    int field;
    std::u32string typed;
    std::string ConfigEditor::*text;
    std::string expect;
  };
  // Text fields keep blanks and punctuation as typed, except the client id, which keeps only
  // digits: "1a 2-3" becomes "123".
  const std::vector<Case> cases = {
      {ConfigEditor::kUrl, U"https://x y", &ConfigEditor::url, "https://x y"},
      {ConfigEditor::kUsername, U"Al ice", &ConfigEditor::username, "Al ice"},
      {ConfigEditor::kPassword, U"p w!", &ConfigEditor::password, "p w!"},
      {ConfigEditor::kGateway, U"127.0.0.1:4002", &ConfigEditor::gateway, "127.0.0.1:4002"},
      {ConfigEditor::kClientId, U"1a 2-3", &ConfigEditor::client_id, "123"},
      {ConfigEditor::kAccount, U"U 1", &ConfigEditor::account_id, "U 1"},
      {ConfigEditor::kDebugLog, U"~/d.log", &ConfigEditor::debug_log, "~/d.log"},
  };
  for (const auto& c : cases) {
    e.field = c.field;
    type(app, c.typed);
    EXPECT_EQ(e.*c.text, c.expect) << c.field;
    handle_popup_key(app, key(Key::Backspace));
    EXPECT_EQ(e.*c.text, c.expect.substr(0, c.expect.size() - 1)) << c.field;
    // Left on a text field must not flip either toggle; the checks after the loop confirm both
    // stayed as they were.
    handle_popup_key(app, key(Key::Left));  // no toggle on a text field
  }
  EXPECT_TRUE(e.is_ibkr);
  EXPECT_FALSE(e.allow_live);

  // On the allow-live field the x does nothing, the blank turns it on and Right turns it off
  // again.
  e.field = ConfigEditor::kAllowLive;
  type(app, U"x ");
  EXPECT_TRUE(e.allow_live);
  handle_popup_key(app, key(Key::Right));
  EXPECT_FALSE(e.allow_live);

  handle_popup_key(app, key(Key::Esc));
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(e.url, "https://x ");  // the editor keeps its texts
}

TEST(ConfigPopupKeys, ToggleFunctionsActOnlyOnTheirFields) {
  // A fresh App for each field: the config toggle flips only is_ibkr on field 0 and allow_live on
  // field 7.
  for (int field = 0; field <= 8; ++field) {
    App app;
    app.config_editor.field = field;
    toggle_cfg_field(app);
    EXPECT_EQ(app.config_editor.is_ibkr, field == 0) << field;
    EXPECT_EQ(app.config_editor.allow_live, field == 7) << field;
  }
  // The order-entry toggle flips only the side on field 3, the type on 4 and GTC on 5.
  for (int field = 0; field <= 5; ++field) {
    App app;
    app.order_entry.field = field;
    toggle_oe_field(app);
    EXPECT_EQ(app.order_entry.is_sell, field == 3) << field;
    EXPECT_EQ(app.order_entry.is_market, field == 4) << field;
    EXPECT_EQ(app.order_entry.gtc, field == 5) << field;
  }
}

// In Normal mode handle_popup_key changes neither the mode, the order entry nor the config editor.
TEST(PopupKeys, NormalModeIgnoresPopupKeys) {
  App app;
  handle_popup_key(app, key(Key::Enter));
  handle_popup_key(app, ch(U'x'));
  EXPECT_EQ(app.mode, Mode::Normal);
  EXPECT_EQ(app.order_entry, OrderEntry{});
  EXPECT_EQ(app.config_editor, ConfigEditor{});
}

}  // namespace
}  // namespace quillterm
