// Test helper: the user's real entries under the program's own key-store
// service are set aside for a test and put back afterwards; whatever the test
// or the program stored there is removed.
//
//   RealCredentialsAside aside;  run_the_program();  aside.stored("username");
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/keystore.hpp"

namespace quillterm::testing {

class RealCredentialsAside {
 public:
  RealCredentialsAside() {
    for (const char* user : kUsers) {
      config::Entry e(std::string(config::kKeyringService), user);
      if (auto v = e.read()) saved_.emplace_back(user, *v);
      remove_all(e);
    }
  }
  ~RealCredentialsAside() {
    for (const char* user : kUsers) {
      config::Entry e(std::string(config::kKeyringService), user);
      remove_all(e);
    }
    for (const auto& [user, value] : saved_)
      (void)config::Entry(std::string(config::kKeyringService), user).write(value);
  }
  RealCredentialsAside(const RealCredentialsAside&) = delete;
  RealCredentialsAside& operator=(const RealCredentialsAside&) = delete;

  // What the service holds now for `user`, or "(none)".
  std::string stored(const char* user) const {
    auto v = config::Entry(std::string(config::kKeyringService), user).read();
    return v ? *v : "(none)";
  }

 private:
  static constexpr const char* kUsers[] = {"username", "password"};
  // An entry may be present in more than one linked keyring.
  static void remove_all(config::Entry& e) {
    while (e.remove()) {
    }
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace quillterm::testing
