// The JSON layer: one reader that remembers keys given twice, record decoding
// by the system's rules, and one compact writer.
//
//   auto doc = json::parse(text);                 // Result-like: expected<Document, JsonError>
//   auto order = json::decode<Order>(doc->root(), doc->ctx());
//   std::string s = json::write_compact(value);   // keys ascending, our number rules
//
// Decoding rules for records (see RecordSpec): an object is read key by key
// (unknown keys skipped, a field key given twice is an error), an array is read
// positionally (short arrays leave fields absent, too many elements are an
// error), null leaves an optional field absent, one failing element fails a list.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "json_value.hpp"

namespace quillterm {

namespace json {

using Json = nlohmann::json;

template <class T>
using JResult = std::expected<T, JsonError>;

// Keys seen more than once, per object of one parsed document. Objects are
// identified by their heap-allocated map, which stays put when the owning
// value is moved (but not when it is copied).
class DupTable {
 public:
  void add(const Json::object_t* obj, std::string key);
  bool has(const Json& obj, std::string_view key) const;
  bool empty() const { return dups_.empty(); }
  // Keeps the value that a repeated key displaced: were it freed, a later
  // object of the document could reuse the address of an object inside it
  // and inherit that object's duplicates.
  void retire(Json v) { retired_.push_back(std::move(v)); }

 private:
  // A set per object: a hostile object may repeat thousands of distinct keys.
  std::unordered_map<const Json::object_t*, std::set<std::string, std::less<>>> dups_;
  std::vector<Json> retired_;
};

// What decoders need besides the value: the duplicate-key table, if any.
struct Ctx {
  const DupTable* dups = nullptr;
  bool is_dup(const Json& obj, std::string_view key) const {
    return dups != nullptr && dups->has(obj, key);
  }
};

class Document {
 public:
  Document() = default;
  Document(Json root, std::unique_ptr<DupTable> dups)
      : root_(std::move(root)), dups_(std::move(dups)) {}
  const Json& root() const { return root_; }
  Json& root() { return root_; }
  Ctx ctx() const { return Ctx{dups_.get()}; }
  // Hands the duplicate-key table to whoever moves values out of the root:
  // moved values keep their objects, and with them their table entries.
  std::unique_ptr<DupTable> release_dups() { return std::move(dups_); }

 private:
  Json root_;
  std::unique_ptr<DupTable> dups_;
};

// Parses one JSON text; only white space may follow the value. Nesting deeper
// than kMaxDepth is refused.
inline constexpr int kMaxDepth = 256;
JResult<Document> parse(std::string_view text);

// ---- writing ----

// Compact JSON text: no white space, object keys in ascending byte order,
// numbers by json_number / plain integers.
std::string write_compact(const Json& v);
void append_compact(std::string& out, const Json& v);
// A JSON string literal with the system's escapes.
void append_string(std::string& out, std::string_view s);

// ---- error texts of the reader ----

// How a value names its type in errors: "string \"x\"", "integer `5`", "null", ...
std::string unexpected_text(const Json& v);
JsonError invalid_type(const Json& v, std::string_view expected);
JsonError invalid_length(size_t n, std::string_view expected);
JsonError duplicate_field(std::string_view key);
JsonError missing_field(std::string_view key);
JsonError unknown_variant(std::string_view got, std::string_view expected);

// ---- field kinds ----
// Each decodes one present, non-null value (null handling is the record's job)
// or fails with the reader's type error.

JResult<std::string> as_text(const Json& v);
JResult<std::int64_t> as_integer(const Json& v);
JResult<std::int32_t> as_int32(const Json& v);
JResult<std::uint64_t> as_uint64(const Json& v);
JResult<double> as_float(const Json& v);
JResult<bool> as_bool(const Json& v);

// nan-float: a number gives its value; anything else (a string such as "NaN",
// a boolean, an array, an object) gives absent. Never fails.
std::optional<double> nan_as_none(const Json& v);
// id-text: a string as is, a number as its JSON text, other values as their
// compact JSON text, null as absent. Never fails.
std::optional<std::string> string_or_number(const Json& v);

// ---- records ----

template <class T>
struct Decoder;  // specialise with: static JResult<T> decode(const Json&, const Ctx&);

// Decodes one present value by the member type's kind (null only inside an optional).
template <class V>
JResult<V> decode_kind(const Json& v, const Ctx& ctx);

// A record, or a list, map or optional of them (the same dispatch as fields).
template <class T>
JResult<T> decode(const Json& v, const Ctx& ctx = {}) {
  return decode_kind<T>(v, ctx);
}

// One field of a record: its key, whether it must be present, and how to
// decode a present value into the record. `on_null` decides what a JSON null
// does: by default an optional field becomes absent.
template <class T>
struct Field {
  std::string_view key;
  std::function<std::optional<JsonError>(const Json&, const Ctx&, T&)> decode;
  bool required = false;
  bool null_is_absent = true;
};

template <class T>
class RecordSpec {
 public:
  RecordSpec(std::string_view expecting, std::vector<Field<T>> fields)
      : expecting_(expecting), fields_(std::move(fields)) {
    by_key_.resize(fields_.size());
    for (size_t i = 0; i < fields_.size(); ++i) by_key_[i] = i;
    std::stable_sort(by_key_.begin(), by_key_.end(),
                     [&](size_t a, size_t b) { return fields_[a].key < fields_[b].key; });
    for (const auto& f : fields_) required_ += f.required ? 1 : 0;
  }

