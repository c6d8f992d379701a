// libFuzzer target: one config file text through Config::from_toml, and what
// reads through Config::save and a second reading. toml++ is compiled in here
// from its headers with assertions and the sanitizers on, so a text that gets
// past our check of its known faults and still upsets it is a finding.
//
// Properties, besides no crash and no sanitizer report:
//  - a text that reads saves, and the saved file reads back to the same config
//    without the user name and password (not-a-number equal to itself, the sign
//    of a zero kept);
//  - the saved file does not depend on the user name and password at all: it is
//    byte for byte the file of the same config without them;
//  - a text that does not read gives a config error with a message;
//  - each key the schema does not name gets one line of the usual form, and
//    the saved file, which holds only the schema's keys, gets none.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

using namespace quillterm;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a)) return std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

bool same(const Config& a, const Config& b) {
  if (a.broker != b.broker || a.account != b.account || a.tui != b.tui || a.theme != b.theme ||
      a.hotkeys.size() != b.hotkeys.size())
    return false;
  for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
    const auto& x = a.hotkeys[i];
    const auto& y = b.hotkeys[i];
    if (x.key != y.key || x.action != y.action || !same(x.quantity, y.quantity) ||
        !same(x.price_offset, y.price_offset))
      return false;
  }
  return true;
}

// One file per process, on a memory file system when there is one; removed
// with its directory when the process ends.
struct ScratchFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  ScratchFile() {
    dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    dir /= "quillterm-config-fuzz-" + std::to_string(::getpid());
    file = dir / "config.toml";
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::string saved_text(const Config& c, const std::filesystem::path& p) {
  auto r = c.save(p);
  if (!r) {
    std::fprintf(stderr, "save failed: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ScratchFile scratch;
  const std::filesystem::path& file = scratch.file;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> ignored;
  auto cfg = Config::from_toml(text, &ignored);
  if (!cfg) {
    const auto* e = std::get_if<Error::Config>(&cfg.error().value);
    check(e != nullptr, "a config that does not read fails with a config error");
    check(!e->message.empty(), "a config error with a message");
    return 0;
  }

  for (const auto& line : ignored)
    check(line.starts_with("config: unknown ") && line.ends_with(" ignored"),
          "an ignored key is named in the usual form");

  Config plain = *cfg;
  plain.broker.username.reset();
  plain.broker.password.reset();

  std::string saved = saved_text(*cfg, file);
  if (cfg->broker.username || cfg->broker.password)
    check(saved == saved_text(plain, file), "the saved file depends on the credentials");

  auto back = Config::from_toml(saved, &ignored);
  if (!back) {
    std::fprintf(stderr, "saved file does not read: %s\n%s\n", back.error().to_string().c_str(),
                 saved.c_str());
    std::abort();
  }
  check(same(*back, plain), "the saved file reads back to the same config");
  check(ignored.empty(), "the saved file has no key the schema does not name");
  return 0;
}
