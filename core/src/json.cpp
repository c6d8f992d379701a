/*
 * Turns JSON text into a DOM through a SAX handler that also records, per object, the keys it
 * repeated. It also turns DOM values back into compact JSON text, or into checked scalars with
 * error messages of the form "invalid type: ..., expected ...". parse() fails on the first syntax
 * error, on nesting beyond kMaxDepth, on binary values and on a NUL byte. Otherwise it hands the
 * tree and any DupTable to a Document, where DupTable::has tells whether a key of a given object
 * was repeated. JsonValue holds its tree behind a shared pointer to const, so copies share one
 * tree and compare by content.
 */
#include "json.hpp"

#include <fmt/core.h>

#include <limits>

#include "number_format.hpp"

namespace quillterm {

// Copies of a JsonValue share this immutable tree; operator== compares the trees, not the
// pointers.
JsonValue::JsonValue() : v_(std::make_shared<const nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& v) : v_(std::make_shared<const nlohmann::json>(v)) {}
JsonValue::JsonValue(nlohmann::json&& v)
    : v_(std::make_shared<const nlohmann::json>(std::move(v))) {}
bool operator==(const JsonValue& a, const JsonValue& b) {
  return *a.v_ == *b.v_;
}

namespace json {

void DupTable::add(const Json::object_t* obj, std::string key) {
  // Keys are grouped by the address of the object that repeated them, and a key repeated several
  // times is stored once.
  dups_[obj].insert(std::move(key));
}

bool DupTable::has(const Json& obj, std::string_view key) const {
  if (dups_.empty()) return false;
  // A value that is not an object has no repeated keys.
  const auto* p = obj.get_ptr<const Json::object_t*>();
  if (p == nullptr) return false;
  auto it = dups_.find(p);
  return it != dups_.end() && it->second.contains(key);
}

namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, and notes keys that an
// object repeats (the DOM keeps only the last value).
class DomBuilder {
 public:
  using string_t = Json::string_t;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using binary_t = Json::binary_t;

  // root_ is written in place, so the Json passed in must outlive the parse.
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() {
    put(nullptr);
    return true;
  }
  bool boolean(bool v) {
    put(v);
    return true;
  }
  bool number_integer(number_integer_t v) {
    put(v);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    put(v);
    return true;
  }
  bool number_float(number_float_t v, const string_t&) {
    put(v);
    return true;
  }
  bool string(string_t& v) {
    put(std::move(v));
    return true;
  }
  bool binary(binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) {
    // Depth is checked before the container is created, and each start is matched by one end that
    // lowers it again.
    if (!enter()) return false;
    stack_.push_back(put(Json::value_t::object));
    return true;
  }
  bool key(string_t& k) {
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    // Inserts a null placeholder so member_ can point at the slot that the next value fills.
    auto [it, inserted] = obj.emplace(std::move(k), nullptr);
    // On a repeated key, the key is noted, the earlier value is handed to the table's retire, and
    // the slot is reset to null so put writes the later value there.
    if (!inserted) {
      if (!dups_) dups_ = std::make_unique<DupTable>();
      dups_->add(&obj, it->first);
      dups_->retire(std::move(it->second));
      it->second = nullptr;
    }
    member_ = &it->second;
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(put(Json::value_t::array));
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  std::string& error() { return error_; }
  std::unique_ptr<DupTable> take_dups() { return std::move(dups_); }

 private:
  bool enter() {
    // depth_ counts the open containers; the container that would make it kMaxDepth + 1 stops the
    // parse.
    if (++depth_ > kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded (nesting deeper than {})", kMaxDepth);
      return false;
    }
    return true;
  }

  template <class V>
  Json* put(V&& v) {
    // The first value becomes the whole document.
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      // When the element is a container its address is pushed, and it stays valid because the
      // parent array gets no new element until that child is closed.
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* member_ = nullptr;
  int depth_ = 0;
  std::string error_;
  std::unique_ptr<DupTable> dups_;
};

}  // namespace

JResult<Document> parse(std::string_view text) {
  Json root;
  DomBuilder builder(root);
  // strict makes anything but whitespace after the value an error, and comments are not allowed.
  bool ok =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) {
    std::string msg = std::move(builder.error());
    // A fallback for a stop that recorded no message.
    if (msg.empty()) msg = "invalid JSON";
    return std::unexpected(JsonError{std::move(msg)});
  }
  // The library's lexer takes a NUL byte for the end of the input, so text
  // after one would be ignored. JSON has no place for a raw NUL (inside a
  // string it is refused as a control character), so one left here can only
  // follow the value.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(JsonError{"trailing characters after the JSON value"});
  // The duplicate table is null when no key was repeated.
  return Document(std::move(root), builder.take_dups());
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Iterating as unsigned char keeps bytes above 0x7F positive, so UTF-8 sequences and DEL pass
  // through unchanged.
  for (unsigned char c : s) {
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_compact(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    // discarded, like binary below, has no JSON form and is written as null.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_number(out, v.get<double>());
      return;
    case Json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        append_compact(out, el);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, el] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_compact(out, el);
      }
      out += '}';
      return;
    }
  }
}

