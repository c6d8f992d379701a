// Where in a JSON text a decoding error lies: the reader's syntax errors name
// their line and column themselves; errors found while decoding a parsed
// document (a wrong type, a missing or repeated field, a wrong length) are
// placed here by the value they are about.
//
//   auto doc = json::parse(text);
//   auto v = json::decode<T>(doc->root(), doc->ctx());
//   if (!v) msg = json::with_position(v.error(), text, doc->root());
//   // "invalid type: null, expected struct X at line 1, column 12"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json.hpp"

namespace quillterm::json {

struct TextPosition {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes into the line, the located character included
};

// The position of the last character of the value `at` (a value inside
// `root`, which was parsed from `text`); nothing when `at` is not in `root`.
std::optional<TextPosition> locate(std::string_view text, const Json& root, const void* at);

// The error's message followed by " at line {}, column {}" for the value it
// is about, or for the end of the text when that value cannot be found.
std::string with_position(const JsonError& e, std::string_view text, const Json& root);

}  // namespace quillterm::json
