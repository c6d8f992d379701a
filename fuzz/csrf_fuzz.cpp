// libFuzzer target: the CSRF token scan of the DXtrade login page.
//
// Input layout: the first byte (times 64) is where the page text is cut in
// two; the whole rest is the page.
//
// Properties, besides no crash and no sanitizer report:
//  - a token found is the text between a `content="` that follows the first
//    `name="csrf"` and the next double quote: no quote in it, the quote after it;
//  - a token found in the first part of the page is the token of the whole
//    page: what comes later in the page does not change it;
//  - a page without `name="csrf"` has no token.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dxtrade/session.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_token(std::string_view page, const std::string& token) {
  constexpr std::string_view kName = R"(name="csrf")";
  const auto name = page.find(kName);
  if (name == std::string_view::npos) {
    check(token.empty(), "no token without name=\"csrf\"");
    return;
  }
  if (token.empty()) return;
  check(token.find('"') == std::string::npos, "no quote in a token");
  const std::string framed = "content=\"" + token + "\"";
  const auto at = page.find(framed, name);
  check(at != std::string_view::npos, "the token stands between content=\" and a quote");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view page(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view head = page.substr(0, std::min<std::size_t>(page.size(), data[0] * 64u));

  std::string token = quillterm::dxtrade::scrape_csrf_token(page);
  check_token(page, token);
  std::string head_token = quillterm::dxtrade::scrape_csrf_token(head);
  check_token(head, head_token);
  if (!head_token.empty()) check(head_token == token, "later text does not change a found token");
  return 0;
}
