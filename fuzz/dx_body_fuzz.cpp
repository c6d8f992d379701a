// libFuzzer target for the ORDERS and POSITIONS bodies of the DXtrade stream and the order
// log's JSON of every order decoded; see dx_body_fuzz_harness.hpp.
#include <cstdio>
#include <cstdlib>

#include "fuzz/dx_body_fuzz_harness.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoding's diagnostic lines are covered by the frame target; here they would only
  // cost time.
  ::unsetenv("QUILLTERM_DEBUG");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string problem = dx_body_fuzz::run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "dx_body_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
