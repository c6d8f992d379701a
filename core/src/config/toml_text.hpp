// Small pieces of TOML text shared by the reader's messages and the writer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillterm::config::detail {

// Appends `s` (valid UTF-8) as a TOML basic string, quotes included. Escapes
// the quote, the backslash and every control character (U+0000 to U+001F and
// U+007F); TOML would allow a raw tab, but \t keeps it visible.
void append_toml_string(std::string& out, std::string_view s);

// A float as TOML: the shortest digits that read back as the same value,
// always with a decimal point or an exponent ("1.0", "0.05", "1e16"), and
// nan, inf, -inf for the values that have no digits.
void append_toml_float(std::string& out, double v);

// Why `text` must not be handed to the TOML parser (a fault of the parser,
// see toml_guard.cpp), as a config error text with the line and column; none
// when it may be.
std::optional<std::string> toml_parser_hazard(std::string_view text);

// The text to hand the TOML parser for `text`, or the refusal of
// toml_parser_hazard. It is `text` but for the characters past a line-ending
// backslash that the parser cannot classify, written as \u escapes (the same
// characters for TOML; on such a line the parser's later columns shift).
std::expected<std::string, std::string> toml_reader_text(std::string_view text);

}  // namespace quillterm::config::detail
