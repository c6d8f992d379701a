// The screen, drawn from App states into buffers of a fixed size: whole lines
// where the layout is the point, cell styles where the colours carry meaning.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "render.hpp"
#include "term/buffer.hpp"
#include "term/frame.hpp"
#include "term/layout.hpp"
#include "tui/tests/support/recording_broker.hpp"
#include "version.hpp"

namespace quillterm {
namespace {

using term::Buffer;
using term::Color;
using term::Constraint;
using term::Rect;

// --- helpers -------------------------------------------------------------------

Buffer draw(App& app, std::uint16_t width, std::uint16_t height) {
  // Builds a buffer at the origin with exactly the requested size and renders the App into it
  // once. render takes the App by non-const reference: drawing can change it, and
  // TablesKeepTheSelectedRowInView relies on this, since table offsets and selections are settled
  // during the draw.
  Buffer buf(Rect{0, 0, width, height});
  term::Frame frame(buf);
  render(frame, app);
  return buf;
}

// The three cell attributes these assertions compare. The defaulted == compares all three. The
// defaults (Reset on Reset, not bold) are what a cleared cell reads as, which AccountPopup checks
// inside the pop-up.
struct Look {
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;
  bool operator==(const Look&) const = default;
};

// Found by gtest through argument-dependent lookup, so a failed EXPECT_EQ on two Looks prints
// colour names instead of bytes; text_looks also uses it to build its failure message.
void PrintTo(const Look& l, std::ostream* os) {
  *os << term::color_name(l.fg) << " on " << term::color_name(l.bg) << (l.bold ? " bold" : "");
}

// Looks shared across the screens: labels gray, dim hints dark gray, plain values white, strong
// values white bold, and the selected table row white bold on blue.
constexpr Look kLabel{Color::Gray};
constexpr Look kDim{Color::DarkGray};
constexpr Look kPlain{Color::White};
constexpr Look kStrong{Color::White, Color::Reset, true};
constexpr Look kSelected{Color::White, Color::Blue, true};

// Reads one cell; x and y are absolute buffer coordinates, as in the rects from table_columns.
Look look_at(const Buffer& b, std::uint16_t x, std::uint16_t y) {
  const term::Cell& c = b.cell(x, y);
  return {c.fg, c.bg, c.bold()};
}

// Text of the cells [x, x + width) of row y, trailing blanks removed.
std::string cells_text(const Buffer& b, std::uint16_t y, std::uint16_t x, std::uint16_t width) {
  // Concatenates each cell's symbol, so multi-byte characters come out whole. The loop stops at
  // the buffer's right edge even when x + width reaches past it. Trailing blanks are dropped so
  // expectations need no padding; an empty column yields "".
  std::string s;
  for (std::uint16_t i = x; i < x + width && i < b.area().right(); ++i) s += b.cell(i, y).symbol;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Column of the `nth` place where `text` starts in row y, matched cell by cell.
std::optional<std::uint16_t> find_in_row(const Buffer& b, std::uint16_t y, std::string_view text,
                                         int nth = 0) {
  // For each start column, gathers cell symbols until at least text.size() bytes are collected,
  // then compares bytes with starts_with. nth-- runs only after a match, because &&
  // short-circuits. With nth = 2 on the disconnected metrics row, the first two "--" (Equity, BP)
  // count down and the third (Open P&L) is returned.
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) {
    std::string s;
    for (std::uint16_t i = x; i < b.area().right() && s.size() < text.size(); ++i)
      s += b.cell(i, y).symbol;
    if (s.starts_with(text) && nth-- == 0) return x;
  }
  return std::nullopt;
}

// Every cell of `text` (found in row y) looks like `want`.
::testing::AssertionResult text_looks(const Buffer& b, std::uint16_t y, std::string_view text,
                                      Look want, int nth = 0) {
  // Lets EXPECT_TRUE report which column differs and how, instead of a bare false.
  auto x = find_in_row(b, y, text, nth);
  if (!x) return ::testing::AssertionFailure() << "\"" << text << "\" not in row " << y;
  // The end column comes from the display width, not the byte count: "┌──" is nine bytes but three
  // columns.
  std::uint16_t end = *x + static_cast<std::uint16_t>(term::display_width(text));
  for (std::uint16_t i = *x; i < end; ++i) {
    // The second cell of a wide character carries no style of its own to compare, so it is
    // skipped.
    if (b.cell(i, y).is_continuation()) continue;
    Look got = look_at(b, i, y);
    if (!(got == want)) {
      std::ostringstream os;
      PrintTo(got, &os);
      os << " at column " << i << " of \"" << text << "\", want ";
      PrintTo(want, &os);
      return ::testing::AssertionFailure() << os.str();
    }
  }
  return ::testing::AssertionSuccess();
}

// `text` padded with blanks to `inner` columns between two box sides.
std::string boxed(const std::string& text, std::size_t inner) {
  // Pads by display width, so text must be no wider than inner. For example, "  ACC00 · ACC00 ·
  // PAPER" gets blanks up to 48 columns between the two sides.
  return "│" + text + std::string(inner - term::display_width(text), ' ') + "│";
}

// Half-open range [from, to) of the buffer's lines.
std::vector<std::string> rows_of(const Buffer& b, std::uint16_t from, std::uint16_t to) {
  auto all = b.lines();
  return {all.begin() + from, all.begin() + to};
}

// The column rectangles of a table of `widths` whose box spans the whole
// buffer width, for reading one cell at a time.
std::vector<Rect> table_columns(std::uint16_t screen_width, std::vector<Constraint> widths) {
  // Recomputes the column split the tables are expected to use. The box's inside starts at column
  // 1 and is screen_width − 2 wide, with one blank between columns. Only each rect's x and width
  // matter here; the height of 1 is arbitrary. If the renderer's shares change, these must change
  // with them.
  return term::Layout::horizontal(std::move(widths))
      .spacing(1)
      .split(Rect{1, 0, static_cast<std::uint16_t>(screen_width - 2), 1});
}

// Five shares adding to 100%: Symbol, Qty, Cost, Cost Basis, and the close hint column.
std::vector<Rect> position_columns(std::uint16_t w) {
  return table_columns(
      w, {Constraint::Percentage(28), Constraint::Percentage(15), Constraint::Percentage(20),
          Constraint::Percentage(22), Constraint::Percentage(15)});
}

// Ten shares: Symbol, Side, Type, Qty, Limit, Fill, P&L, Status, Time and the cancel hint. They
// add to 90%, so part of the row is left over; at 80 columns the figures take from that space
// first.
std::vector<Rect> order_columns(std::uint16_t w) {
  return table_columns(
      w, {Constraint::Percentage(10), Constraint::Percentage(7), Constraint::Percentage(7),
          Constraint::Percentage(7), Constraint::Percentage(8), Constraint::Percentage(8),
          Constraint::Percentage(9), Constraint::Percentage(12), Constraint::Percentage(12),
          Constraint::Percentage(10)});
}

// One trimmed text per column rect of row y; a column drawn empty gives "".
std::vector<std::string> row_cells(const Buffer& b, std::uint16_t y,
                                   const std::vector<Rect>& cols) {
  std::vector<std::string> out;
  for (const Rect& c : cols) out.push_back(cells_text(b, y, c.x, c.width));
  return out;
}

// A filled limit order. The key goes into orderChainId, not orderId. Quantity and filled quantity
// are both `filled`, and the limit price copies the average price, so callers override fields
// afterwards where the two should differ. A leg carrying the position effect is added only when an
// effect is given; with nullopt the order has no legs.
Order order(std::string key, std::string instrument, std::string side, std::string status,
            std::optional<std::string> effect, double filled, std::optional<double> avg,
            std::string time) {
  Order o;
  o.orderChainId = std::move(key);
  o.instrument = std::move(instrument);
  o.side = std::move(side);
  o.type = "LIMIT";
  o.status = std::move(status);
  o.quantity = filled;
  o.filledQuantity = filled;
  o.averagePrice = avg;
  o.limitPrice = avg;
  o.transactionTime = std::move(time);
  if (effect) {
    OrderLeg leg;
    leg.positionEffect = std::move(effect);
    o.legs = std::vector<OrderLeg>{leg};
  }
  return o;
}

// A connected trader with two positions, four orders and a quote.
App connected_app() {
  // Any broker handle makes the App count as connected, so the header shows broker_name and
  // CONNECTED.
  App app;
  app.conn.handle = std::make_shared<testing::RecordingBroker>();
  app.conn.broker_name = "dxtrade";
  // Shown on the quote line, shortened, as "S-!:buy×100" and "C-M-x:close".
  app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 100, 0.01},
                        HotkeyBinding{"Ctrl+Alt+x", "close_position"}};
  // A paper account with a code is shown by that code with PAPER. With only one account listed, no
  // account count appears.
  app.conn.state.current_account = Account{.id = "A1", .accountCode = "ACC1", .paperMoney = true};
  app.conn.state.accounts = {*app.conn.state.current_account};
  // Drawn as "Equity 25000.50", "BP 50000.00", "Open P&L -12.50", "Day RPL 220.00" and "Margin
  // 1200.00".
  app.conn.state.metrics = AccountMetrics{.openPl = -12.5,
                                          .equity = 25000.5,
                                          .initialMargin = 1200,
                                          .stockBuyingPower = 50000,
                                          .dayClosedPl = 220};
  // AAPL has a symbol and figures. MSFT has only a position code, so its row shows "MSFT-1" and
  // "--" for the missing cost and cost basis.
  Position aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 30;
  aapl.cost = 330;
  aapl.costBasis = 11;
  Position msft;
  msft.positionKey = PositionKey{.positionCode = "MSFT-1"};
  msft.quantity = -5;
  app.conn.state.positions = {aapl, msft};
  // The active symbol fills the quote line and turns its positions row cyan.
  app.conn.active_symbol = "AAPL";
  app.conn.state.quotes["AAPL"] =
      PriceQuote{.bid = 12.1, .ask = 12.15, .last = 12.12, .symbol = "AAPL"};
  // Rows are listed newest first: L1, C1, O2, O1. C1's realised P&L shows as +220.00, which
  // matches first-in first-out pairing: 100 × (12 − 10) + 20 × (12 − 11).
  std::vector<Order> orders = {
      order("O1", "AAPL", "BUY", "FILLED", "OPENING", 100, 10, "2024-03-05T14:00:00Z"),
      order("O2", "AAPL", "BUY", "FILLED", "OPENING", 50, 11, "2024-03-05T14:01:00Z"),
      order("C1", "AAPL", "SELL", "FILLED", "CLOSING", 120, 12, "2024-03-05T14:07:09Z"),
      order("L1", "AAPL", "BUY", "NEW", "OPENING", 10, std::nullopt, "2024-03-05T15:00:00Z"),
  };
  // L1 had no average price and so no limit; it gets 12.00 in Limit, while Fill stays "--".
  orders[3].limitPrice = 12.0;
  sync_session_orders(app.conn.session_orders, orders);
  // The orders box has the focus: its border is cyan, its title carries "Tab:switch", and live
  // rows show "x:cancel".
  app.orders_focus = true;
  // Index 1 is the second listed row, C1. It is drawn at screen row 16 in the selected style.
  app.conn.orders_table.selected = 1;
  // Shown as the status chip at the start of the footer.
  app.status = "Refreshed";
  return app;
}

