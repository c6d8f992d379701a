// Diagnostic lines of the stream decoding without QUILLTERM_DEBUG: only the
// order-rejection line remains.
#include "core/tests/dxtrade/dx_diag_cases.hpp"

#include <cstdlib>

namespace quillterm::dxtrade::types {
namespace {

// Cleared before main: the switch is read once, on its first use.
const bool kSwitchCleared = [] { return ::unsetenv("QUILLTERM_DEBUG") == 0; }();

TEST(DxDiagOff, OnlyTheAlwaysLines) {
  ASSERT_TRUE(kSwitchCleared);
  ASSERT_FALSE(debug_enabled());
  diag_cases::check_lines(false);
}

}  // namespace
}  // namespace quillterm::dxtrade::types
