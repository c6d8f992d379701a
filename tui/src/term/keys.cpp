/*
 * Turns raw terminal input bytes into key presses with a state machine fed one byte at a time.
 * feed hands each byte to the handler for the current state, and that handler emits a KeyEvent,
 * moves to another state or drops the byte. Csi and Ss3 gather the parameters, private marker,
 * intermediates and overflow flag, which are read once the final byte arrives. When input stops
 * part-way through a sequence, the caller asks flush_after how long to wait and then calls flush,
 * which resolves or drops what is held.
 */
#include "term/keys.hpp"

#include <fmt/format.h>

#include <array>

namespace quillterm::term {

namespace {

// Of all its bytes, only the first is ESC, and paste() relies on this when a partial match fails.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Caps the parameter bytes kept for one CSI or SS3 sequence so params_ cannot grow without end; a
// longer sequence is marked overlong and dropped at its final byte.
constexpr std::size_t kMaxParamBytes = 32;

// Maps one byte below 0x80 to a key; control bytes 0x01-0x1a not caught by the switch become Ctrl
// with a letter, so 0x03 gives Ctrl+'c' and 0x0a gives Ctrl+'j'.
KeyEvent ascii_key(unsigned char b) {
  switch (b) {
    case '\r':
      return {Key::Enter};
    case '\t':
      return {Key::Tab};
    case 0x7f:
    case 0x08:
      return {Key::Backspace};
    case 0x00:
      return {KeyCode::Char(U' '), Modifiers::Ctrl};
    default:
      break;
  }
  // 0x1b never reaches this function because ground and esc both handle it first.
  if (b <= 0x1a) return {KeyCode::Char(U'a' + (b - 1u)), Modifiers::Ctrl};
  // 0x1d gives Ctrl+'5'.
  if (b >= 0x1c && b <= 0x1f) return {KeyCode::Char(U'4' + (b - 0x1cu)), Modifiers::Ctrl};
  // Upper-case letters carry Shift; every other byte is a plain character.
  if (b >= 'A' && b <= 'Z') return {KeyCode::Char(b), Modifiers::Shift};
  return {KeyCode::Char(b)};
}

// The xterm modifier parameter: 1 + a bit set of Shift 1, Alt 2, Ctrl 4 (Meta 8
// and above have no modifier of ours).
Modifiers xterm_modifiers(unsigned param) {
  // Parameter 0 (an empty field) and 1 mean no modifier; 6 leaves bits 5, which is Shift and Ctrl.
  if (param < 2) return Modifiers::None;
  unsigned bits = param - 1;
  Modifiers m = Modifiers::None;
  if (bits & 1) m |= Modifiers::Shift;
  if (bits & 2) m |= Modifiers::Alt;
  if (bits & 4) m |= Modifiers::Ctrl;
  return m;
}

// Numeric parameters separated by ';'; an empty one is 0; sub-parameters
// after ':' are ignored.
std::vector<unsigned> parse_params(std::string_view s) {
  // '1:2;3' gives {1, 3} because digits after ':' are skipped up to the next ';', and ';5' gives
  // {0, 5}.
  std::vector<unsigned> out;
  // An empty string gives no parameters, while ';' alone gives {0, 0}.
  if (s.empty()) return out;
  unsigned v = 0;
  bool sub = false;
  for (char c : s) {
    if (c == ';') {
      out.push_back(v);
      v = 0;
      sub = false;
    } else if (c == ':') {
      sub = true;
    } else if (!sub && c >= '0' && c <= '9') {
      // Clamping stops v from wrapping on long digit runs; non-digit bytes such as a later '?' add
      // nothing.
      v = std::min(v * 10 + static_cast<unsigned>(c - '0'), 65535u);
    }
  }
  // The last field has no ';' after it, so it is pushed here.
  out.push_back(v);
  return out;
}

// Maps the first parameter of a sequence ending in '~' to a key, so '\x1b[3~' is Delete and
// '\x1b[15~' is F5.
std::optional<KeyCode> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return Key::Home;
    case 2:
      return Key::Insert;
    case 3:
      return Key::Delete;
    case 4:
    case 8:
      return Key::End;
    case 5:
      return Key::PageUp;
    case 6:
      return Key::PageDown;
    default:
      break;
  }
  // F1-F20 as xterm and the VT220 number them, with gaps.
  static constexpr std::array<std::pair<unsigned, std::uint8_t>, 20> kFunction{{
      {11, 1},  {12, 2},  {13, 3},  {14, 4},  {15, 5},  {17, 6},  {18, 7},
      {19, 8},  {20, 9},  {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14},
      {28, 15}, {29, 16}, {31, 17}, {32, 18}, {33, 19}, {34, 20},
  }};
  // A number that falls in a gap, such as 16, gives no key.
  for (auto [code, f] : kFunction) {
    if (code == n) return KeyCode::F(f);
  }
  return std::nullopt;
}