  std::string_view expecting() const { return expecting_; }
  size_t size() const { return fields_.size(); }

  // Decodes into `out`, which holds the defaults of absent fields. An error
  // that does not say which value it is about is placed at this record.
  std::optional<JsonError> decode_into(const Json& v, const Ctx& ctx, T& out) const {
    auto e = decode_fields(v, ctx, out);
    if (e && e->at == nullptr) e->at = &v;
    return e;
  }

  JResult<T> decode(const Json& v, const Ctx& ctx, T init = T{}) const {
    if (auto e = decode_into(v, ctx, init)) return std::unexpected(std::move(*e));
    return init;
  }

 private:
  std::optional<JsonError> decode_fields(const Json& v, const Ctx& ctx, T& out) const {
    if (v.is_object()) {
      // The object's keys come in ascending byte order, and so are the fields in by_key_:
      // one walk along both finds every key's field.
      size_t required_seen = 0;
      auto next = by_key_.begin();
      for (const auto& [key, val] : v.get_ref<const Json::object_t&>()) {
        const std::string_view k = key;
        while (next != by_key_.end() && fields_[*next].key < k) ++next;
        if (next == by_key_.end()) break;
        if (fields_[*next].key != k) continue;
        const Field<T>& f = fields_[*next];
        ++next;
        if (ctx.is_dup(v, key)) return duplicate_field(key);
        required_seen += f.required ? 1 : 0;
        if (auto e = decode_one(f, val, ctx, out)) return e;
      }
      if (required_seen != required_)
        for (const auto& f : fields_)
          if (f.required && !v.contains(f.key)) return missing_field(f.key);
      return std::nullopt;
    }
    if (v.is_array()) {
      if (v.size() > fields_.size()) return invalid_length(v.size(), "fewer elements in array");
      for (size_t i = 0; i < v.size(); ++i)
        if (auto e = decode_one(fields_[i], v[i], ctx, out)) return e;
      for (size_t i = v.size(); i < fields_.size(); ++i)
        if (fields_[i].required)
          return invalid_length(v.size(),
                                fmt::format("{} with {} element{}", expecting_, fields_.size(),
                                            fields_.size() == 1 ? "" : "s"));
      return std::nullopt;
    }
    return invalid_type(v, expecting_);
  }

