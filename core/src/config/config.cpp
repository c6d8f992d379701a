/*
 * Holds the small helpers shared by reading and saving the configuration: the standard hotkey
 * list, the default file path from HOME, the broker type's written name, and the check that a
 * DXtrade base URL names its web scheme. The quoting helpers write strings and floats in TOML
 * syntax, so a value shown in a message looks as it would in the file.
 */
#include "config/config.hpp"

#include <cmath>
#include <cstdlib>

#include "config/toml_text.hpp"
#include "diag.hpp"
#include "number_format.hpp"

namespace quillterm {
namespace config {

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

Result<std::filesystem::path> default_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home))
    return std::unexpected(Error::config("Cannot determine home directory"));
  return std::filesystem::path(home) / ".config" / "quillterm" / "config.toml";
}

std::string_view broker_type_name(BrokerType t) {
  // Any value other than ibkr gives "dxtrade".
  return t == BrokerType::ibkr ? "ibkr" : "dxtrade";
}

bool names_web_scheme(std::string_view url) {
  const auto starts = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts("https://") || starts("http://");
}

std::optional<std::string> base_url_fault(std::string_view base_url) {
  if (names_web_scheme(base_url)) return std::nullopt;
  std::string text = "base_url must begin with https:// or http:// — got ";
  detail::append_toml_string(text, base_url);
  return text;
}

namespace detail {

void append_toml_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_toml_float(std::string& out, double v) {
  // TOML writes non-finite floats as the bare words nan, inf and -inf.
  if (std::isnan(v))
    out += "nan";
  else if (std::isinf(v))
    out += v > 0 ? "inf" : "-inf";
  else
    append_json_number(out, v);  // finite: always has "." or "e"
}

}  // namespace detail
}  // namespace config
}  // namespace quillterm
