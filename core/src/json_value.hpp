// An immutable JSON value kept inside a record ("stored as it came"). Light to
// include: the full nlohmann header is only needed to look inside.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace quillterm {

// Copies share the value; nothing ever mutates it, so sharing is a deep copy
// in all but cost.
class JsonValue {
 public:
  JsonValue();  // JSON null
  explicit JsonValue(const nlohmann::json& v);
  explicit JsonValue(nlohmann::json&& v);
  const nlohmann::json& get() const { return *v_; }
  const nlohmann::json& operator*() const { return *v_; }
  const nlohmann::json* operator->() const { return v_.get(); }
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::shared_ptr<const nlohmann::json> v_;
};

}  // namespace quillterm
