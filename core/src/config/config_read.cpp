// Reading a Config from TOML text. toml++ parses; the decoding into the
// records is ours, because the file's rules are stricter and looser than a
// plain mapping: strict kinds and ranges, per-key defaults, an enumeration
// that may also be a one-key table, and every record may be written as a
// positional array instead of a table.
//
// Messages name the key path ("broker.client_id", "hotkeys[2].action") and
// the line and column. Type errors name only the kind of the value found,
// never the value itself, so that a mistyped password is not echoed.
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include "config/config.hpp"
#include "config/toml_text.hpp"

namespace quillterm {
namespace {

using toml::node;

std::string_view kind(const node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "value";
  }
}

Error fail(const node* at, std::string_view path, std::string detail) {
  if (!path.empty()) detail += fmt::format(" for key `{}`", path);
  if (at != nullptr) {
    const auto& b = at->source().begin;
    if (b) detail += fmt::format(" at line {}, column {}", b.line, b.column);
  }
  return Error::config(std::move(detail));
}

Error wrong_kind(const node& n, std::string_view path, std::string_view expected) {
  return fail(&n, path, fmt::format("invalid type: {}, expected {}", kind(n), expected));
}

std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Scalars.

Result<std::string> get_string(const node& n, std::string_view path) {
  if (const auto* s = n.as_string()) return s->get();
  return std::unexpected(wrong_kind(n, path, "a string"));
}

Result<bool> get_bool(const node& n, std::string_view path) {
  if (const auto* b = n.as_boolean()) return b->get();
  return std::unexpected(wrong_kind(n, path, "a boolean"));
}

Result<std::int32_t> get_i32(const node& n, std::string_view path) {
  const auto* i = n.as_integer();
  if (i == nullptr) return std::unexpected(wrong_kind(n, path, "an integer"));
  std::int64_t v = i->get();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(fail(
        &n, path, fmt::format("invalid value: integer {}, expected a signed 32-bit integer", v)));
  return static_cast<std::int32_t>(v);
}

Result<std::uint64_t> get_u64(const node& n, std::string_view path) {
  const auto* i = n.as_integer();
  if (i == nullptr) return std::unexpected(wrong_kind(n, path, "an integer"));
  std::int64_t v = i->get();
  if (v < 0)
    return std::unexpected(
        fail(&n, path,
             fmt::format("invalid value: integer {}, expected an integer of zero or more", v)));
  return static_cast<std::uint64_t>(v);
}

// Floats also accept integers: "quantity = 2" means 2.0.
Result<double> get_f64(const node& n, std::string_view path) {
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* i = n.as_integer()) return static_cast<double>(i->get());
  return std::unexpected(wrong_kind(n, path, "a number"));
}

Result<BrokerType> variant_named(const node& n, std::string_view path, std::string_view name) {
  if (name == "dxtrade") return BrokerType::dxtrade;
  if (name == "ibkr") return BrokerType::ibkr;
  std::string shown;
  config::detail::append_toml_string(shown, name);
  return std::unexpected(
      fail(&n, path, fmt::format("unknown variant {}, expected \"dxtrade\" or \"ibkr\"", shown)));
}

// "ibkr", or the one-key table form: { ibkr = {} } / { ibkr = [] }.
Result<BrokerType> get_broker_type(const node& n, std::string_view path) {
  if (const auto* s = n.as_string()) return variant_named(n, path, s->get());
  if (const auto* t = n.as_table()) {
    if (t->size() != 1)
      return std::unexpected(fail(&n, path,
                                  fmt::format("invalid value: a table with {} keys, expected enum "
                                              "BrokerType as a table with exactly one key",
                                              t->size())));
    auto first = t->begin();
    std::string_view name = first->first.str();
    const node& value = first->second;
    auto type = variant_named(n, path, name);
    if (!type) return type;
    bool empty = (value.is_table() && value.as_table()->empty()) ||
                 (value.is_array() && value.as_array()->empty());
    if (!empty)
      return std::unexpected(
          wrong_kind(value, join(path, name), "an empty table or array (a unit variant)"));
    return type;
  }
  return std::unexpected(wrong_kind(n, path, "enum BrokerType"));
}

