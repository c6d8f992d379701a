// Linked into every test program and benchmark: before anything else runs,
// the key store is pointed at a service of this process's own, which the
// programs it starts (the terminal under test) inherit. No test can then
// reach the user's real entries, whatever it calls.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/keystore.hpp"

namespace {

const bool own_service = [] {
  std::string name = "quillterm-test-" + std::to_string(::getpid());
  return ::setenv(quillterm::config::kKeyringServiceEnv, name.c_str(), 1) == 0;
}();

}  // namespace