// --- the whole screen ----------------------------------------------------------

TEST(Screen, ConnectedTraderAt100x24) {
  // At 100 × 24 the rows are: 0 header, 1–4 metrics box, 5 quote line, 6–12 positions box, 13–22
  // orders box, 23 footer.
  App app = connected_app();
  // A single draw; every assertion below reads this one buffer.
  Buffer buf = draw(app, 100, 24);
  const std::vector<std::string> expect = {
      " dxtrade   ACC1  PAPER   CONNECTED                                                          "
      "        ",
      "┌───────────────────────────────────────────────────────────────────────────────────────────"
      "───────┐",
      "│  Equity 25000.50     BP 50000.00     Open P&L -12.50                                      "
      "       │",
      "│  Day RPL 220.00     Margin 1200.00                                                        "
      "       │",
      "└───────────────────────────────────────────────────────────────────────────────────────────"
      "───────┘",
      "  AAPL  Bid 12.10  Ask 12.15  Last 12.12  │  S-!:buy×100  C-M-x:close                       "
      "        ",
      "┌ Positions (2) "
      "───────────────────────────────────────────────────────────────────────────────────┐",
      "│Symbol                     Qty            Cost                Cost Basis                   "
      "       │",
      "│AAPL                       30.0           330.00              11.00                        "
      "       │",
      "│MSFT-1                     -5.0           --                  --                           "
      "       │",
      "│                                                                                           "
      "       │",
      "│                                                                                           "
      "       │",
      "└───────────────────────────────────────────────────────────────────────────────────────────"
      "───────┘",
      "┌ Orders (4) — Tab:switch "
      "─────────────────────────────────────────────────────────────────────────┐",
      "│Symbol    Side   Type   Qty    Limit   Fill    P&L      Status      Time                   "
      "       │",
      "│AAPL      BUY    LIMIT  10.0   12.00   --               NEW         15:00:00    x:cancel   "
      "       │",
      "│AAPL      SELL   LIMIT  120.0  12.00   12.00   +220.00  FILLED      14:07:09               "
      "       │",
      "│AAPL      BUY    LIMIT  50.0   11.00   11.00            FILLED      14:01:00               "
      "       │",
      "│AAPL      BUY    LIMIT  100.0  10.00   10.00            FILLED      14:00:00               "
      "       │",
      "│                                                                                           "
      "       │",
      "│                                                                                           "
      "       │",
      "│                                                                                           "
      "       │",
      "└───────────────────────────────────────────────────────────────────────────────────────────"
      "───────┘",
  };
  // Rows 0–22 are compared whole. The footer is checked only by its ends, because the version text
  // sets its length.
  EXPECT_EQ(rows_of(buf, 0, 23), expect);
  // The last row is the footer.
  const std::string footer = buf.lines()[23];
  EXPECT_TRUE(
      footer.starts_with(" Refreshed   ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel"))
      << footer;
  // The version label closes the footer with a blank on each side.
  EXPECT_TRUE(footer.ends_with(fmt::format(" v{} ", kVersionText))) << footer;

  // Styles that carry meaning.
  EXPECT_TRUE(text_looks(buf, 0, " dxtrade ", {Color::Black, Color::Cyan, true}));
  // Account code and PAPER are plain white, unlike the coloured broker and state chips on each
  // side.
  EXPECT_TRUE(text_looks(buf, 0, "  ACC1  PAPER", kPlain));
  // The connected chip is black on green and bold.
  EXPECT_TRUE(text_looks(buf, 0, " CONNECTED ", {Color::Black, Color::Green, true}));
  // Box borders that lack the focus are gray.
  EXPECT_TRUE(text_looks(buf, 1, "┌──", {Color::Gray}));
  // The first "AAPL" in row 5 is the quote line's symbol, drawn white bold.
  EXPECT_TRUE(text_looks(buf, 5, "AAPL", kStrong));
  // Field labels on the quote line are dim.
  EXPECT_TRUE(text_looks(buf, 5, "Bid ", kDim));
  // Bid is green bold and ask red bold, while last stays plain white.
  EXPECT_TRUE(text_looks(buf, 5, "12.10", {Color::Green, Color::Reset, true}));
  // Ask price in red bold.
  EXPECT_TRUE(text_looks(buf, 5, "12.15", {Color::Red, Color::Reset, true}));
  // Last price in plain white.
  EXPECT_TRUE(text_looks(buf, 5, "12.12", kPlain));
  // The separator before the hotkeys is dim.
  EXPECT_TRUE(text_looks(buf, 5, "│  ", kDim));
  // Hotkey hints are cyan.
  EXPECT_TRUE(text_looks(buf, 5, "S-!:buy×100", {Color::Cyan}));
  // Second hotkey hint, also cyan.
  EXPECT_TRUE(text_looks(buf, 5, "C-M-x:close", {Color::Cyan}));
  // Positions lacks the focus: its title is gray and carries no "Tab:switch".
  EXPECT_TRUE(text_looks(buf, 6, "┌ Positions (2) ──", {Color::Gray}));
  // The focused box takes the cyan border and the "— Tab:switch" hint in its title.
  EXPECT_TRUE(text_looks(buf, 13, "┌ Orders (4) — Tab:switch ──", {Color::Cyan}));
  // Column headers are yellow bold.
  EXPECT_TRUE(text_looks(buf, 7, "Symbol", {Color::Yellow, Color::Reset, true}));
  // Row 8 is the first positions row; AAPL matches the active symbol.
  EXPECT_TRUE(text_looks(buf, 8, "AAPL", {Color::Cyan, Color::Reset, true}));  // the active one
  // Rows of other symbols are white bold.
  EXPECT_TRUE(text_looks(buf, 9, "MSFT-1", {Color::White, Color::Reset, true}));
  // The selected order row (C1) in the selected-row style across the box.
  for (std::uint16_t x = 1; x < 99; ++x) EXPECT_EQ(look_at(buf, x, 16), kSelected) << x;
  // A status is drawn as a white-on-dark-gray chip padded by one blank on each side.
  EXPECT_TRUE(text_looks(buf, 23, " Refreshed ", {Color::White, Color::DarkGray}));
  EXPECT_TRUE(text_looks(buf, 23, "  ↑↓/jk:select", kLabel));
  EXPECT_TRUE(text_looks(buf, 23, fmt::format("v{} ", kVersionText), kDim));
}

TEST(Screen, DisconnectedStartAt80x24) {
  // A default App has no handle, no metrics and no active symbol.
  App app;
  // Without a connection the header names the configured broker type ("dxTrade"), not
  // conn.broker_name.
  Buffer buf = draw(app, 80, 24);
  auto lines = buf.lines();
  // The header text when disconnected.
  EXPECT_EQ(cells_text(buf, 0, 0, 80), " dxTrade   press c to connect   DISCONNECTED");
  // Each missing metric shows as "--".
  EXPECT_EQ(lines[2],
            "│  Equity --     BP --     Open P&L --                                         │");
  EXPECT_EQ(lines[3],
            "│  Day RPL --     Margin --                                                    │");
  // With no active symbol the quote line shows how to choose one.
  EXPECT_EQ(lines[5],
            "  navigate to a position or order — that symbol becomes active for hotkeys      ");
  // Without orders_focus set, the positions box holds the focus and the "Tab:switch" hint.
  EXPECT_EQ(lines[6],
            "┌ Positions (0) — Tab:switch ──────────────────────────────────────────────────┐");
  // The orders box title without the hint.
  EXPECT_EQ(lines[13],
            "┌ Orders (0) ──────────────────────────────────────────────────────────────────┐");
  // Disconnected footer hints.
  EXPECT_TRUE(lines[23].starts_with(" c:connect  Esc:config  q:quit   ")) << lines[23];
  // The version label ends the footer here too.
  EXPECT_TRUE(lines[23].ends_with(fmt::format(" v{} ", kVersionText))) << lines[23];

  // The disconnected chip is white on red.
  EXPECT_TRUE(text_looks(buf, 0, " DISCONNECTED ", {Color::White, Color::Red, true}));
  // The quote-line hint is dim.
  EXPECT_TRUE(text_looks(buf, 5, "  navigate", kDim));
  // Footer hints use the label style when there is no status.
  EXPECT_TRUE(text_looks(buf, 23, " c:connect  Esc:config  q:quit", kLabel));
  // Without metrics: Equity, BP and Margin white bold, the P&L figures dark gray bold.
  EXPECT_TRUE(text_looks(buf, 2, "  Equity ", kLabel));
  // The nth argument walks the row's "--" from left to right: 0 Equity, 1 BP, 2 Open P&L; on the
  // next row, 0 Day RPL, 1 Margin.
  EXPECT_TRUE(text_looks(buf, 2, "--", kStrong, 0));
  // BP's "--" is white bold.
  EXPECT_TRUE(text_looks(buf, 2, "--", kStrong, 1));
  // Open P&L's "--" is dark gray bold.
  EXPECT_TRUE(text_looks(buf, 2, "--", {Color::DarkGray, Color::Reset, true}, 2));
  // Day RPL's "--" is dark gray bold.
  EXPECT_TRUE(text_looks(buf, 3, "--", {Color::DarkGray, Color::Reset, true}, 0));
  // Margin's "--" is white bold.
  EXPECT_TRUE(text_looks(buf, 3, "--", kStrong, 1));
}

