#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "term/keys.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

using M = Modifiers;
using Keys = std::vector<KeyEvent>;

KeyEvent ch(char32_t c, Modifiers m = M::None) {
  return {KeyCode::Char(c), m};
}
KeyEvent key(Key k, Modifiers m = M::None) {
  return {k, m};
}
KeyEvent fn(std::uint8_t n, Modifiers m = M::None) {
  return {KeyCode::F(n), m};
}

// Feeds the chunks one after another, then lets the ESC wait run out.
Keys decode(const std::vector<std::string_view>& chunks) {
  KeyDecoder dec;
  Keys out;
  for (auto c : chunks) dec.feed(c, out);
  dec.flush(out);
  return out;
}

std::string printable(std::string_view bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      s += static_cast<char>(c);
    } else {
      s += fmt::format("\\x{:02x}", c);
    }
  }
  return s;
}

std::string describe(const Keys& keys) {
  std::string s = "{";
  for (const auto& k : keys) s += " " + to_string(k);
  return s + " }";
}

struct DecodeCase {
  std::string_view bytes;
  Keys expected;
};

// Each case is decoded whole, split in two at every position, and byte by
// byte; all must give the same keys.
void grind(const DecodeCase& c) {
  const std::string label = "input \"" + printable(c.bytes) + "\"";
  EXPECT_EQ(describe(decode({c.bytes})), describe(c.expected)) << label << " whole";
  for (std::size_t i = 1; i < c.bytes.size(); ++i) {
    EXPECT_EQ(describe(decode({c.bytes.substr(0, i), c.bytes.substr(i)})), describe(c.expected))
        << label << " split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(c.bytes.substr(i, 1));
  EXPECT_EQ(describe(decode(bytes)), describe(c.expected)) << label << " byte by byte";
}

TEST(KeyDecoder, DecodesCharactersAndControlBytes) {
  const DecodeCase cases[] = {
      {"a", {ch('a')}},
      {"A", {ch('A', M::Shift)}},  // upper-case letters carry Shift
      {"!", {ch('!')}},
      {" ", {ch(' ')}},
      {"\r", {key(Key::Enter)}},
      {"\t", {key(Key::Tab)}},
      {"\x7f", {key(Key::Backspace)}},
      {"\x08", {key(Key::Backspace)}},
      {"\x03", {ch('c', M::Ctrl)}},  // Ctrl+C is a key in raw mode
      {"\x01\x1a", {ch('a', M::Ctrl), ch('z', M::Ctrl)}},
      {"\n", {ch('j', M::Ctrl)}},
      {std::string_view("\0", 1), {ch(' ', M::Ctrl)}},
      {"\x1c", {ch('4', M::Ctrl)}},
      {"\xc3\xa9", {ch(U'é')}},
      {"\xe6\xa0\xaa", {ch(U'株')}},
      {"\xf0\x9f\x98\x80", {ch(U'😀')}},
      {"q1 ", {ch('q'), ch('1'), ch(' ')}},
  };
  for (const auto& c : cases) grind(c);
}

TEST(KeyDecoder, DecodesEscapeAltAndNamedKeys) {
  const DecodeCase cases[] = {
      {"\x1b", {key(Key::Esc)}},  // once no byte follows in time
      {"\x1b\x1b", {key(Key::Esc), key(Key::Esc)}},
      {"\x1bx", {ch('x', M::Alt)}},
      {"\x1bX", {ch('X', M::Alt | M::Shift)}},
      {"\x1b\x03", {ch('c', M::Alt | M::Ctrl)}},
      {"\x1b\r", {key(Key::Enter, M::Alt)}},
      {"\x1b\xc3\xa9", {ch(U'é', M::Alt)}},
      {"\x1b[", {ch('[', M::Alt)}},
      {"\x1bO", {ch('O', M::Alt | M::Shift)}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", {key(Key::Up), key(Key::Down), key(Key::Right), key(Key::Left)}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF", {key(Key::Home), key(Key::End), key(Key::Home), key(Key::End)}},
      {"\x1b[1;2A", {key(Key::Up, M::Shift)}},
      {"\x1b[1;3B", {key(Key::Down, M::Alt)}},
      {"\x1b[1;5C", {key(Key::Right, M::Ctrl)}},
      {"\x1b[1;6D", {key(Key::Left, M::Ctrl | M::Shift)}},
      {"\x1b[1;7H", {key(Key::Home, M::Ctrl | M::Alt)}},
      {"\x1b[1;8F", {key(Key::End, M::Ctrl | M::Alt | M::Shift)}},
      {"\x1b[Z", {key(Key::BackTab, M::Shift)}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {key(Key::Insert), key(Key::Delete), key(Key::PageUp), key(Key::PageDown)}},
      {"\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {key(Key::Home), key(Key::End), key(Key::Home), key(Key::End)}},
      {"\x1b[3;5~", {key(Key::Delete, M::Ctrl)}},
      {"\x1bOP\x1bOQ\x1bOR\x1bOS", {fn(1), fn(2), fn(3), fn(4)}},
      {"\x1b[11~\x1b[15~\x1b[17~\x1b[24~\x1b[34~", {fn(1), fn(5), fn(6), fn(12), fn(20)}},
      {"\x1b[15;5~", {fn(5, M::Ctrl)}},
      {"\x1b[1;2P", {fn(1, M::Shift)}},
      {"\x1b[[A\x1b[[E", {fn(1), fn(5)}},  // the Linux console
      {"\x1bOM", {key(Key::Enter)}},       // keypad Enter
  };
  for (const auto& c : cases) grind(c);
}

TEST(KeyDecoder, DropsReportsThatAreNoKeys) {
  const DecodeCase cases[] = {
      {"\x1b[<0;10;5Ma\x1b[<0;10;5m", {ch('a')}},  // SGR mouse press and release
      {"\x1b[M !!a", {ch('a')}},                   // X10 mouse: three raw bytes
      {"\x1b[M\x1b[Ab", {ch('b')}},                // ... whatever they are
      {"\x1b[Ia\x1b[O", {ch('a')}},                // focus in and out
      {"\x1b[200~pasted\r text\x1b[201~z", {ch('z')}},
      {"\x1b[200~\x1b[A\x1b[20x\x1b\x1b[201~z", {ch('z')}},  // sequences inside a paste
      {"\x1b[8;24;80t", {}},                                 // window size report
      {"\x1b[12;40R", {}},                                   // cursor position report
      {"\x1b[?1;2c", {}},                                    // device attributes reply
      {"\x1b[32;1;2M", {}},                                  // urxvt mouse
      {"\x1b[99~\x1b[E", {}},                                // no key of ours
  };
  for (const auto& c : cases) grind(c);
}

TEST(KeyDecoder, DropsGarbageWithoutLosingTheInputAfterIt) {
  const DecodeCase cases[] = {
      {"\xff\xfe", {}},
      {"\x80"
       "a",
       {ch('a')}},
      {"\xc3(", {ch('(')}},  // a character cut short: the next byte still counts
      {"\xe6\xa0", {}},      // ... or cut off by the end of input
      {"\xc0\xaf", {}},      // overlong
      {"\xe0\x80\xaf"
       "b",
       {ch('b')}},
      {"\xed\xa0\x80", {}},                // surrogate
      {"\xf4\x90\x80\x80", {}},            // above U+10FFFF
      {"\x1b[1;5", {}},                    // a sequence cut off
      {"\x1b[1\x1b[B", {key(Key::Down)}},  // a sequence cut short by another
      {"\x1b[1\r", {key(Key::Enter)}},
      {"\x1bO5\x03", {ch('c', M::Ctrl)}},
      {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17A"
       "b",
       {ch('b')}},  // too long
      {"\x1b[1 q"
       "c",
       {ch('c')}},  // with an intermediate byte
      {"\x1b\xff"
       "d",
       {key(Key::Esc), ch('d')}},
      {"\x1b[200~never ends", {}},
  };
  for (const auto& c : cases) grind(c);
}

TEST(KeyDecoder, AsksToWaitOnlyWhileAPartialSequenceIsHeld) {
  KeyDecoder dec;
  Keys out;
  EXPECT_EQ(dec.flush_after(), std::nullopt);
  dec.feed("a\x1b", out);
  EXPECT_EQ(out, Keys{ch('a')});
  EXPECT_EQ(dec.flush_after(), KeyDecoder::kEscWait);
  dec.feed("[1;5", out);
  EXPECT_EQ(dec.flush_after(), KeyDecoder::kEscWait);
  dec.feed("A", out);
  EXPECT_EQ(dec.flush_after(), std::nullopt);
  dec.feed("\x1b[200~abc", out);
  EXPECT_EQ(dec.flush_after(), KeyDecoder::kPasteWait);
  dec.flush(out);
  EXPECT_EQ(dec.flush_after(), std::nullopt);
  dec.feed("x", out);
  EXPECT_EQ(out, (Keys{ch('a'), key(Key::Up, M::Ctrl), ch('x')}));
}

// Random bytes in random chunks never crash the decoder, and once the wait
// has run out a plain key decodes as usual.
TEST(KeyDecoder, RecoversFromRandomBytes) {
  std::mt19937 rng(20240305);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> len(0, 40);
  // Bytes that start sequences, so that every state is reached often.
  const char kHot[] = {'\x1b', '[', 'O', '2', '0', '~', ';', 'M', '<', '\xc3', '\xe6'};
  std::uniform_int_distribution<std::size_t> hot(0, sizeof kHot - 1);
  for (int round = 0; round < 5000; ++round) {
    KeyDecoder dec;
    Keys out;
    for (int chunk = 0; chunk < 4; ++chunk) {
      std::string bytes;
      for (int i = len(rng); i > 0; --i) {
        bytes += (byte(rng) < 128) ? kHot[hot(rng)] : static_cast<char>(byte(rng));
      }
      dec.feed(bytes, out);
    }
    dec.flush(out);
    out.clear();
    dec.feed("q", out);
    ASSERT_EQ(out, Keys{ch('q')}) << "round " << round;
  }
}

}  // namespace
}  // namespace quillterm::term
