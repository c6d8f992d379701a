// libFuzzer target for the TWS frame splitter and message decoder; see build-tws-fuzz.sh.
#include <cstdio>
#include <cstdlib>

#include "fuzz/tws_fuzz_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string problem = tws_fuzz::run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "tws_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