TEST(Screen, FiguresTakeTheirColourFromTheSignOnlyForTheProfitFigures) {
  // Signs are chosen so that a colour by sign would show on every figure if it applied to all of
  // them.
  App app;
  app.conn.state.metrics = AccountMetrics{
      .openPl = 5, .equity = -100, .initialMargin = -1, .stockBuyingPower = 0, .dayClosedPl = -3};
  // Drawn at 80 × 24.
  Buffer buf = draw(app, 80, 24);
  // Negative figures keep their minus sign and two decimals.
  EXPECT_EQ(cells_text(buf, 2, 0, 80),
            "│  Equity -100.00     BP 0.00     Open P&L 5.00                                │");
  // Equity and Margin stay white bold even when negative; only Open P&L and Day RPL take green or
  // red from their sign.
  EXPECT_TRUE(text_looks(buf, 2, "-100.00", kStrong));
  // A zero figure outside the P&L also stays white bold.
  EXPECT_TRUE(text_looks(buf, 2, "0.00", kStrong));
  // Positive Open P&L is green bold.
  EXPECT_TRUE(text_looks(buf, 2, "5.00", {Color::Green, Color::Reset, true}));
  // Negative Day RPL is red bold.
  EXPECT_TRUE(text_looks(buf, 3, "-3.00", {Color::Red, Color::Reset, true}));
  // Negative Margin is white bold.
  EXPECT_TRUE(text_looks(buf, 3, "-1.00", kStrong));
}

// --- status bar ----------------------------------------------------------------

TEST(Screen, StatusBar) {
  // One header state per case; log_trouble defaults to none, so only the two log cases set it.
  struct Case {
    // Name reported through SCOPED_TRACE.
    const char* name;
    // Whether a broker handle is set.
    bool handle;
    // The App's connecting flag.
    bool connecting;
    // Configured broker type.
    BrokerType type;
    // Accounts listed.
    std::vector<Account> accounts;
    // Current account.
    std::optional<Account> current;
    // Expected header row, trailing blanks trimmed.
    std::string line;
    std::optional<std::string> log_trouble = std::nullopt;
  };
  // Has a code and the paper flag, so it is shown as "CODE1  PAPER".
  const Account paper{.id = "P1", .accountCode = "CODE1", .paperMoney = true};
  // Has no code, so it is shown by its id; paperMoney false reads LIVE.
  const Account live{.id = "L1", .paperMoney = false};
  // paperMoney is absent, which also reads LIVE.
  const Account unknown{.id = "U1"};
  // The account count and "a:switch" appear only with more than one account. With a handle the
  // name is broker_name ("ibkr"); without one it is the configured type's name. With no current
  // account an empty slot remains, hence the double blank.
  const std::vector<Case> cases = {
      {"one account, no count",
       true,
       false,
       BrokerType::dxtrade,
       {paper},
       paper,
       " ibkr   CODE1  PAPER   CONNECTED"},
      {"three accounts",
       true,
       false,
       BrokerType::dxtrade,
       {paper, live, unknown},
       paper,
       " ibkr   CODE1  PAPER  (3 accounts — a:switch)   CONNECTED"},
      {"live account shown by id",
       true,
       false,
       BrokerType::dxtrade,
       {live, paper},
       live,
       " ibkr   L1  LIVE  (2 accounts — a:switch)   CONNECTED"},
      {"absent paper flag is live",
       true,
       false,
       BrokerType::dxtrade,
       {unknown},
       unknown,
       " ibkr   U1  LIVE   CONNECTED"},
      {"connected without a current account",
       true,
       false,
       BrokerType::dxtrade,
       {},
       std::nullopt,
       " ibkr    CONNECTED"},
      {"not connected, IBKR configured",
       false,
       false,
       BrokerType::ibkr,
       {},
       std::nullopt,
       " IBKR   press c to connect   DISCONNECTED"},
      {"connecting",
       false,
       true,
       BrokerType::dxtrade,
       {},
       std::nullopt,
       " dxTrade   press c to connect   CONNECTING…"},
      {"order log stopped",
       true,
       false,
       BrokerType::dxtrade,
       {paper},
       paper,
       " ibkr   CODE1  PAPER   CONNECTED    LOG STOPPED",
       "/h/orders.db: database is locked"},
      {"order log stopped, connection lost",
       false,
       false,
       BrokerType::dxtrade,
       {paper},
       paper,
       " dxTrade   CODE1  PAPER   DISCONNECTED    LOG STOPPED",
       "/h/orders.db: database is locked"},
  };
  // Every case starts from a fresh App, so no state leaks between cases.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Fresh App per case.
    App app;
    // The handle alone decides CONNECTED versus DISCONNECTED.
    if (c.handle) app.conn.handle = std::make_shared<testing::RecordingBroker>();
    // Set for every case; only the connected cases show it.
    app.conn.broker_name = "ibkr";
    // Makes the header read CONNECTING….
    app.connecting = c.connecting;
    // Names the broker when disconnected.
    app.config.broker.broker_type = c.type;
    // Drives the account count.
    app.conn.state.accounts = c.accounts;
    // Drives the code or id and the PAPER/LIVE text.
    app.conn.state.current_account = c.current;
    // A set log_trouble adds the LOG STOPPED chip whether or not the link is up.
    app.conn.log_trouble = c.log_trouble;
    // Whatever the status line says meanwhile.
    app.status = "Refreshed";
    // Drawn at 70 × 20.
    Buffer buf = draw(app, 70, 20);
    // Header row, trailing blanks trimmed.
    EXPECT_EQ(cells_text(buf, 0, 0, 70), c.line);
    // Only the log-trouble cases check the extra chip.
    if (c.log_trouble) {
      // The log chip is white on red.
      EXPECT_TRUE(text_looks(buf, 0, " LOG STOPPED ", {Color::White, Color::Red, true}));
    }
  }
  // A separate App covers the connecting chip's style and the footer while connecting.
  App app;
  // Connecting with no handle.
  app.connecting = true;
  // Drawn at 70 × 20.
  Buffer buf = draw(app, 70, 20);
  // The connecting chip is black on yellow.
  EXPECT_TRUE(text_looks(buf, 0, " CONNECTING… ", {Color::Black, Color::Yellow, true}));
  // While connecting, the footer offers only quitting.
  EXPECT_TRUE(buf.lines()[19].starts_with(" connecting…  q:quit ")) << buf.lines()[19];
}

// A link whose keep-alive probe is unanswered still counts as connected, but the header says
// for how long nothing has come; it reads CONNECTED alone again once the link answers.
TEST(Screen, StatusBarShowsAQuietLink) {
  // The RecordingBroker's quiet value holds the seconds since data last came; the header reads it
  // at each draw.
  App app;
  // Shared so quiet can be changed between draws.
  auto broker = std::make_shared<testing::RecordingBroker>();
  // Connected through this broker.
  app.conn.handle = broker;
  // Shown in the header.
  app.conn.broker_name = "dxtrade";
  // Nothing heard for 14 seconds.
  broker->quiet = 14;
  // First draw, with the link quiet.
  Buffer quiet = draw(app, 70, 20);
  // The seconds are appended to the chip after " · ".
  EXPECT_EQ(cells_text(quiet, 0, 0, 70), " dxtrade    CONNECTED · no data for 14 s");
  // A quiet link's chip turns yellow.
  EXPECT_TRUE(
      text_looks(quiet, 0, " CONNECTED · no data for 14 s ", {Color::Black, Color::Yellow, true}));
  // With quiet cleared, the next draw is back to plain CONNECTED.
  broker->quiet.reset();
  // Second draw, after the link answered.
  Buffer heard = draw(app, 70, 20);
  // The chip is plain again.
  EXPECT_EQ(cells_text(heard, 0, 0, 70), " dxtrade    CONNECTED");
}

// --- positions -----------------------------------------------------------------

TEST(Screen, PositionRows) {
  // One positions row per case: the symbol or key, the quantity, whether positions hold the focus,
  // and the expected cells and looks.
  struct Case {
    // Case name for SCOPED_TRACE.
    const char* name;
    // Position symbol, if any.
    std::optional<std::string> symbol;
    // Position code, if any.
    std::optional<std::string> key_code;
    // Quantity, if any.
    std::optional<double> quantity;
    // Whether positions hold the focus.
    bool focused;
    // Expected text of each column.
    std::vector<std::string> cells;
    // Expected look of the symbol cell.
    Look symbol_look;
    // Expected look of the quantity cell.
    Look qty_look;
  };
  // Default symbol look.
  const Look white_bold{Color::White, Color::Reset, true};
  // Quantity look for zero or positive.
  const Look green_bold{Color::Green, Color::Reset, true};
  // Quantity look for negative.
  const Look red_bold{Color::Red, Color::Reset, true};
  // The name falls back from symbol to position code to "?". A negative quantity is red; zero or
  // none is green and shows as "0.0", with no close hint because there is nothing to close. The
  // hint also needs the focus.
  const std::vector<Case> cases = {
      {"short position",
       "MSFT",
       std::nullopt,
       -5,
       true,
       {"MSFT", "-5.0", "330.00", "--", "x:close"},
       white_bold,
       red_bold},
      {"no quantity: 0.0 and nothing to close",
       "MSFT",
       std::nullopt,
       std::nullopt,
       true,
       {"MSFT", "0.0", "330.00", "--", ""},
       white_bold,
       green_bold},
      {"no symbol: the position code",
       std::nullopt,
       "CODE-9",
       2.25,
       true,
       {"CODE-9", "2.25", "330.00", "--", "x:close"},
       white_bold,
       green_bold},
      {"neither symbol nor key",
       std::nullopt,
       std::nullopt,
       1,
       true,
       {"?", "1.0", "330.00", "--", "x:close"},
       white_bold,
       green_bold},
      {"the active symbol is cyan",
       "AAPL",
       std::nullopt,
       3,
       true,
       {"AAPL", "3.0", "330.00", "--", "x:close"},
       {Color::Cyan, Color::Reset, true},
       green_bold},
      {"no close hint without the focus",
       "MSFT",
       std::nullopt,
       3,
       false,
       {"MSFT", "3.0", "330.00", "--", ""},
       white_bold,
       green_bold},
  };
  // Computed once at width 100, the width every case draws at.
  const auto cols = position_columns(100);
  // Each case draws its own App.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Fresh App per case.
    App app;
    // AAPL is active, so only the AAPL case turns cyan.
    app.conn.active_symbol = "AAPL";
    // Positions hold the focus whenever orders do not.
    app.orders_focus = !c.focused;
    // A single position per case.
    Position p;
    // May be unset.
    p.symbol = c.symbol;
    // A key is set only when a code is given.
    if (c.key_code) p.positionKey = PositionKey{.positionCode = c.key_code};
    // May be unset.
    p.quantity = c.quantity;
    // Every row has the same cost, so that column always reads 330.00 and the missing cost basis
    // "--".
    p.cost = 330;
    // The only position.
    app.conn.state.positions = {p};
    // Drawn at 100 × 24.
    Buffer buf = draw(app, 100, 24);
    // Row 8 is the first data row under the positions header.
    EXPECT_EQ(row_cells(buf, 8, cols), c.cells);
    // Symbol cell look.
    EXPECT_EQ(look_at(buf, cols[0].x, 8), c.symbol_look);
    // Quantity cell look.
    EXPECT_EQ(look_at(buf, cols[1].x, 8), c.qty_look);
    // Cost is plain white.
    EXPECT_EQ(look_at(buf, cols[2].x, 8), kPlain);
    // Cost basis, even "--", is plain white.
    EXPECT_EQ(look_at(buf, cols[3].x, 8), kPlain);
    // The hint column is checked only when a hint is drawn.
    if (!c.cells[4].empty()) {
      // The hint is in the label style.
      EXPECT_EQ(look_at(buf, cols[4].x, 8), kLabel);
    }
  }
}

