/*
 * Turns failures into values and text: IoError is built either from an errno value in the generic
 * category with its strerror text, or as a generic io_error carrying a caller's message, and
 * Error::to_string visits Error's variant so each kind gets its own prefix.
 */
#include "error.hpp"

#include <cstring>

#include "debug_form.hpp"

namespace quillterm {

IoError IoError::from_errno(int err) {
  // The category is generic_category, so the code compares equal to std::errc values; the text is
  // the platform's strerror wording for that number.
  return IoError{std::error_code(err, std::generic_category()), std::strerror(err)};
}

IoError IoError::other(std::string message) {
  return IoError{std::make_error_code(std::errc::io_error), std::move(message)};
}

namespace {
// Merges the lambdas below into one visitor whose call operator is overloaded on each alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string Error::to_string() const {
  // Json and Io keep their text in a nested error, the other kinds in a message field.
  return std::visit(
      Overload{
          [](const Config& e) { return fmt::format("config error: {}", e.message); },
          [](const Login& e) { return fmt::format("login failed: {}", e.message); },
          [](const Http& e) { return fmt::format("HTTP error: {}", e.message); },
          [](const WebSocket& e) { return fmt::format("WebSocket error: {}", e.message); },
          [](const Json& e) { return fmt::format("JSON error: {}", e.error.message); },
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message); },
          [](const LiveAccountGuard& e) {
            return fmt::format(
                "live account guard: account {} is not a paper account (paperMoney={}). Set "
                "allow_live = true to trade on live accounts.",
                e.account_id, debug_form(e.paper_money));
          },
      },
      value);
}

}  // namespace quillterm