  static std::optional<JsonError> decode_one(const Field<T>& f, const Json& val, const Ctx& ctx,
                                             T& out) {
    if (val.is_null() && f.null_is_absent) return std::nullopt;
    auto e = f.decode(val, ctx, out);
    if (e && e->at == nullptr) e->at = &val;
    return e;
  }

  std::string_view expecting_;
  std::vector<Field<T>> fields_;
  std::vector<size_t> by_key_;  // positions in fields_, by ascending key
  size_t required_ = 0;
};

// ---- field builders: the kind follows from the member's type ----

template <class V>
struct is_optional : std::false_type {};
template <class V>
struct is_optional<std::optional<V>> : std::true_type {};
template <class V>
struct is_vector : std::false_type {};
template <class V>
struct is_vector<std::vector<V>> : std::true_type {};

template <class V>
JResult<std::vector<V>> decode_list(const Json& v, const Ctx& ctx) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<V> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    auto r = decode_kind<V>(el, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

template <class V>
JResult<std::map<std::string, V>> decode_map(const Json& v, const Ctx& ctx) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, V> out;
  for (const auto& [k, val] : v.items()) {
    auto r = decode_kind<V>(val, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    out.insert_or_assign(k, std::move(*r));
  }
  return out;
}

template <class V>
struct is_map : std::false_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};

template <class V>
JResult<V> decode_kind(const Json& v, const Ctx& ctx) {
  if constexpr (std::is_same_v<V, std::string>) {
    return as_text(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    return as_bool(v);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return as_integer(v);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return as_int32(v);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return as_uint64(v);
  } else if constexpr (std::is_same_v<V, double>) {
    return as_float(v);
  } else if constexpr (std::is_same_v<V, JsonValue>) {
    return JsonValue(v);
  } else if constexpr (std::is_same_v<V, Json>) {
    return v;
  } else if constexpr (is_optional<V>::value) {
    if (v.is_null()) return V{};
    auto r = decode_kind<typename V::value_type>(v, ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return V{std::move(*r)};
  } else if constexpr (is_vector<V>::value) {
    return decode_list<typename V::value_type>(v, ctx);
  } else if constexpr (is_map<V>::value) {
    return decode_map<typename V::mapped_type>(v, ctx);
  } else {
    return Decoder<V>::decode(v, ctx);
  }
}

// A field decoded by the kind of its member: optional<X> members become absent on
// null; non-optional members keep their default when the key is missing unless
// `required` is set, and a null there is a type error.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, bool required = false) {
  Field<T> f;
  f.key = key;
  f.required = required;
  f.null_is_absent = is_optional<M>::value;
  f.decode = [member](const Json& v, const Ctx& ctx, T& out) -> std::optional<JsonError> {
    auto r = decode_kind<M>(v, ctx);
    if (!r) return std::move(r.error());
    out.*member = std::move(*r);
    return std::nullopt;
  };
  return f;
}

// A field with its own decoding function (for nan-floats, id-texts, enums ...).
template <class T, class M, class Fn>
Field<T> field_with(std::string_view key, M T::*member, Fn fn, bool required = false) {
  Field<T> f;
  f.key = key;
  f.required = required;
  f.null_is_absent = is_optional<M>::value;
  f.decode = [member, fn](const Json& v, const Ctx& ctx, T& out) -> std::optional<JsonError> {
    JResult<M> r = fn(v, ctx);
    if (!r) return std::move(r.error());
    out.*member = std::move(*r);
    return std::nullopt;
  };
  return f;
}

// Field kinds for field_with.
inline JResult<std::optional<double>> nan_float_kind(const Json& v, const Ctx&) {
  return nan_as_none(v);
}
inline JResult<std::optional<std::string>> id_text_kind(const Json& v, const Ctx&) {
  return string_or_number(v);
}

// Parses text and decodes it as T in one step.
template <class T>
JResult<T> decode_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return decode<T>(doc->root(), doc->ctx());
}

}  // namespace json
}  // namespace quillterm
