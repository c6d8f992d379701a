// Test helper: the entries "username" and "password" of the tests' own
// key-store service (see test_keyring.cpp), removed when the scope ends,
// whoever stored them (the test or the program it ran).
//
//   TestCredentials creds;  run_the_program();  creds.stored("username");
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/keystore.hpp"

namespace quillterm::testing {

class TestCredentials {
 public:
  TestCredentials() {
    // Nothing of a test may touch the real entries: a program built without
    // test_keyring.cpp fails here rather than use them.
    if (service_ == config::kKeyringService) {
      ADD_FAILURE() << "the tests' key-store service is not set";
      std::abort();
    }
    remove_all();
  }
  ~TestCredentials() { remove_all(); }
  TestCredentials(const TestCredentials&) = delete;
  TestCredentials& operator=(const TestCredentials&) = delete;

  const std::string& service() const { return service_; }

  // What the service holds now for `user`, or "(none)".
  std::string stored(const char* user) const {
    auto v = config::Entry(service_, user).read();
    return v ? *v : "(none)";
  }

 private:
  void remove_all() const {
    // An entry may be present in more than one linked keyring.
    for (const char* user : {"username", "password"})
      while (config::Entry(service_, user).remove()) {
      }
  }
  std::string service_ = config::keyring_service();
};

}  // namespace quillterm::testing
