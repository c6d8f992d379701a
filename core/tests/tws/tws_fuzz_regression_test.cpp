// Replays the inputs kept from fuzzing the frame splitter and message decoder (the findings
// and a minimised corpus) through the fuzz target's own checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/tws_fuzz_harness.hpp"

namespace fs = std::filesystem;

namespace {

fs::path regressions_dir() {
  fs::path here = fs::path(__FILE__).parent_path() / "fuzz_regressions";
  if (fs::is_directory(here)) return here;
  if (const char* src = std::getenv("QT_SOURCE_DIR")) {
    return fs::path(src) / "core/tests/tws/fuzz_regressions";
  }
  return here;
}

std::string run_bytes(const std::string& bytes) {
  return tws_fuzz::run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

TEST(TwsFuzzRegressions, KeptInputsPassEveryCheck) {
  fs::path dir = regressions_dir();
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(run_bytes(bytes), "") << entry.path().filename();
    ++count;
  }
  EXPECT_GT(count, 0u) << "no inputs found in " << dir;
}