// Final bytes shared by CSI and SS3: cursor keys, Home/End, F1-F4.
std::optional<KeyCode> letter_key(unsigned char final_byte) {
  switch (final_byte) {
    case 'A':
      return Key::Up;
    case 'B':
      return Key::Down;
    case 'C':
      return Key::Right;
    case 'D':
      return Key::Left;
    case 'H':
      return Key::Home;
    case 'F':
      return Key::End;
    case 'P':
      return KeyCode::F(1);
    case 'Q':
      return KeyCode::F(2);
    case 'R':
      return KeyCode::F(3);
    case 'S':
      return KeyCode::F(4);
    default:
      return std::nullopt;
  }
}

// Encodes a code point for to_string; 0xe9 becomes 0xc3 0xa9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

}  // namespace

// Modifiers come first in the fixed order Ctrl, Alt, Shift, followed by the key, so {Char 'C',
// Shift} gives "Shift+'C'".
std::string to_string(const KeyEvent& ev) {
  std::string s;
  if (has(ev.mods, Modifiers::Ctrl)) s += "Ctrl+";
  if (has(ev.mods, Modifiers::Alt)) s += "Alt+";
  if (has(ev.mods, Modifiers::Shift)) s += "Shift+";
  switch (ev.code.key) {
    case Key::Char:
      s += '\'';
      // Control characters and DEL are printed as hex escapes so no raw control byte reaches the
      // log.
      if (ev.code.ch < 0x20 || ev.code.ch == 0x7f) {
        s += fmt::format("\\x{:02x}", static_cast<unsigned>(ev.code.ch));
      } else {
        append_utf8(s, ev.code.ch);
      }
      s += '\'';
      break;
    case Key::Enter:
      s += "Enter";
      break;
    case Key::Esc:
      s += "Esc";
      break;
    case Key::Tab:
      s += "Tab";
      break;
    case Key::BackTab:
      s += "BackTab";
      break;
    case Key::Backspace:
      s += "Backspace";
      break;
    case Key::Up:
      s += "Up";
      break;
    case Key::Down:
      s += "Down";
      break;
    case Key::Left:
      s += "Left";
      break;
    case Key::Right:
      s += "Right";
      break;
    case Key::Home:
      s += "Home";
      break;
    case Key::End:
      s += "End";
      break;
    case Key::PageUp:
      s += "PageUp";
      break;
    case Key::PageDown:
      s += "PageDown";
      break;
    case Key::Delete:
      s += "Delete";
      break;
    case Key::Insert:
      s += "Insert";
      break;
    case Key::F:
      s += fmt::format("F{}", ev.code.number);
      break;
  }
  return s;
}

// Each byte goes to the handler of the state left by the byte before it, so a sequence split
// between calls resumes where it stopped.
void KeyDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Ground:
        ground(b, out);
        break;
      case State::Utf8:
        utf8(b, out);
        break;
      case State::Esc:
        esc(b, out);
        break;
      case State::Csi:
        csi(b, out);
        break;
      case State::LinuxFn:
        // After ESC [ [, a byte from A to E is F1-F5; any other printable byte ends the sequence
        // and is dropped, while a control or high byte is read afresh.
        state_ = State::Ground;
        if (b >= 'A' && b <= 'E') {
          out.push_back({KeyCode::F(static_cast<std::uint8_t>(b - 'A' + 1))});
        } else if (b < 0x20 || b >= 0x7f) {
          ground(b, out);  // the sequence was cut short; this byte starts afresh
        }
        break;
      case State::Ss3:
        ss3(b, out);
        break;
      case State::MouseX10:
        // The three X10 mouse bytes are raw binary, so they are counted and not parsed.
        if (--raw_left_ == 0) state_ = State::Ground;
        break;
      case State::Paste:
        paste(b);
        break;
    }
  }
}

// Paste gets kPasteWait; every other partial state, including Utf8 and MouseX10, gets kEscWait.
std::optional<std::chrono::milliseconds> KeyDecoder::flush_after() const {
  switch (state_) {
    case State::Ground:
      return std::nullopt;
    case State::Paste:
      return kPasteWait;
    default:
      return kEscWait;
  }
}

