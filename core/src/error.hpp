// The one error type of the library. Every operation that can fail returns
// Result<T>; callers show an Error only through its display text.
//
//   Result<int> r = std::unexpected(Error::config("bad key"));
//   fmt::print("{}", r.error());   // "config error: bad key"
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

namespace quillterm {

// A message from the JSON reader (syntax, type, duplicate and length errors).
struct JsonError {
  std::string message;
  // The value a decoding error is about, inside the document being decoded
  // (valid only while that document lives), so that the error can be placed
  // in the text; nothing for syntax errors, whose message says where.
  const void* at = nullptr;
};

// An operating-system I/O error: its kind and its own message.
struct IoError {
  std::error_code code;
  std::string message;

  // From errno (or any errc) with the system's description.
  static IoError from_errno(int err);
  static IoError other(std::string message);
};

struct Error {
  struct Config {
    std::string message;
  };
  struct Login {
    std::string message;
  };
  struct Http {
    std::string message;
  };
  struct WebSocket {
    std::string message;
  };
  struct Json {
    JsonError error;
  };
  struct Io {
    IoError error;
  };
  struct LiveAccountGuard {
    std::string account_id;
    std::optional<bool> paper_money;
  };

  std::variant<Config, Login, Http, WebSocket, Json, Io, LiveAccountGuard> value;
  // A request that went out (or may have) and got no answer: a time-out, or the link lost
  // while it waited. Its outcome is unknown, and whoever shows the error must say so
  // rather than call it a failure.
  bool unanswered = false;

  static Error config(std::string m) { return {Config{std::move(m)}}; }
  static Error login(std::string m) { return {Login{std::move(m)}}; }
  static Error http(std::string m) { return {Http{std::move(m)}}; }
  static Error websocket(std::string m) { return {WebSocket{std::move(m)}}; }
  static Error json(JsonError e) { return {Json{std::move(e)}}; }
  static Error io(IoError e) { return {Io{std::move(e)}}; }
  static Error live_account_guard(std::string account_id, std::optional<bool> paper_money) {
    return {LiveAccountGuard{std::move(account_id), paper_money}};
  }

  // `e`, marked as a request that got no answer.
  static Error no_answer(Error e) {
    e.unanswered = true;
    return e;
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // The display text, e.g. "HTTP error: HTTP 503 from https://x/api: ".
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> success value, for readability at call sites.
inline Result<void> ok() {
  return {};
}

}  // namespace quillterm

// Only "{}". Written out by hand: the string formatter's format() lives in
// <fmt/format.h>, and deriving from it here would not link where only
// <fmt/core.h> is included.
template <>
struct fmt::formatter<quillterm::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const quillterm::Error& e, format_context& ctx) const {
    std::string s = e.to_string();
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};