// Keys the schema does not name are read past; each is named in one line for
// the trader, who would otherwise never learn that a misspelt key does nothing.
class Notes {
 public:
  explicit Notes(std::vector<std::string>* out) : out_(out) {}

  // Hands the lines over in the order of the file (a table keeps its keys sorted).
  void finish() {
    if (out_ == nullptr) return;
    std::stable_sort(found_.begin(), found_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out_->clear();
    for (auto& f : found_) out_->push_back(std::move(f.second));
  }

  // Names each key of `t` under `path` that `known` does not hold.
  template <class Known>
  void unknown_keys(const toml::table& t, std::string_view path, const Known& known) {
    if (out_ == nullptr) return;
    for (const auto& [key, value] : t) {
      if (!known(key.str())) add(key, value, path);
    }
  }

 private:
  void add(const toml::key& key, const node& value, std::string_view path) {
    const auto* a = value.as_array();
    const bool section =
        value.is_table() || (a != nullptr && !a->empty() && a->is_array_of_tables());
    std::string line = fmt::format("config: unknown {} {}", section ? "section" : "key",
                                   join(path, shown_key(key.str())));
    const auto& b = key.source().begin;
    if (b) line += fmt::format(" (line {})", b.line);
    line += " ignored";
    found_.push_back({b ? b.line : 0, std::move(line)});
  }

  // A key as the file would write it: bare when it can be, else quoted (which
  // also keeps control characters off the trader's terminal).
  static std::string shown_key(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '_' || c == '-';
    });
    if (bare) return std::string(key);
    std::string out;
    config::detail::append_toml_string(out, key);
    return out;
  }

  std::vector<std::string>* out_;
  std::vector<std::pair<toml::source_index, std::string>> found_;
};

// Records: a table by key, or an array by position. A field's setter decodes
// the value and stores it; absent fields keep the record's defaults.

template <class R>
struct Field {
  std::string_view name;
  bool required;
  Result<void> (*set)(const node&, const std::string& path, R&);
};