// --- orders --------------------------------------------------------------------

TEST(Screen, OrderRowTextsAndStyles) {
  // At width 100, as in the whole-screen test.
  const auto cols = order_columns(100);
  // No connection needed to draw the rows.
  App app;
  // Focus on orders brings out the cancel hints.
  app.orders_focus = true;
  // A live MARKET sell.
  Order live;
  // Order id.
  live.orderId = "L1";
  // Instrument.
  live.instrument = "AAPL";
  // Side.
  live.side = "SELL";
  // Type.
  live.type = "MARKET";
  // NEW makes it live.
  live.status = "NEW";
  // The quantity is drawn without its sign ("7.0"); the side tells the direction.
  live.quantity = -7;
  // Drawn as "1.50".
  live.limitPrice = 1.5;
  // The issue time gives "09:30:00", which also places this row first.
  live.issueTime = "2024-03-05T09:30:00Z";
  // Only an id is set.
  Order bare;
  bare.orderId = "B1";  // nothing else known: sorts last (empty time)
  // Both orders become session orders.
  sync_session_orders(app.conn.session_orders, std::vector<Order>{live, bare});
  // Drawn at 100 × 24.
  Buffer buf = draw(app, 100, 24);

  // Row 15 is the first orders data row at 100 × 24. A live order has no P&L and, here, no fill
  // price ("--").
  EXPECT_EQ(row_cells(buf, 15, cols),
            (std::vector<std::string>{"AAPL", "SELL", "MARKET", "7.0", "1.50", "--", "", "NEW",
                                      "09:30:00", "x:cancel"}));
  // An order with only an id: unknown texts read "?", quantity "0.0", prices and time "--", and as
  // a live order it still offers cancelling.
  EXPECT_EQ(row_cells(buf, 16, cols), (std::vector<std::string>{"?", "?", "?", "0.0", "--", "--",
                                                                "", "?", "--", "x:cancel"}));
  // A live row: plain texts, the side bold red (not BUY), the status cyan.
  for (int i : {0, 2, 3, 4, 5, 8}) EXPECT_EQ(look_at(buf, cols[i].x, 15), kPlain) << i;
  // SELL is red bold.
  EXPECT_EQ(look_at(buf, cols[1].x, 15), (Look{Color::Red, Color::Reset, true}));
  // A live status is cyan.
  EXPECT_EQ(look_at(buf, cols[7].x, 15), (Look{Color::Cyan}));
  // The cancel hint is in the label style.
  EXPECT_EQ(look_at(buf, cols[9].x, 15), kLabel);

  // Without the focus the cancel hint goes.
  app.orders_focus = false;
  // Redrawn with the focus moved away.
  buf = draw(app, 100, 24);
  // The hint column is empty.
  EXPECT_EQ(row_cells(buf, 15, cols)[9], "");
  // The box title turns gray and drops "Tab:switch".
  EXPECT_TRUE(text_looks(buf, 13, "┌ Orders (2) ─", {Color::Gray}));
}

// At 80 columns the layout's shares are too narrow for figures such as
// 523.54 or 12345.0: the figure columns take room from the unused space and
// the text columns first, and a figure that still does not fit ends with "…".
TEST(Screen, OrderFiguresAreNeverCutIntoAnotherNumberAt80Columns) {
  // No connection needed.
  App app;
  // Focus on orders, so the live row keeps its cancel hint where it fits.
  app.orders_focus = true;
  // C1's P&L comes from O1's fill, which is overridden below: (524.61 − 147.81) × 12345 = 4651596,
  // drawn "+4651596.00". L1's quantity 92233 is drawn "92233.0".
  std::vector<Order> orders = {
      order("O1", "SPY", "BUY", "FILLED", "OPENING", 12345, 523.54, "2024-03-05T14:00:00Z"),
      order("C1", "SPY", "SELL", "FILLED", "CLOSING", 12345, 524.61, "2024-03-05T14:07:09Z"),
      order("L1", "MSFT", "BUY", "WORKING", "OPENING", 92233, std::nullopt, "2024-03-05T15:00:00Z"),
  };
  // Fill now differs from Limit on this row.
  orders[0].averagePrice = 147.81;
  // Same instrument as built.
  orders[0].instrument = "SPY";
  // A price for L1, drawn in Limit.
  orders[2].limitPrice = 147.81;
  // "MARKET" cut to "MARKE" at 80 columns.
  orders[2].type = "MARKET";
  // Listed newest first: L1, C1, O1.
  sync_session_orders(app.conn.session_orders, orders);
  // Drawn at 80 columns.
  Buffer buf = draw(app, 80, 24);
  // Rows 14–17 are the header and the three orders. Text columns such as Type and the hint are cut
  // at their edge, while the figures are whole.
  EXPECT_EQ(rows_of(buf, 14, 18),
            (std::vector<std::string>{
                "│Symbol  Side  Type  Qty     Limit  Fill   P&L         Status  Time            │",
                "│MSFT    BUY   MARKE 92233.0 147.81 --                 WORKING 15:00:00 x:cance│",
                "│SPY     SELL  LIMIT 12345.0 524.61 524.61 +4651596.00 FILLED  14:07:09        │",
                "│SPY     BUY   LIMIT 12345.0 523.54 147.81             FILLED  14:00:00        │",
            }));

  // Narrower still, the text columns are down to a cell and the widest
  // figures end with "…".
  buf = draw(app, 40, 24);
  // At 40 columns every text column is down to one cell. The quantity and prices still fit, but
  // the P&L becomes "+46…".
  EXPECT_EQ(rows_of(buf, 14, 18), (std::vector<std::string>{
                                      "│S S T Qty     Limit  Fill   P&L  S T  │",
                                      "│M B M 92233.0 147.81 --          W 1 x│",
                                      "│S S L 12345.0 524.61 524.61 +46… F 1  │",
                                      "│S B L 12345.0 523.54 147.81      F 1  │",
                                  }));
}

// The tables show what the orders and positions carry: the screen's decimals
// where they show the value, its own digits where they would round it.
TEST(Screen, TableFiguresAreShownWholeAt120Columns) {
  // Values chosen to have two, three or one significant decimals.
  App app;
  Position p;
  p.symbol = "AAPL";
  // Drawn as "0.25".
  p.quantity = 0.25;
  // Drawn as "300.005", not rounded.
  p.cost = 300.005;
  // Drawn as "150.25".
  p.costBasis = 150.25;
  // A copy with the figures swapped, so each value appears in two columns.
  Position q = p;
  // Second row symbol.
  q.symbol = "MSFT";
  // Drawn as "-1.05".
  q.quantity = -1.05;
  // Cost.
  q.cost = 150.25;
  // Cost basis.
  q.costBasis = 300.005;
  // Both positions.
  app.conn.state.positions = {p, q};
  // O1 is a live buy; O2 is a closing sell.
  std::vector<Order> orders = {
      order("O1", "AAPL", "BUY", "NEW", "OPENING", 1.05, std::nullopt, "2024-03-05T14:00:00Z"),
      order("O2", "AAPL", "SELL", "FILLED", "CLOSING", 0.25, 150.25, "2024-03-05T14:01:00Z"),
  };
  // Drawn as "300.005" in Limit.
  orders[0].limitPrice = 300.005;
  // Drawn as "150.25".
  orders[1].limitPrice = 150.25;
  // Listed newest first: O2, then O1.
  sync_session_orders(app.conn.session_orders, orders);
  // Drawn at 120 × 30.
  Buffer buf = draw(app, 120, 30);
  // All lines of the buffer.
  auto lines = buf.lines();
  // Collects the rows that name a symbol.
  std::vector<std::string> tables;
  for (const auto& l : lines)
    if (l.find("AAPL") != std::string::npos || l.find("MSFT") != std::string::npos)
      tables.push_back(l);
  // Positions come first, then orders newest first. O2 has a closing effect but no opening order
  // before it, and its P&L cell is empty.
  EXPECT_EQ(
      tables,
      (std::vector<std::string>{
          "│AAPL                             0.25              300.005                 150.25  "
          "                  x:close          │",
          "│MSFT                             -1.05             150.25                  300.005 "
          "                  x:close          │",
          "│AAPL        SELL     LIMIT   0.25    150.25    150.25               FILLED        "
          "14:01:00                            │",
          "│AAPL        BUY      LIMIT   1.05    300.005   --                   NEW           "
          "14:00:00                            │",
      }));
}