void KeyDecoder::flush(std::vector<KeyEvent>& out) {
  // bare means nothing followed ESC [ or ESC O, and only that case counts as a key; ESC [ 5 cut
  // off before its final byte is dropped.
  const bool bare = params_.empty() && private_ == 0 && !intermediate_ && !overlong_;
  switch (state_) {
    case State::Esc:
      out.push_back({Key::Esc});
      break;
    // ESC [ and ESC O alone are what Alt+[ and Alt+Shift+O send.
    case State::Csi:
      if (bare) out.push_back({KeyCode::Char(U'['), Modifiers::Alt});
      break;
    case State::Ss3:
      if (bare) out.push_back({KeyCode::Char(U'O'), Modifiers::Alt | Modifiers::Shift});
      break;
    default:
      break;  // a cut-off sequence or character: dropped
  }
  // Every state returns to Ground, so flush_after gives nothing afterwards and the caller's wait
  // loop ends.
  state_ = State::Ground;
}

// csi() and flush() read an empty state as "nothing yet after the introducer", so leftovers from
// the previous sequence must go.
void KeyDecoder::reset_sequence() {
  params_.clear();
  private_ = 0;
  intermediate_ = false;
  overlong_ = false;
}

void KeyDecoder::ground(unsigned char b, std::vector<KeyEvent>& out) {
  if (b == 0x1b) {
    state_ = State::Esc;
  } else if (b < 0x80) {
    out.push_back(ascii_key(b));
  } else if (b >= 0xc2 && b <= 0xf4) {
    start_utf8(b, false);
  }
  // Other bytes cannot start a character and are dropped.
}

// cp_ keeps the lead byte's payload bits, need_ the continuation bytes still due, and min_ the
// smallest code point this length may encode; 0xc3 gives need_ 1, cp_ 0x03, min_ 0x80.
void KeyDecoder::start_utf8(unsigned char lead, bool alt) {
  alt_ = alt;
  if (lead <= 0xdf) {
    need_ = 1, cp_ = lead & 0x1f, min_ = 0x80;
  } else if (lead <= 0xef) {
    need_ = 2, cp_ = lead & 0x0f, min_ = 0x800;
  } else {
    need_ = 3, cp_ = lead & 0x07, min_ = 0x10000;
  }
  state_ = State::Utf8;
}

void KeyDecoder::utf8(unsigned char b, std::vector<KeyEvent>& out) {
  if ((b & 0xc0) != 0x80) {
    // The character was cut short: drop it and read this byte afresh.
    state_ = State::Ground;
    ground(b, out);
    return;
  }
  // Each continuation byte adds six bits, so 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9.
  cp_ = (cp_ << 6) | (b & 0x3f);
  if (--need_ > 0) return;
  state_ = State::Ground;
  // Overlong encodings, values past 0x10ffff and surrogates are dropped; for example, 0xe0 0x80
  // 0x80 decodes to 0, which is below min_ 0x800.
  if (cp_ < min_ || cp_ > 0x10ffff || (cp_ >= 0xd800 && cp_ <= 0xdfff)) return;
  out.push_back({KeyCode::Char(cp_), alt_ ? Modifiers::Alt : Modifiers::None});
}

void KeyDecoder::esc(unsigned char b, std::vector<KeyEvent>& out) {
  if (b == '[') {
    state_ = State::Csi;
    reset_sequence();
  } else if (b == 'O') {
    state_ = State::Ss3;
    reset_sequence();
  } else if (b == 0x1b) {
    out.push_back({Key::Esc});  // and this ESC starts anew
  } else if (b < 0x80) {
    // ESC 0x03 gives Ctrl+Alt+'c', and ESC 'A' gives Shift+Alt+'A'.
    KeyEvent ev = ascii_key(b);
    ev.mods |= Modifiers::Alt;
    out.push_back(ev);
    state_ = State::Ground;
  } else if (b >= 0xc2 && b <= 0xf4) {
    start_utf8(b, true);
  } else {
    // A byte that cannot follow ESC ends it as Esc, and the byte itself is dropped.
    out.push_back({Key::Esc});
    state_ = State::Ground;
  }
}