template <class R>
Result<R> get_record(const node& n, std::string_view path, std::string_view record,
                     std::span<const Field<R>> fields, Notes& notes) {
  R out{};
  if (const auto* t = n.as_table()) {
    notes.unknown_keys(*t, path, [&](std::string_view key) {
      return std::any_of(fields.begin(), fields.end(),
                         [&](const Field<R>& f) { return f.name == key; });
    });
    for (const auto& f : fields) {
      const node* v = t->get(f.name);
      if (v == nullptr) {
        if (f.required)
          return std::unexpected(
              fail(&n, path, fmt::format("missing field `{}` in struct {}", f.name, record)));
        continue;
      }
      if (auto r = f.set(*v, join(path, f.name), out); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (const auto* a = n.as_array()) {
    // Trailing values may be left out; elements beyond the last field are ignored.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= a->size()) {
        if (fields[i].required)
          return std::unexpected(fail(&n, path,
                                      fmt::format("invalid length {}, expected struct {} with {} "
                                                  "elements",
                                                  a->size(), record, fields.size())));
        continue;
      }
      if (auto r = fields[i].set((*a)[i], fmt::format("{}[{}]", path, i), out); !r)
        return std::unexpected(r.error());
    }
    return out;
  }
  return std::unexpected(wrong_kind(n, path, fmt::format("struct {}", record)));
}

// Builds a setter from a decoder and a member pointer; optional members get
// the decoded value wrapped.
template <auto Member, auto Decode>
Result<void> setter(const node& n, const std::string& path, auto& out) {
  auto v = Decode(n, path);
  if (!v) return std::unexpected(v.error());
  out.*Member = std::move(*v);
  return {};
}

constexpr Field<BrokerConfig> kBrokerFields[] = {
    {"broker_type", false, setter<&BrokerConfig::broker_type, get_broker_type>},
    {"base_url", true, setter<&BrokerConfig::base_url, get_string>},
    {"gateway_address", false, setter<&BrokerConfig::gateway_address, get_string>},
    {"client_id", false, setter<&BrokerConfig::client_id, get_i32>},
    {"username", false, setter<&BrokerConfig::username, get_string>},
    {"password", false, setter<&BrokerConfig::password, get_string>},
};

constexpr Field<AccountConfig> kAccountFields[] = {
    {"id", false, setter<&AccountConfig::id, get_string>},
    {"allow_live", false, setter<&AccountConfig::allow_live, get_bool>},
};

constexpr Field<TuiConfig> kTuiFields[] = {
    {"refresh_ms", false, setter<&TuiConfig::refresh_ms, get_u64>},
    {"debug_log", false, setter<&TuiConfig::debug_log, get_string>},
};

constexpr Field<HotkeyBinding> kHotkeyFields[] = {
    {"key", true, setter<&HotkeyBinding::key, get_string>},
    {"action", true, setter<&HotkeyBinding::action, get_string>},
    {"quantity", false, setter<&HotkeyBinding::quantity, get_f64>},
    {"price_offset", false, setter<&HotkeyBinding::price_offset, get_f64>},
};

template <class R, std::size_t N>
auto record_decoder(std::string_view record, const Field<R> (&fields)[N], Notes& notes) {
  return [record, &fields, &notes](const node& n, std::string_view path) {
    return get_record<R>(n, path, record, std::span<const Field<R>>(fields, N), notes);
  };
}

Result<std::vector<HotkeyBinding>> get_hotkeys(const node& n, std::string_view path, Notes& notes) {
  const auto* a = n.as_array();
  if (a == nullptr)
    return std::unexpected(wrong_kind(n, path, "a sequence of struct HotkeyBinding"));
  auto decode = record_decoder("HotkeyBinding", kHotkeyFields, notes);
  std::vector<HotkeyBinding> out;
  out.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    auto b = decode((*a)[i], fmt::format("{}[{}]", path, i));
    if (!b) return std::unexpected(b.error());
    out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace

Result<Config> Config::from_toml(std::string_view text, std::vector<std::string>* ignored) {
  auto safe = config::detail::toml_reader_text(text);
  if (!safe) return std::unexpected(Error::config(std::move(safe.error())));
  toml::table root;
  try {
    root = toml::parse(*safe);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    std::string msg(e.description());
    if (b) msg += fmt::format(" at line {}, column {}", b.line, b.column);
    return std::unexpected(Error::config(std::move(msg)));
  }

  Notes notes(ignored);
  notes.unknown_keys(root, "", [](std::string_view key) {
    return key == "broker" || key == "account" || key == "tui" || key == "hotkeys" ||
           key == "theme";
  });

  Config cfg;
  const node* broker = root.get("broker");
  if (broker == nullptr)
    return std::unexpected(fail(nullptr, "", "missing field `broker` in struct Config"));
  auto b = record_decoder("BrokerConfig", kBrokerFields, notes)(*broker, "broker");
  if (!b) return std::unexpected(b.error());
  cfg.broker = std::move(*b);

  if (const node* n = root.get("account")) {
    auto a = record_decoder("AccountConfig", kAccountFields, notes)(*n, "account");
    if (!a) return std::unexpected(a.error());
    cfg.account = std::move(*a);
  }
  if (const node* n = root.get("tui")) {
    auto t = record_decoder("TuiConfig", kTuiFields, notes)(*n, "tui");
    if (!t) return std::unexpected(t.error());
    cfg.tui = std::move(*t);
  }
  // Absent means the standard keys; an explicit empty array means none.
  if (const node* n = root.get("hotkeys")) {
    auto h = get_hotkeys(*n, "hotkeys", notes);
    if (!h) return std::unexpected(h.error());
    cfg.hotkeys = std::move(*h);
  } else {
    cfg.hotkeys = config::default_hotkeys();
  }
  if (const node* n = root.get("theme")) {
    auto t = get_string(*n, "theme");
    if (!t) return std::unexpected(t.error());
    cfg.theme = std::move(*t);
  }
  // Only the DXtrade back end reads base_url; an Interactive Brokers file keeps whatever it
  // holds there (the configuration pop-up writes it empty).
  if (cfg.broker.broker_type == BrokerType::dxtrade) {
    if (auto fault = config::base_url_fault(cfg.broker.base_url)) {
      const auto* table = broker->as_table();
      const node* at = table != nullptr ? table->get("base_url") : broker->as_array()->get(1);
      return std::unexpected(fail(at, table != nullptr ? "broker.base_url" : "broker[1]", *fault));
    }
  }
  notes.finish();
  return cfg;
}

}  // namespace quillterm