// Each case lists its own session orders; only the newest row (row 15) is read.
TEST(Screen, RealisedPnlCells) {
  // One P&L case.
  struct Case {
    // Case name.
    const char* name;
    std::vector<Order> orders;  // the first one listed (newest) is checked
    // Expected P&L cell.
    std::string pnl;
    // Expected P&L colour.
    Color pnl_colour;
  };
  // Closing sells gain when above the opening buys, and closing buys gain when below the opening
  // sells. First case: 100 × (12 − 10) + 20 × (12 − 11) = +220. Second: 10 × (10 − 9) = +10.
  // Third: 10 × (8 − 9) = −10. An opening order as the newest row has an empty P&L in gray.
  const std::vector<Case> cases = {
      {"two open buys, one closing sell",
       {order("O1", "AAPL", "BUY", "FILLED", "OPENING", 100, 10, "2024-03-05T10:00:00Z"),
        order("O2", "AAPL", "BUY", "FILLED", "OPENING", 50, 11, "2024-03-05T10:01:00Z"),
        order("C1", "AAPL", "SELL", "FILLED", "CLOSING", 120, 12, "2024-03-05T10:02:00Z")},
       "+220.00",
       Color::Green},
      {"closing buy below the opening sell",
       {order("O1", "MSFT", "SELL", "FILLED", "OPENING", -10, 10, "2024-03-05T10:00:00Z"),
        order("C1", "MSFT", "BUY", "FILLED", "CLOSING", 10, 9, "2024-03-05T10:01:00Z")},
       "+10.00",
       Color::Green},
      {"closing buy above the opening sell",
       {order("O1", "MSFT", "SELL", "FILLED", "OPENING", -10, 8, "2024-03-05T10:00:00Z"),
        order("C1", "MSFT", "BUY", "FILLED", "CLOSING", 10, 9, "2024-03-05T10:01:00Z")},
       "-10.00",
       Color::Red},
      {"a final opening order has no P&L",
       {order("O1", "MSFT", "SELL", "FILLED", "OPENING", -10, 8, "2024-03-05T10:00:00Z")},
       "",
       Color::Gray},
  };
  // Order columns at width 100.
  const auto cols = order_columns(100);
  // Each case draws its own App.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Fresh App per case.
    App app;
    // The case's orders become session orders.
    sync_session_orders(app.conn.session_orders, c.orders);
    // Drawn at 100 × 24.
    Buffer buf = draw(app, 100, 24);
    // Cells of the newest row.
    auto cells = row_cells(buf, 15, cols);
    // P&L text.
    EXPECT_EQ(cells[6], c.pnl);
    // Only the foreground is compared for the P&L.
    EXPECT_EQ(look_at(buf, cols[6].x, 15).fg, c.pnl_colour);
    // The rest of a final row is in the label style, the side included.
    for (int i : {0, 1, 2, 3, 4, 5, 7, 8}) EXPECT_EQ(look_at(buf, cols[i].x, 15), kLabel) << i;
  }
}

// A partly filled closing order is still live, so it shows no P&L even though an opening fill
// exists.
TEST(Screen, LiveOrdersNeverShowPnl) {
  // Fresh App.
  App app;
  // Order columns at width 100.
  const auto cols = order_columns(100);
  // A filled opening buy and a partly filled closing sell.
  sync_session_orders(app.conn.session_orders,
                      std::vector<Order>{order("O1", "AAPL", "BUY", "FILLED", "OPENING", 10, 10,
                                               "2024-03-05T10:00:00Z"),
                                         order("C1", "AAPL", "SELL", "PARTIALLY_FILLED", "CLOSING",
                                               5, 12, "2024-03-05T10:01:00Z")});
  // Drawn at 100 × 24.
  Buffer buf = draw(app, 100, 24);
  // The status text is cut at the column's edge, without "…".
  EXPECT_EQ(row_cells(buf, 15, cols)[7], "PARTIALLY_F");  // cut at the column's edge
  // The P&L cell stays empty.
  EXPECT_EQ(row_cells(buf, 15, cols)[6], "");
}

// Text of at least 19 characters gives characters 11–18 (the time of day). Shorter text is shown
// unchanged. Characters are counted, not bytes: the "é" case is 19 characters though 20 bytes.
TEST(Screen, ShortTimeText) {
  // Pairs of input and expected output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-05T14:07:09Z", "14:07:09"},
      {"2024-03-05T14:07:09", "14:07:09"},           // exactly 19 characters
      {"2024-03-05T14:07:0", "2024-03-05T14:07:0"},  // 18: shown whole
      {"2024-03-05T14:07:09.123+01:00", "14:07:09"},
      {"2024-03-05T14:07:0é", "14:07:0é"},  // characters, not bytes
      {"", ""},
      {"--", "--"},
  };
  // Each input is named on failure.
  for (const auto& [in, out] : cases) EXPECT_EQ(screen::short_time_text(in), out) << in;
}

// Thirty orders force scrolling in a box that shows seven rows.
TEST(Screen, TablesKeepTheSelectedRowInView) {
  // Fresh App.
  App app;
  // Focus on orders.
  app.orders_focus = true;
  // Orders built below.
  std::vector<Order> orders;
  for (int i = 0; i < 30; ++i) {
    // Newest first means O29 is row 0.
    orders.push_back(order(fmt::format("O{:02}", i), fmt::format("S{:02}", i), "BUY", "NEW",
                           std::nullopt, 1, std::nullopt,
                           fmt::format("2024-03-05T10:{:02}:00Z", i)));
  }
  // O29 comes first, so row index i shows symbol S(29 − i).
  sync_session_orders(app.conn.session_orders, orders);
  // Order columns at width 100.
  const auto cols = order_columns(100);
  // The orders box at 100x24 is rows 13-22: a header and seven rows.
  struct Step {
    // Selection set before the draw.
    std::optional<std::size_t> select;
    // Offset expected after the draw.
    std::size_t offset;
    // Selection expected after the draw.
    std::optional<std::size_t> selected_after;
    // Symbol expected in the first visible row.
    std::string first_symbol;
  };
  // The offset moves only as far as needed to keep the selection among the seven visible rows. 7
  // gives offset 7 − 6 = 1; 17 stays within 14–20; 3 pulls the offset back to 3. 50 is clamped to
  // the last row, 29, with offset 29 − 6 = 23. No selection leaves the offset as it was. The first
  // symbol is S(29 − offset).
  const std::vector<Step> steps = {
      {0, 0, 0, "S29"},    {6, 0, 6, "S29"},
      {7, 1, 7, "S28"},    {20, 14, 20, "S15"},
      {17, 14, 17, "S15"}, {3, 3, 3, "S26"},
      {50, 23, 29, "S06"}, {std::nullopt, 23, std::nullopt, "S06"},
  };
  // The steps share one App, so each one starts from the table state the previous draw left.
  for (const auto& s : steps) {
    // Shows −1 when there is no selection.
    SCOPED_TRACE(s.select ? static_cast<int>(*s.select) : -1);
    // Set before drawing.
    app.conn.orders_table.selected = s.select;
    // The draw itself settles offset and selection.
    Buffer buf = draw(app, 100, 24);
    // Offset after the draw.
    EXPECT_EQ(app.conn.orders_table.offset, s.offset);
    // Selection after the draw.
    EXPECT_EQ(app.conn.orders_table.selected, s.selected_after);
    // First visible row.
    EXPECT_EQ(row_cells(buf, 15, cols)[0], s.first_symbol);
    // The highlight is checked only when something is selected.
    if (s.selected_after) {
      // Screen row of the selected order: the first data row plus the selection's distance from
      // the offset. For example, 15 + 20 − 14 = 21.
      const std::uint16_t y = static_cast<std::uint16_t>(15 + *s.selected_after - s.offset);
      // Column 5 lies inside the box.
      EXPECT_EQ(look_at(buf, 5, y), kSelected);
      // The highlighted row holds the selected order.
      EXPECT_EQ(row_cells(buf, y, cols)[0], fmt::format("S{:02}", 29 - *s.selected_after));
    }
    // The title counts all orders, not the visible ones.
    EXPECT_TRUE(cells_text(buf, 13, 0, 100).starts_with("┌ Orders (30) — Tab:switch ──"));
  }
  // An emptied list clears the selection.
  app.conn.orders_table.selected = 4;
  // The list is emptied.
  app.conn.session_orders.clear();
  // Drawing with no orders resets both the selection and the offset to the default TableState.
  draw(app, 100, 24);
  // Selection and offset are back to their defaults.
  EXPECT_EQ(app.conn.orders_table, term::TableState{});
}

// --- quote line and hotkeys ----------------------------------------------------

TEST(Screen, QuoteLine) {
  // The quote and hotkeys for each case.
  struct Case {
    // Case name.
    const char* name;
    // AAPL's quote, if any.
    std::optional<PriceQuote> quote;
    // Configured hotkeys.
    std::vector<HotkeyBinding> hotkeys;
    // Expected quote line, trailing blanks trimmed.
    std::string line;
  };
  // Missing bid or ask are left out rather than shown as "--". Unlike the tables, the quote line
  // rounds to two decimals: 3.456 shows as 3.46.
  const std::vector<Case> cases = {
      {"no quote, no hotkeys", std::nullopt, {}, "  AAPL  no quote"},
      {"only a last price", PriceQuote{.last = 3.456, .symbol = "AAPL"}, {}, "  AAPL  Last 3.46"},
      {"bid and last",
       PriceQuote{.bid = 1, .last = 2, .symbol = "AAPL"},
       {},
       "  AAPL  Bid 1.00  Last 2.00"},
      {"the default hotkeys", std::nullopt, config::default_hotkeys(),
       "  AAPL  no quote  │  S-!:buy×1  S-@:buy×2  M-1:sell×1  M-2:sell×2  S-C:½close  S-X:close"},
  };
  // Each case draws its own App.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Fresh App.
    App app;
    // AAPL active.
    app.conn.active_symbol = "AAPL";
    // A quote only when the case has one.
    if (c.quote) app.conn.state.quotes["AAPL"] = *c.quote;
    // Case hotkeys.
    app.config.hotkeys = c.hotkeys;
    // Drawn at 100 × 24.
    Buffer buf = draw(app, 100, 24);
    // Row 5 is the quote line.
    EXPECT_EQ(cells_text(buf, 5, 0, 100), c.line);
  }
}

// Key texts and hotkey labels.
TEST(Screen, HotkeyTexts) {
  // Only the exact spellings "Shift+", "Ctrl+" and "Alt+" become S-, C- and M-, each occurrence
  // replaced and order kept; lowercase "shift+" stays, and a bare "Ctrl+" becomes "C-".
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Shift+!", "S-!"},
      {"Ctrl+Alt+x", "C-M-x"},
      {"Alt+Shift+Ctrl+F", "M-S-C-F"},
      {"Shift+Shift+a", "S-S-a"},
      {"x", "x"},
      {"shift+a", "shift+a"},
      {"Ctrl+", "C-"},
      {"", ""},
  };
  // Each input is named on failure.
  for (const auto& [in, out] : keys) EXPECT_EQ(screen::shorten_key_text(in), out) << in;

  // For the NaN quantity case.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With no quantity given the label shows ×1. A whole quantity drops its decimals, even 1e17
  // written out in full. Fractions and negatives keep their digits, and NaN prints as "NaN".
  // Actions without a label of their own are shown by name.
  const std::vector<std::pair<HotkeyBinding, std::string>> labels = {
      {{"k", "limit_buy", 100}, "buy×100"},
      {{"k", "limit_buy"}, "buy×1"},
      {{"k", "limit_sell", 2.9}, "sell×2.9"},
      {{"k", "limit_buy", 0.5}, "buy×0.5"},
      {{"k", "limit_sell", -1.5}, "sell×-1.5"},
      {{"k", "limit_buy", nan}, "buy×NaN"},
      {{"k", "limit_buy", 1e17}, "buy×100000000000000000"},
      {{"k", "close_half", 5}, "½close"},
      {{"k", "close_position"}, "close"},
      {{"k", "flatten_all"}, "flatten_all"},
  };
  // Each action is named on failure.
  for (const auto& [b, out] : labels) EXPECT_EQ(screen::hotkey_label(b), out) << b.action;
}