void KeyDecoder::csi(unsigned char b, std::vector<KeyEvent>& out) {
  // first means nothing has been gathered since ESC [, and only there do '[' and the private
  // markers count.
  const bool first = params_.empty() && private_ == 0 && !intermediate_ && !overlong_;
  if (first && b == '[') {
    state_ = State::LinuxFn;
  } else if (first && (b == '<' || b == '?' || b == '>' || b == '=')) {
    private_ = static_cast<char>(b);
  } else if (b >= 0x30 && b <= 0x3f) {
    // Bytes past kMaxParamBytes are not kept, and overlong_ makes dispatch drop the whole
    // sequence.
    if (params_.size() < kMaxParamBytes) {
      params_ += static_cast<char>(b);
    } else {
      overlong_ = true;
    }
  } else if (b >= 0x20 && b <= 0x2f) {
    intermediate_ = true;
  } else if (b >= 0x40 && b <= 0x7e) {
    // Ground is set before dispatch so that dispatch_csi can switch on to Paste or MouseX10.
    state_ = State::Ground;
    dispatch_csi(b, out);
  } else {
    // Not part of any sequence: the sequence is dropped and this byte read afresh.
    state_ = State::Ground;
    ground(b, out);
  }
}

void KeyDecoder::dispatch_csi(unsigned char final_byte, std::vector<KeyEvent>& out) {
  // Replies to queries and SGR mouse reports carry a private marker; sequences
  // with intermediates are no key of ours.
  if (private_ != 0 || intermediate_ || overlong_) return;
  const std::vector<unsigned> p = parse_params(params_);
  // The modifier is the second parameter, so '\x1b[1;5A' gives p {1, 5} and Ctrl.
  const Modifiers mods = p.size() >= 2 ? xterm_modifiers(p[1]) : Modifiers::None;

  if (final_byte == '~') {
    if (p.empty()) return;
    // ESC [ 200 ~ opens a bracketed paste, whose content is skipped until kPasteEnd.
    if (p[0] == 200) {
      state_ = State::Paste;
      paste_match_ = 0;
      return;
    }
    if (auto k = tilde_key(p[0])) out.push_back({*k, mods});
    return;
  }
  if (final_byte == 'Z') {
    // Shift is merged with any xterm modifier, so '\x1b[1;5Z' gives Ctrl and Shift.
    out.push_back({Key::BackTab, Modifiers::Shift | mods});
    return;
  }
  if (final_byte == 'M' && p.empty()) {
    state_ = State::MouseX10;  // button and position follow as three raw bytes
    raw_left_ = 3;
    return;
  }
  if (auto k = letter_key(final_byte)) {
    // "CSI row;col R" is a cursor position report, not F3; a key has at most
    // the parameter 1 before its modifier.
    if (!p.empty() && p[0] > 1) return;
    out.push_back({*k, mods});
  }
  // Everything else (focus "I"/"O", window reports "t", mouse "M"/"m" with
  // parameters, ...) is dropped.
}

void KeyDecoder::ss3(unsigned char b, std::vector<KeyEvent>& out) {
  // SS3 takes only digits and ';' as parameters.
  if ((b >= '0' && b <= '9') || b == ';') {
    if (params_.size() < kMaxParamBytes) {
      params_ += static_cast<char>(b);
    } else {
      overlong_ = true;
    }
    return;
  }
  state_ = State::Ground;
  // A byte outside the final-byte range aborts the sequence and is read afresh, as in csi().
  if (b < 0x40 || b > 0x7e) {
    ground(b, out);
    return;
  }
  if (overlong_) return;
  const std::vector<unsigned> p = parse_params(params_);
  // The modifier is the last parameter, so ESC O 5 A and ESC O 1;5 A both give Ctrl+Up; unlike
  // CSI, the first parameter is not checked.
  const Modifiers mods = p.empty() ? Modifiers::None : xterm_modifiers(p.back());
  if (b == 'M') {
    out.push_back({Key::Enter, mods});  // keypad Enter
  } else if (auto k = letter_key(b)) {
    out.push_back({*k, mods});
  }
}

void KeyDecoder::paste(unsigned char b) {
  // paste_match_ counts how much of kPasteEnd has been seen; content bytes are discarded.
  if (static_cast<char>(b) == kPasteEnd[paste_match_]) {
    if (++paste_match_ == kPasteEnd.size()) state_ = State::Ground;
  } else {
    // After a mismatch the count restarts at 1 when the byte is ESC, so in '\x1b[20\x1b[201~' the
    // second ESC begins the match that ends the paste.
    paste_match_ = static_cast<char>(b) == kPasteEnd[0] ? 1 : 0;
  }
}

}  // namespace quillterm::term
