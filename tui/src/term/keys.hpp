#pragma once
// Key events and the decoder that turns terminal input bytes into them.
//
//   using term::Key, term::KeyCode, term::KeyEvent, term::Modifiers;
//   if (ev.code.is_char(U'q')) ...                        // any modifiers
//   if (ev.code == Key::Tab && has(ev.mods, Modifiers::Shift)) ...
//   KeyEvent ctrl_c{KeyCode::Char(U'c'), Modifiers::Ctrl};
//
//   term::KeyDecoder dec;                 // pure: bytes in, key presses out
//   std::vector<KeyEvent> keys;
//   dec.feed("\x1b[1;5A", keys);          // {Up, Ctrl}
//   dec.feed("\x1b", keys);               // nothing yet: could start a sequence
//   if (dec.flush_after()) ...            // wait that long for more bytes, then
//   dec.flush(keys);                      // {Esc}
//
// What the decoder understands (xterm and its relatives, the Linux console):
// UTF-8 characters (upper-case ASCII letters carry Shift); "\r" Enter; "\t" Tab;
// 0x7f and 0x08 Backspace; the other bytes 0x01-0x1a are Ctrl with the
// lower-case letter (so Ctrl+C is a key, not a signal, in raw mode); ESC then
// a character is Alt with it; ESC alone is Esc once no further byte follows in
// time; CSI and SS3 cursor, Home/End, F1-F20, Insert/Delete/PageUp/PageDown keys
// with the xterm modifier parameter (2 Shift, 3 Alt, 5 Ctrl, ...); "\x1b[Z" is
// BackTab (with Shift). Mouse reports (X10 and SGR), focus reports, window
// reports and bracketed pastes (with their whole content) are consumed and
// dropped. An unknown, malformed or cut-off sequence is dropped without
// swallowing the input after it. Only key presses are produced.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillterm::term {

enum class Key : std::uint8_t {
  Char,
  Enter,
  Esc,
  Tab,
  BackTab,
  Backspace,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  F,
};

enum class Modifiers : std::uint8_t {
  None = 0,
  Shift = 1 << 0,
  Ctrl = 1 << 1,
  Alt = 1 << 2,
};

constexpr Modifiers operator|(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifiers operator&(Modifiers a, Modifiers b) {
  return static_cast<Modifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifiers& operator|=(Modifiers& a, Modifiers b) {
  return a = a | b;
}
// True when every modifier of `m` is in `set`.
constexpr bool has(Modifiers set, Modifiers m) {
  return (set & m) == m;
}

struct KeyCode {
  Key key = Key::Char;
  char32_t ch = 0;          // the character of Key::Char
  std::uint8_t number = 0;  // n of Key::F (F1 = 1)

  constexpr KeyCode() = default;
  constexpr KeyCode(Key k) : key(k) {}
  static constexpr KeyCode Char(char32_t c) {
    KeyCode k(Key::Char);
    k.ch = c;
    return k;
  }
  static constexpr KeyCode F(std::uint8_t n) {
    KeyCode k(Key::F);
    k.number = n;
    return k;
  }

  constexpr bool is_char(char32_t c) const { return key == Key::Char && ch == c; }
  constexpr bool operator==(const KeyCode&) const = default;
};

struct KeyEvent {
  KeyCode code;
  Modifiers mods = Modifiers::None;
  constexpr bool operator==(const KeyEvent&) const = default;
};

// "Ctrl+Alt+'c'", "Shift+Up", "F5", "' '": for logs and test output.
std::string to_string(const KeyEvent& ev);

class KeyDecoder {
 public:
  // Decodes `bytes`, appending every completed key press to `out`. A sequence
  // may be split anywhere between calls.
  void feed(std::string_view bytes, std::vector<KeyEvent>& out);

  // When a partial sequence is held, how long to wait for its next byte before
  // calling flush(); nothing when no byte is held.
  std::optional<std::chrono::milliseconds> flush_after() const;

  // No further byte came in time: a lone ESC is Esc, ESC "[" and ESC "O" are
  // Alt with that character, a paste without its end marker ends, and any
  // other partial sequence is dropped.
  void flush(std::vector<KeyEvent>& out);

  // How long a lone ESC waits for a following byte: long enough for the rest
  // of a sequence sent in one go, short enough not to be felt.
  static constexpr std::chrono::milliseconds kEscWait{50};
  // A paste is sent in a burst; a longer silence means its end marker is lost.
  static constexpr std::chrono::milliseconds kPasteWait{1000};

 private:
  enum class State : std::uint8_t {
    Ground,
    Utf8,      // inside a multi-byte character
    Esc,       // after ESC
    Csi,       // after ESC [
    LinuxFn,   // after ESC [ [ (Linux console F1-F5)
    Ss3,       // after ESC O
    MouseX10,  // after ESC [ M: three raw bytes follow
    Paste,     // inside a bracketed paste, until ESC [ 201 ~
  };

  void ground(unsigned char b, std::vector<KeyEvent>& out);
  void esc(unsigned char b, std::vector<KeyEvent>& out);
  void csi(unsigned char b, std::vector<KeyEvent>& out);
  void ss3(unsigned char b, std::vector<KeyEvent>& out);
  void utf8(unsigned char b, std::vector<KeyEvent>& out);
  void paste(unsigned char b);
  void start_utf8(unsigned char lead, bool alt);
  void dispatch_csi(unsigned char final_byte, std::vector<KeyEvent>& out);
  void reset_sequence();

  State state_ = State::Ground;
  bool alt_ = false;  // the character being decoded came after ESC
  // UTF-8
  char32_t cp_ = 0;
  int need_ = 0;
  char32_t min_ = 0;
  // CSI / SS3
  std::string params_;
  char private_ = 0;  // '<', '?', '>' or '=' directly after the CSI
  bool intermediate_ = false;
  bool overlong_ = false;
  int raw_left_ = 0;  // X10 mouse bytes still to skip
  std::size_t paste_match_ = 0;
};

}  // namespace quillterm::term