// Plain figures and sign-coloured figures.
TEST(Screen, NumberTexts) {
  // A missing figure reads "--".
  EXPECT_EQ(screen::fmt(std::nullopt), "--");
  // Three decimals stay three.
  EXPECT_EQ(screen::fmt(1234.567), "1234.567");  // a table never rounds what it shows
  // Two decimals stay two.
  EXPECT_EQ(screen::fmt(1234.56), "1234.56");
  // At least two decimals are shown.
  EXPECT_EQ(screen::fmt(-0.5), "-0.50");
  // Value, expected text, expected colour.
  struct Case {
    // Value.
    std::optional<double> v;
    // Expected text.
    std::string text;
    // Expected colour.
    Color colour;
  };
  // Zero counts as a gain, so it is green. The colour follows the value's sign, not the text:
  // −0.001 shows as "-0.00" in red.
  for (const Case& c : std::vector<Case>{{std::nullopt, "--", Color::DarkGray},
                                         {0.0, "0.00", Color::Green},
                                         {2.5, "2.50", Color::Green},
                                         {-0.001, "-0.00", Color::Red}}) {
    // Text and colour together.
    auto got = screen::fmt_colored(c.v);
    // Text.
    EXPECT_EQ(got.text, c.text);
    // Colour.
    EXPECT_EQ(got.color, c.colour) << c.text;
  }
}

// --- footer --------------------------------------------------------------------

TEST(Screen, Footer) {
  // Connection state and status text decide how the footer starts.
  struct Case {
    // Case name.
    const char* name;
    // Whether a broker handle is set.
    bool handle;
    // The App's connecting flag.
    bool connecting;
    // Status text.
    std::string status;
    // Expected start of the footer.
    std::string start;
  };
  // An empty status draws no chip, so the hints start the row. Connected hints replace
  // "c:connect", and while connecting only "q:quit" is offered.
  const std::vector<Case> cases = {
      {"idle", false, false, "", " c:connect  Esc:config  q:quit  "},
      {"idle with a status", false, false, "Disconnected",
       " Disconnected   c:connect  Esc:config  q:quit  "},
      {"connecting", false, true, "Connecting to dxTrade…",
       " Connecting to dxTrade…   connecting…  q:quit  "},
      {"connected", true, false, "",
       " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  "
       "Esc:config  q:quit"},
  };
  // Each case draws its own App.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Fresh App.
    App app;
    // A handle only for the connected case.
    if (c.handle) app.conn.handle = std::make_shared<testing::RecordingBroker>();
    // Connecting flag.
    app.connecting = c.connecting;
    // Status text.
    app.status = c.status;
    // At 140 × 20 every hint fits.
    Buffer buf = draw(app, 140, 20);
    // The footer is the last row.
    const std::string line = buf.lines()[19];
    // Footer start.
    EXPECT_TRUE(line.starts_with(c.start)) << line;
    // Two blanks separate the hints from the version label.
    EXPECT_TRUE(line.ends_with(fmt::format("  v{} ", kVersionText))) << line;
    // Without a status, the row starts with hints.
    if (c.status.empty()) {
      // substr counts bytes. For the connected start the first 10 bytes are " ↑↓/jk" (each arrow
      // is three bytes), so whole characters are checked.
      EXPECT_TRUE(text_looks(buf, 19, c.start.substr(0, 10), kLabel));
    } else {
      // The status chip is white on dark gray.
      EXPECT_TRUE(text_looks(buf, 19, " " + c.status + " ", {Color::White, Color::DarkGray}));
    }
  }
}

// The status is where the reason of a failure shows: the version label never
// covers it, and a status longer than the row ends with "…".
TEST(Screen, FooterStatusStaysReadable) {
  // The version label as it ends the footer.
  const std::string version = fmt::format("v{} ", kVersionText);
  // One App for all cases.
  App app;
  // Connected.
  app.conn.handle = std::make_shared<testing::RecordingBroker>();
  // Footer width.
  const std::uint16_t width = 80;
  // Status and whether the version label still shows.
  struct Case {
    // Status text.
    std::string status;
    // Whether the label shows.
    bool version_shown;
  };
  // A status this long, with its two blanks and the label, fills the 80 columns exactly; one more
  // character pushes the label out.
  const std::string fits(width - version.size() - 2, 'a');  // " {} " and the label: 80
  // Statuses that fit, that just overflow, and that run well past the row.
  const Case cases[] = {
      {"Refreshed", true},
      {fits, true},
      {fits + "b", false},
      {"Connect error: certificate has expired (HTTP 401 from http://127.0.0.1:8443/api/login)",
       false},
  };
  // The App carries over between cases; only the status changes.
  for (const auto& c : cases) {
    // Failures name the status.
    SCOPED_TRACE(c.status);
    // Status under test.
    app.status = c.status;
    // Drawn at 80 columns.
    Buffer buf = draw(app, width, 24);
    // The footer is the last row.
    const std::string line = buf.lines()[23];
    // The status as its chip draws it.
    const std::string shown = " " + c.status + " ";
    // The chip is drawn whole when it fits the row.
    if (term::display_width(shown) <= width) {
      // Line starts with the whole chip.
      EXPECT_TRUE(line.starts_with(shown)) << line;
    } else {
      // Otherwise the chip fills the row: its first width − 1 columns, then "…". substr counts
      // bytes, which matches columns for these ASCII statuses.
      EXPECT_EQ(line, shown.substr(0, width - 1) + "…");
      // The "…" keeps the chip's style.
      EXPECT_TRUE(text_looks(buf, 23, "…", {Color::White, Color::DarkGray}));
    }
    // The label shows only when the whole status chip and the label fit together.
    EXPECT_EQ(line.ends_with(version), c.version_shown) << line;
  }
  // The hints between the status and the label are whole ones: the label never
  // joins a cut hint.
  app.status = "Hotkey Shift+@: quantity must be above 0";
  {
    // After the status only whole hints are drawn; the rest of the row is blank up to the label.
    const std::string left = " Hotkey Shift+@: quantity must be above 0   ↑↓/jk:select";
    // Drawn at 80 columns.
    Buffer buf = draw(app, width, 24);
    // Footer with the status and one hint.
    EXPECT_EQ(
        buf.lines()[23],
        left + std::string(width - term::display_width(left) - version.size(), ' ') + version);
  }
  app.status.clear();
  {
    // Without a status, the hints start at the first column after one blank and stop at the last
    // one that fits whole.
    const std::string left = " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel";
    // Drawn at 80 columns.
    Buffer buf = draw(app, width, 24);
    // Footer with hints only.
    EXPECT_EQ(
        buf.lines()[23],
        left + std::string(width - term::display_width(left) - version.size(), ' ') + version);
  }
  // A status of wide characters is cut by columns, not bytes.
  app.status = std::string(45, 'x') + "株株株株株株株株株株株株株株株株株株株株";
  // The chip would be 1 + 45 + 40 + 1 = 87 columns.
  Buffer buf = draw(app, width, 24);
  // After the blank and 45 x's, 16 wide characters take 32 columns, reaching column 78. A 17th
  // would need columns 78–79 and leave no room for "…". So "…" goes at column 78 and column 79
  // stays blank.
  EXPECT_EQ(buf.lines()[23], " " + std::string(45, 'x') + "株株株株株株株株株株株株株株株株… ");
}

// A broker's text of several lines (TWS's 399 comes as three) reads as its lines on the one
// status row: the terminal draws no control character, so a break left in would join words.
TEST(Screen, FooterShowsTheLinesOfAStatusApart) {
  // The version label as it ends the footer.
  const std::string version = fmt::format("v{} ", kVersionText);
  // Wide enough that nothing is cut.
  const std::uint16_t width = 200;
  // Raw status and expected text.
  const struct {
    // Status as set.
    std::string status;
    // Status as drawn.
    std::string shown;
  } cases[] = {
      {"Order 7: Order Message:\nBUY 3 AAPL NASDAQ.NMS\nWarning: your order will not be placed "
       "at the exchange until 09:30:00 US/Eastern",
       "Order 7: Order Message: · BUY 3 AAPL NASDAQ.NMS · Warning: your order will not be placed "
       "at the exchange until 09:30:00 US/Eastern"},
      {"a\r\nb\rc\n\nd\r\n\r\ne", "a · b · c · d · e"},
      {"Order 7:  \n\t rejected \n", "Order 7: · rejected"},
      {"\nleading break", "leading break"},
      {"tab\tapart", "tab apart"},
      {"one line", "one line"},
  };
  // Each case draws its own App.
  for (const auto& c : cases) {
    // Failures name the status.
    SCOPED_TRACE(c.status);
    // Fresh App.
    App app;
    // Status under test.
    app.status = c.status;
    // Drawn at 200 × 20.
    Buffer buf = draw(app, width, 20);
    // Each of \r\n, \r and \n ends a line. Lines are trimmed of surrounding blanks and tabs, empty
    // lines are dropped, and the rest are joined by " · ". A tab inside a line becomes a blank.
    const std::string left = " " + c.shown + "   c:connect  Esc:config  q:quit";
    // The disconnected hints follow, then blanks up to the label.
    EXPECT_EQ(
        buf.lines()[19],
        left + std::string(width - term::display_width(left) - version.size(), ' ') + version);
  }
}

// --- pop-ups -------------------------------------------------------------------

