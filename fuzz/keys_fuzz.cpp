// libFuzzer target: terminal input bytes through the key decoder.
//
// Input layout: the first byte seeds the cut points, the rest is what the
// terminal sent in one burst (no pause long enough for a flush inside it).
// The burst is decoded three ways, whole, one byte at a time, and in reads of
// lengths drawn from the seed, each followed by the flush that the pause after
// it brings; all three must give the same key presses. Besides, every key
// press is one the decoder can produce (a Unicode scalar value for a
// character, F1 to F20, known modifiers), and a flush leaves nothing held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "term/keys.hpp"

using namespace quillterm::term;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The decoder's output for `bytes` cut into pieces by `next_len`, then flushed.
template <class NextLen>
void decode(std::string_view bytes, NextLen next_len, std::vector<KeyEvent>& out) {
  KeyDecoder dec;
  while (!bytes.empty()) {
    std::size_t n = std::min(next_len(), bytes.size());
    dec.feed(bytes.substr(0, n), out);
    bytes.remove_prefix(n);
  }
  dec.flush(out);
  check(!dec.flush_after(), "a flushed decoder holds nothing");
}

void check_key(const KeyEvent& ev) {
  const auto mods = static_cast<unsigned>(ev.mods);
  check(mods < 8, "known modifiers only");
  switch (ev.code.key) {
    case Key::Char:
      check(ev.code.ch <= 0x10FFFF && (ev.code.ch < 0xD800 || ev.code.ch > 0xDFFF),
            "a character is a Unicode scalar value");
      break;
    case Key::F:
      check(ev.code.number >= 1 && ev.code.number <= 20, "function keys F1 to F20");
      break;
    default:
      check(ev.code.ch == 0 && ev.code.number == 0, "only characters and F keys carry a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] | 1u;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  static std::vector<KeyEvent> whole, single, cut;
  whole.clear();
  single.clear();
  cut.clear();

  decode(
      bytes, [&] { return bytes.size(); }, whole);
  decode(
      bytes, [] { return std::size_t{1}; }, single);
  decode(
      bytes,
      [&] {
        // xorshift: short reads mostly, now and then a long one.
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return std::size_t{1} + (seed % 8 == 0 ? seed % 64 : seed % 4);
      },
      cut);

  check(single == whole, "one byte per read gives the keys of the whole burst");
  check(cut == whole, "any cut of the reads gives the keys of the whole burst");
  for (const auto& ev : whole) {
    check_key(ev);
    (void)to_string(ev);
  }
  return 0;
}
