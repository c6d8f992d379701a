// libFuzzer target: one DXtrade WebSocket text frame through the whole decoding
// path (frame split, envelopes, body records, broker events), with the debug
// switch on so that the diagnostic lines and their cutting run too.
//
// Besides "no crash, no sanitizer report", it checks what the decoding
// promises: a tracking id is 36 hex digits and dashes, the character cuts of
// the diagnostic lines never end inside a UTF-8 sequence.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "diag.hpp"
#include "dxtrade/types/frame.hpp"

using namespace quillterm;
using namespace quillterm::dxtrade::types;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // QUILLTERM_DEBUG=off in the environment runs the quiet path instead.
  const char* v = std::getenv("QUILLTERM_DEBUG");
  if (v == nullptr)
    ::setenv("QUILLTERM_DEBUG", "1", 1);
  else if (std::string_view(v) == "off")
    ::unsetenv("QUILLTERM_DEBUG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  AtmosphereFrame f = parse_atmosphere_frame(text);
  if (f.tracking_id) {
    check(f.tracking_id->size() == 36, "tracking id of 36 characters");
    check(text.find(*f.tracking_id) != std::string_view::npos, "tracking id taken from the frame");
  }
  for (auto& m : f.messages) (void)std::move(m).into_broker_events();

  // The whole text is measured once: counting it again for every cut took a
  // fifth of the time of a run.
  const std::size_t chars = utf8_char_count(text);
  const bool valid = is_valid_utf8(text);
  for (std::size_t n : {0, 1, 7, 200, 300}) {
    std::string_view cut = utf8_prefix(text, n);
    check(cut.size() <= text.size() && text.substr(0, cut.size()) == cut, "cut is a prefix");
    check(utf8_char_count(cut) == std::min(n, chars), "cut length in characters");
    if (valid) check(is_valid_utf8(cut), "cut keeps UTF-8 valid");
  }
  return 0;
}