TEST(Popups, PopupRect) {
  // Requested size, area and expected rect.
  struct Case {
    // Requested width and height.
    std::uint16_t w, h;
    // Area to centre in.
    Rect area;
    // Expected rect.
    Rect want;
  };
  // The leftover space is halved and rounded down, the size is clamped to the area, and the result
  // is offset by the area's origin. For example, (100 − 51) / 2 = 24.5 gives x 24, and (30 − 11) /
  // 2 = 9.5 gives y 9. A zero size lands on the centre point.
  const std::vector<Case> cases = {
      {50, 10, {0, 0, 100, 30}, {25, 10, 50, 10}},
      {51, 11, {0, 0, 100, 30}, {24, 9, 51, 11}},  // odd leftovers round down
      {50, 10, {0, 0, 40, 8}, {0, 0, 40, 8}},      // clamped to the area
      {10, 4, {5, 3, 20, 10}, {10, 6, 10, 4}},     // relative to the area's origin
      {0, 0, {0, 0, 10, 10}, {5, 5, 0, 0}},
  };
  // Each size is named on failure.
  for (const auto& c : cases)
    EXPECT_EQ(screen::popup_rect(c.w, c.h, c.area), c.want) << c.w << "x" << c.h;
}

// Column of the top-left corner and width of the box whose title is `title`.
std::pair<std::uint16_t, std::uint16_t> box_at(const Buffer& b, std::uint16_t y,
                                               const std::string& title) {
  // {0, 0} when the title's corner is not in the row.
  auto x = find_in_row(b, y, "┌" + title);
  if (!x) return {0, 0};
  // Scans right from just past the corner.
  std::uint16_t right = *x + 1;
  while (right < b.area().right() && b.cell(right, y).symbol != "┐") ++right;
  // Width counts both corners.
  return {*x, static_cast<std::uint16_t>(right - *x + 1)};
}

// Pop-up size and position at 40 × 24.
TEST(Popups, SizesInA40ColumnTerminal) {
  // Connected, with accounts and an order entry.
  App app = connected_app();
  // Mode, title row, title, and expected box.
  struct Case {
    // Pop-up mode.
    Mode mode;
    // Row of the top border.
    std::uint16_t y;
    // Box title.
    std::string title;
    // Expected left column.
    std::uint16_t x;
    // Expected width.
    std::uint16_t width;
  };
  // 40 x 24: account pop-up 1 + 4 rows high at y 9; order entry 8 rows at y 8;
  // configuration 16 rows at y 4.
  const std::vector<Case> cases = {
      {Mode::SwitchAccount, 9, " Switch Account ", 0, 40},
      {Mode::OrderEntry, 8, " Order Entry ", 2, 36},
      {Mode::Config, 4, " Configuration ", 0, 40},
  };
  // The App carries over; only the mode changes.
  for (const auto& c : cases) {
    // Failures name the pop-up.
    SCOPED_TRACE(c.title);
    // Mode under test.
    app.mode = c.mode;
    // Drawn at 40 × 24.
    Buffer buf = draw(app, 40, 24);
    // Order entry is 36 wide, so (40 − 36) / 2 = 2; the other two are clamped to the full 40.
    EXPECT_EQ(box_at(buf, c.y, c.title), std::make_pair(c.x, c.width));
    // Pop-up borders are cyan.
    EXPECT_TRUE(text_looks(buf, c.y, "┌" + c.title, {Color::Cyan}));
  }
}

// Account pop-up over a connected screen.
TEST(Popups, AccountPopup) {
  // The tables stay drawn behind the pop-up.
  App app = connected_app();
  // The account pop-up is open.
  app.mode = Mode::SwitchAccount;
  // A2 has neither code nor paper flag, so it shows its id twice and LIVE.
  app.conn.state.accounts = {Account{.id = "A1", .accountCode = "CODE1", .paperMoney = true},
                             Account{.id = "A2"}, Account{.id = "A3", .paperMoney = false}};
  // The current account is A2, marked with ●.
  app.conn.state.current_account = app.conn.state.accounts[1];
  // The highlighted row is index 2, A3, which differs from the current account.
  app.account_index = 2;
  // Drawn at 60 × 24.
  Buffer buf = draw(app, 60, 24);
  // Three accounts: 7 rows high and 50 wide, centred at x 5, y 8.
  std::vector<std::string> box;
  // 50 wide, so (60 − 50) / 2 = 5. 7 high: three accounts, a blank, the hint row and two borders;
  // (24 − 7) / 2 = 8.5 gives y 8.
  for (std::uint16_t y = 8; y < 15; ++y) box.push_back(cells_text(buf, y, 5, 50));
  // Box contents.
  EXPECT_EQ(box, (std::vector<std::string>{
                     "┌ Switch Account ────────────────────────────────┐",
                     "│  A1 · CODE1 · PAPER                            │",
                     "│● A2 · A2 · LIVE                                │",
                     "│  A3 · A3 · LIVE                                │",
                     "│                                                │",
                     "│ ↑↓:select  Enter:switch  Esc:cancel            │",
                     "└────────────────────────────────────────────────┘",
                 }));
  // Other accounts are plain.
  EXPECT_TRUE(text_looks(buf, 9, "  A1 · CODE1 · PAPER", kPlain));
  // The current account is bold.
  EXPECT_TRUE(text_looks(buf, 10, "● A2 · A2 · LIVE", kStrong));  // current: bold
  // The highlighted row is black on cyan.
  EXPECT_TRUE(text_looks(buf, 11, "  A3 · A3 · LIVE", {Color::Black, Color::Cyan, true}));
  // The hint row is in the label style.
  EXPECT_TRUE(text_looks(buf, 13, " ↑↓:select", kLabel));
  // The pop-up's inside is cleared: nothing of the tables shows through.
  EXPECT_EQ(look_at(buf, 40, 12), Look{});
}

// More accounts than rows.
TEST(Popups, AccountPopupWithMoreAccountsThanRows) {
  // Fresh App.
  App app;
  // Connected.
  app.conn.handle = std::make_shared<testing::RecordingBroker>();
  // The account pop-up is open.
  app.mode = Mode::SwitchAccount;
  // Twenty paper accounts, none with a code.
  for (int i = 0; i < 20; ++i)
    app.conn.state.accounts.push_back(
        Account{.id = fmt::format("ACC{:02}", i), .paperMoney = true});
  // Index 15 is beyond the rows shown.
  app.account_index = 15;  // beyond the rows shown: no row is highlighted
  // The 50 × 10 pop-up fills the whole buffer: seven account rows, the hint row and two borders.
  Buffer buf = draw(app, 50, 10);
  // All lines.
  auto lines = buf.lines();
  // Ten rows.
  ASSERT_EQ(lines.size(), 10u);
  // Top border.
  EXPECT_EQ(lines[0], "┌ Switch Account ────────────────────────────────┐");
  // The list is not scrolled to the index: ACC00–ACC06 show.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(cells_text(buf, static_cast<std::uint16_t>(1 + i), 0, 50),
              boxed(fmt::format("  ACC{:02} · ACC{:02} · PAPER", i, i), 48));
  // Hint row.
  EXPECT_EQ(lines[8], "│ ↑↓:select  Enter:switch  Esc:cancel            │");
  // Bottom border.
  EXPECT_EQ(lines[9], "└────────────────────────────────────────────────┘");
  // Every visible account row is plain; none is highlighted.
  for (std::uint16_t y = 1; y < 8; ++y) EXPECT_EQ(look_at(buf, 3, y), kPlain) << y;
}

// Configuration pop-up for dxTrade.
TEST(Popups, ConfigurationPopupForDxtrade) {
  // Fresh App.
  App app;
  // The configuration pop-up is open.
  app.mode = Mode::Config;
  // The username field has the focus.
  app.config_editor = ConfigEditor{.url = "https://demo.example",
                                   .username = "alice",
                                   .password = "sécret",  // one star per byte
                                   .account_id = "ACC",
                                   .field = ConfigEditor::kUsername};
  // The 66 × 16 pop-up fills the buffer.
  Buffer buf = draw(app, 66, 16);
  // An empty field without focus is padded to 42 columns.
  const std::string pad42(42, ' ');
  // Whole pop-up.
  const std::vector<std::string> expect = {
      "┌ Configuration ─────────────────────────────────────────────────┐",
      "│                                                                │",
      "│  Broker     dxTrade  |  IBKR    ←→/Space:toggle                │",
      "│                                                                │",
      "│  URL       https://demo.example                                │",
      "│  Username  alice▌                                              │",
      "│  Password  *******                                             │",
      "│                                                                │",
      "│  Account   ACC                                         optional│",
      "│  Allow live No   |  Yes                                        │",
      "│  Debug log " + pad42 + "  empty = │",
      "│                                                                │",
      "│  Tab:next field   Enter:save   Esc:cancel                      │",
      "│                                                                │",
      "│                                                                │",
      "└────────────────────────────────────────────────────────────────┘",
  };
  // "sécret" is six characters but seven bytes, hence seven stars.
  EXPECT_EQ(buf.lines(), expect);
  // Broker label.
  EXPECT_TRUE(text_looks(buf, 2, "  Broker    ", kLabel));
  // The chosen broker is black on cyan.
  EXPECT_TRUE(text_looks(buf, 2, " dxTrade ", {Color::Black, Color::Cyan, true}));
  // Separator dim.
  EXPECT_TRUE(text_looks(buf, 2, " | ", kDim));
  // The unchosen broker is dim.
  EXPECT_TRUE(text_looks(buf, 2, " IBKR ", kDim));  // field 0 not focused
  // The focused field gets the ▌ cursor and inverted colours.
  EXPECT_TRUE(text_looks(buf, 5, "alice▌", {Color::Black, Color::White, true}));
  // Other fields are plain.
  EXPECT_TRUE(text_looks(buf, 4, "https://demo.example", kPlain));
  // The "optional" note is dim.
  EXPECT_TRUE(text_looks(buf, 8, "optional", kDim));
  // No is chosen.
  EXPECT_TRUE(text_looks(buf, 9, " No  ", {Color::Black, Color::Cyan, true}));
  // Yes is unchosen.
  EXPECT_TRUE(text_looks(buf, 9, " Yes", kDim));
  // Hint row.
  EXPECT_TRUE(text_looks(buf, 12, "  Tab:next field", kLabel));
}

