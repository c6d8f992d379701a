// Diagnostic lines of the stream decoding with QUILLTERM_DEBUG set.
#include "core/tests/dxtrade/dx_diag_cases.hpp"

#include <cstdlib>

namespace quillterm::dxtrade::types {
namespace {

// Set before main: the switch is read once, on its first use.
const bool kSwitchSet = [] { return ::setenv("QUILLTERM_DEBUG", "", 1) == 0; }();

TEST(DxDiagOn, EveryLineWithItsExactText) {
  ASSERT_TRUE(kSwitchSet);
  ASSERT_TRUE(debug_enabled()) << "an empty value still switches debugging on";
  diag_cases::check_lines(true);
}

}  // namespace
}  // namespace quillterm::dxtrade::types