std::string write_compact(const Json& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string unexpected_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json_number(v.get<double>()));
    case Json::value_t::string:
      // The string is shown in JSON quotes with its escapes, through write_compact.
      return fmt::format("string {}", write_compact(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

JsonError invalid_type(const Json& v, std::string_view expected) {
  // Keeps a pointer to the offending value; the other error helpers below carry only a message.
  return {fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected), &v};
}
JsonError invalid_length(size_t n, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", n, expected)};
}
JsonError duplicate_field(std::string_view key) {
  return {fmt::format("duplicate field `{}`", key)};
}
JsonError missing_field(std::string_view key) {
  return {fmt::format("missing field `{}`", key)};
}
JsonError unknown_variant(std::string_view got, std::string_view expected) {
  return {fmt::format("unknown variant `{}`, expected {}", got, expected)};
}

JResult<std::string> as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(invalid_type(v, "a string"));
}

JResult<std::int64_t> as_integer(const Json& v) {
  // nlohmann counts unsigned numbers as integers too, so they are excluded here and range-checked
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Unsigned values up to INT64_MAX convert; 9223372036854775808 fails with an invalid value
    // error.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    return std::unexpected(
        JsonError{fmt::format("invalid value: integer `{}`, expected i64", u), &v});
  }
  return std::unexpected(invalid_type(v, "i64"));
}

JResult<std::int32_t> as_int32(const Json& v) {
  if (v.is_number_integer()) {
    // Both kinds are range-checked before the cast, and an unsigned value that passes is at most
    // INT32_MAX, so reading it as int64 is exact. For example, 3000000000 gives "invalid value:
    // integer `3000000000`, expected i32".
    bool fits = v.is_number_unsigned()
                    ? v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT32_MAX)
                    : (v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX);
    if (fits) return static_cast<std::int32_t>(v.get<std::int64_t>());
    return std::unexpected(
        JsonError{fmt::format("invalid value: {}, expected i32", unexpected_text(v)), &v});
  }
  return std::unexpected(invalid_type(v, "i32"));
}

JResult<std::uint64_t> as_uint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Signed integers such as -1 get an invalid value error rather than an invalid type.
  if (v.is_number_integer())
    return std::unexpected(
        JsonError{fmt::format("invalid value: {}, expected u64", unexpected_text(v)), &v});
  return std::unexpected(invalid_type(v, "u64"));
}

JResult<double> as_float(const Json& v) {
  // Integers are accepted as well and converted to double.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

JResult<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::optional<double> nan_as_none(const Json& v) {
  // Any non-number, null included, reads as absent.
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::string> string_or_number(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  // Other values come back as their compact JSON text; for example, 12 gives "12" and true gives
  // "true".
  return write_compact(v);
}

}  // namespace json
}  // namespace quillterm