// Configuration pop-up for IBKR with an error.
TEST(Popups, ConfigurationPopupForIbkrWithAnError) {
  // Fresh App.
  App app;
  // The configuration pop-up is open.
  app.mode = Mode::Config;
  // With IBKR chosen, Gateway and Client ID take the place of URL and Username, and the password
  // row is left blank even though a password is set.
  app.config_editor = ConfigEditor{.password = "hidden",
                                   .gateway = "127.0.0.1:4002",
                                   .client_id = "7",
                                   .error = "Gateway address is required",
                                   .is_ibkr = true,
                                   .allow_live = true,
                                   .field = ConfigEditor::kAllowLive};
  // Drawn at 66 × 16.
  Buffer buf = draw(app, 66, 16);
  // All lines.
  auto lines = buf.lines();
  // Gateway row.
  EXPECT_EQ(lines[4], "│  Gateway   127.0.0.1:4002                                      │");
  // Client ID row.
  EXPECT_EQ(lines[5], "│  Client ID 7                                                   │");
  // Password row blank.
  EXPECT_EQ(lines[6], "│                                                                │");
  // The error takes the hint row's place.
  EXPECT_EQ(lines[12], "│  Gateway address is required                                   │");
  // IBKR chosen.
  EXPECT_TRUE(text_looks(buf, 2, " IBKR ", {Color::Black, Color::Cyan, true}));
  // dxTrade unchosen.
  EXPECT_TRUE(text_looks(buf, 2, " dxTrade ", kDim));
  // Yes chosen.
  EXPECT_TRUE(text_looks(buf, 9, " Yes", {Color::Black, Color::Cyan, true}));
  // While allow-live has the focus, its unchosen side is white rather than dim.
  EXPECT_TRUE(text_looks(buf, 9, " No  ", kPlain));  // white while allow-live has the focus
  // The error is strong.
  EXPECT_TRUE(text_looks(buf, 12, "  Gateway address is required", kStrong));
}

// Formats one field value by whether it has the focus.
TEST(Popups, RenderConfigEditorValue) {
  // Fresh editor.
  ConfigEditor e;
  // Field 3 has the focus.
  e.field = 3;
  // Rendering field 3.
  term::Span focused = screen::render_config_editor(e, 3, "abc");
  // The focused value gets the ▌ cursor and no padding.
  EXPECT_EQ(focused.content, "abc▌");
  // Inverted bold style.
  EXPECT_EQ(focused.style, term::Style().fg(Color::Black).bg(Color::White).bold());
  // Rendering field 4, without focus.
  term::Span other = screen::render_config_editor(e, 4, "é");
  // Unfocused values are padded to 42 characters, counted as characters: "é" plus 41 blanks.
  EXPECT_EQ(other.content, "é" + std::string(41, ' '));  // 42 characters
  // Plain white.
  EXPECT_EQ(other.style, term::Style().fg(Color::White));
  // A value longer than 42 is neither padded nor cut.
  EXPECT_EQ(screen::render_config_editor(e, 4, std::string(50, 'x')).content, std::string(50, 'x'));
}

// Order entry pop-up with every toggle set.
TEST(Popups, OrderEntryPopup) {
  // Connected, with AAPL's quote.
  App app = connected_app();
  // The order entry pop-up is open.
  app.mode = Mode::OrderEntry;
  // Sell, GTC and limit (not market) are chosen, and the quantity field has the focus.
  app.order_entry = OrderEntry{.symbol = "AAPL",
                               .quantity = "10",
                               .price = "12.15",
                               .is_sell = true,
                               .gtc = true,
                               .field = OrderEntry::kQuantity};
  // 86 wide and 8 high in a 90 × 24 buffer: x (90 − 86) / 2 = 2, y (24 − 8) / 2 = 8.
  Buffer buf = draw(app, 90, 24);
  // 86 wide and 8 high, centred: x 2, y 8.
  std::vector<std::string> box;
  // Inside at x 2, 86 wide.
  for (std::uint16_t y = 8; y < 16; ++y) box.push_back(cells_text(buf, y, 2, 86));
  // Whole pop-up.
  EXPECT_EQ(
      box,
      (std::vector<std::string>{
          "┌ Order Entry ───────────────────────────────────────────────────────────────────────┐",
          "│  AAPL  Bid 12.10  Ask 12.15  Last 12.12                                            │",
          "│                                                                                    │",
          "│  Symbol AAPL           Qty 10▌   Price 12.15                                       │",
          "│  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND            │",
          "│  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back                          │",
          "│                                                                                    │",
          "└────────────────────────────────────────────────────────────────────────────────────┘",
      }));
  // The symbol in the pop-up's quote row is cyan bold.
  EXPECT_TRUE(text_looks(buf, 9, "AAPL", {Color::Cyan, Color::Reset, true}));
  // Quote labels here use the label style, not the main quote line's dim look.
  EXPECT_TRUE(text_looks(buf, 9, "Bid ", kLabel));
  // Bid green bold.
  EXPECT_TRUE(text_looks(buf, 9, "12.10", {Color::Green, Color::Reset, true}));
  // Field label.
  EXPECT_TRUE(text_looks(buf, 11, "  Symbol ", kLabel));
  // The unfocused symbol is padded to 12 columns.
  EXPECT_TRUE(text_looks(buf, 11, "AAPL        ", kPlain));  // padded to 12
  // The focused quantity.
  EXPECT_TRUE(text_looks(buf, 11, "10▌", {Color::Black, Color::White, true}));
  // The price is padded to 10 columns.
  EXPECT_TRUE(text_looks(buf, 11, "12.15     ", kPlain));
  // The unchosen sides of toggles without focus are gray.
  EXPECT_TRUE(text_looks(buf, 12, " BUY ", {Color::Gray}));
  // Chosen SELL is black on red.
  EXPECT_TRUE(text_looks(buf, 12, " SELL ", {Color::Black, Color::Red, true}));
  // Chosen LIMIT is black on yellow.
  EXPECT_TRUE(text_looks(buf, 12, " LIMIT ", {Color::Black, Color::Yellow, true}));
  // Unchosen MARKET gray.
  EXPECT_TRUE(text_looks(buf, 12, " MARKET ", {Color::Gray}));
  // Unchosen DAY gray.
  EXPECT_TRUE(text_looks(buf, 12, " DAY ", {Color::Gray}));
  // Chosen GTC is black on blue.
  EXPECT_TRUE(text_looks(buf, 12, " GTC ", {Color::Black, Color::Blue, true}));
  // SEND is black on cyan.
  EXPECT_TRUE(text_looks(buf, 12, " SEND ", {Color::Black, Color::Cyan, true}));
  // Separators are in the label style.
  EXPECT_TRUE(text_looks(buf, 12, "|", kLabel));
  // Hint row.
  EXPECT_TRUE(text_looks(buf, 13, "  Tab:next field", kLabel));
}

// Order entry pop-up states.
TEST(Popups, OrderEntryPopupStates) {
  // Connected, with AAPL's quote.
  App app = connected_app();
  // The order entry pop-up is open.
  app.mode = Mode::OrderEntry;
  // Entry and expected rows.
  struct Case {
    // Case name.
    const char* name;
    // Entry state.
    OrderEntry entry;
    std::vector<std::string> rows;  // rows 0, 2, 3 and 4 of the inside, trailing blanks cut
  };
  // An empty symbol shows a prompt in the quote row. The quote row keeps the symbol's trailing
  // blanks ("AB    no quote yet"), but the focused field drops them ("AB▌"). A message takes the
  // hint row's place, with lines joined by " · " as in the footer. The default field is the
  // symbol.
  const std::vector<Case> cases = {
      {"empty, symbol focused",
       {},
       {"  type a symbol, then Tab to Qty", "  Symbol ▌   Qty            Price",
        "  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND",
        "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back"}},
      {"unknown symbol, a message, the side focused",
       {.symbol = "ZZZ  ", .message = "Enter valid quantity", .field = OrderEntry::kSide},
       {"  ZZZ    no quote yet", "  Symbol ZZZ            Qty            Price",
        "  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND",
        "  Enter valid quantity"}},
      {"a broker's answer of two lines",
       {.symbol = "ZZZ", .message = "Error: Order rejected:\nprice too far from the market"},
       {"  ZZZ  no quote yet", "  Symbol ZZZ▌   Qty            Price",
        "  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND",
        "  Error: Order rejected: · price too far from the market"}},
      {"focused symbol loses its trailing blanks",
       {.symbol = "AB  "},
       {"  AB    no quote yet", "  Symbol AB▌   Qty            Price",
        "  Side  BUY | SELL     Type  LIMIT | MARKET     TIF  DAY | GTC      SEND",
        "  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back"}},
  };
  // The App carries over; only the entry changes.
  for (const auto& c : cases) {
    // Failures name the case.
    SCOPED_TRACE(c.name);
    // Entry under test.
    app.order_entry = c.entry;
    // Drawn at 90 × 24.
    Buffer buf = draw(app, 90, 24);
    // Rows collected below.
    std::vector<std::string> rows;
    // Screen rows 9, 11, 12 and 13 from column 3 are the inside rows 0, 2, 3 and 4, after the
    // border and the inner margin.
    for (std::uint16_t y : {9, 11, 12, 13}) rows.push_back(cells_text(buf, y, 3, 84));
    // Rows as expected.
    EXPECT_EQ(rows, c.rows);
  }
  // The side toggle focused: the unchosen SELL is white; a message is strong.
  app.order_entry = OrderEntry{.message = "Sent: ok", .field = OrderEntry::kSide};
  // Drawn at 90 × 24.
  Buffer buf = draw(app, 90, 24);
  // With the side focused, the unchosen SELL is white instead of gray.
  EXPECT_TRUE(text_looks(buf, 12, " SELL ", kPlain));
  // Chosen BUY is black on green.
  EXPECT_TRUE(text_looks(buf, 12, " BUY ", {Color::Black, Color::Green, true}));
  // MARKET stays gray.
  EXPECT_TRUE(text_looks(buf, 12, " MARKET ", {Color::Gray}));
  // The message is strong.
  EXPECT_TRUE(text_looks(buf, 13, "  Sent: ok", kStrong));
}

// Every mode at degenerate sizes, zero included.
TEST(Popups, TinyTerminalsDrawWithoutFailing) {
  // Each mode.
  for (Mode mode : {Mode::Normal, Mode::OrderEntry, Mode::SwitchAccount, Mode::Config}) {
    // Each size.
    for (auto [w, h] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {0, 0}, {1, 1}, {3, 2}, {4, 5}, {10, 3}, {20, 12}}) {
      // A full App for each draw.
      App app = connected_app();
      // Mode under test.
      app.mode = mode;
      // The draw must complete at each size.
      Buffer buf = draw(app, w, h);
      // Drawing leaves the buffer's area as built; the only other requirement is that render
      // returns.
      EXPECT_EQ(buf.area(), (Rect{0, 0, w, h}));
    }
  }
}

}  // namespace
}  // namespace quillterm
