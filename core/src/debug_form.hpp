// The "debug form" of values in diagnostic lines: None / Some(...), texts in
// double quotes with escapes, lists in square brackets, maps in braces.
//
//   debug_form(std::optional<std::string>{"a\"b"})  -> Some("a\"b")
//   debug_form(std::vector<std::string>{"X", "Y"})  -> ["X", "Y"]
//   debug_form(std::map<std::string, std::string>{{"k", "v"}}) -> {"k": "v"}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "number_format.hpp"

namespace quillterm {

// A text in double quotes; quote, backslash and control characters escaped.
std::string debug_quote(std::string_view s);

inline std::string debug_form(std::string_view s) {
  return debug_quote(s);
}
inline std::string debug_form(const std::string& s) {
  return debug_quote(s);
}
inline std::string debug_form(const char* s) {
  return debug_quote(s);
}
inline std::string debug_form(bool b) {
  return b ? "true" : "false";
}
inline std::string debug_form(double v) {
  return debug_number(v);
}
inline std::string debug_form(std::int64_t v) {
  return std::to_string(v);
}
inline std::string debug_form(std::int32_t v) {
  return std::to_string(v);
}

template <class T>
std::string debug_form(const std::optional<T>& v);
template <class T>
std::string debug_form(const std::vector<T>& v);
template <class K, class V>
std::string debug_form(const std::map<K, V>& m);
template <class K, class V>
std::string debug_form(const std::unordered_map<K, V>& m);

template <class T>
std::string debug_form(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_form(*v) + ")";
}

template <class T>
std::string debug_form(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += debug_form(v[i]);
  }
  return s + "]";
}

namespace detail {
template <class M>
std::string debug_map(const M& m) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ", ";
    first = false;
    s += debug_form(k);
    s += ": ";
    s += debug_form(v);
  }
  return s + "}";
}
}  // namespace detail

template <class K, class V>
std::string debug_form(const std::map<K, V>& m) {
  return detail::debug_map(m);
}
template <class K, class V>
std::string debug_form(const std::unordered_map<K, V>& m) {
  return detail::debug_map(m);
}

}  // namespace quillterm
