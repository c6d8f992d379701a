// Broker credentials in the Linux kernel key retention service.
//
//   if (auto r = config::save_credentials("alice", "s3cret"); !r) ...
//   auto creds = config::load_credentials();   // {"alice", "s3cret"}
//
// Each entry is a kernel key of type "user" described "quillterm:<user>@<service>".
// A key added to the session keyring alone dies with the session, and many
// processes here have no session of their own (the kernel then hands them a
// fresh anonymous one), so every operation first links the user's persistent
// keyring into the calling thread's session keyring and every written key is
// linked into the persistent keyring too: a later process finds it there.
// All operations take one process-wide lock, so concurrent calls are safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace quillterm::config {

// The program's own service name.
inline constexpr std::string_view kKeyringService = "quillterm";

// The environment variable that names another service. Only the tests set it
// (to a name of their own), so that they never read, write or remove the
// user's real entries.
inline constexpr const char* kKeyringServiceEnv = "QUILLTERM_KEYRING_SERVICE";

// The service the entries live under: the value of QUILLTERM_KEYRING_SERVICE
// when it is set and not empty, else "quillterm". Read on every call.
std::string keyring_service();

// A failure of the key store, in its own words (callers wrap it).
struct KeyStoreError {
  std::string message;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreError>;

// One entry (service, user) of the key store. Cheap to make; every operation
// goes to the kernel.
class Entry {
 public:
  Entry(std::string service, std::string user);

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }
  // The kernel key's description.
  std::string description() const;

  // The stored text; fails when there is no entry or it is not valid UTF-8.
  KeyStoreResult<std::string> read() const;
  // Adds or replaces the entry; an empty value is refused.
  KeyStoreResult<void> write(std::string_view value) const;
  // Removes the entry from every keyring; fails when there was none.
  KeyStoreResult<void> remove() const;

 private:
  std::string service_;
  std::string user_;
};

// The entry of `user` under keyring_service(); fails for an empty user.
KeyStoreResult<Entry> get_entry(std::string_view user);

// (user name, password) from the entries "username" and "password" under
// keyring_service().
// Error::Config "Failed to load username from keyring: {}" or
// "Failed to load password from keyring: {}"; a missing entry is a failure.
Result<std::pair<std::string, std::string>> load_credentials();

// Stores the user name, then the password. Error::Config "Failed to save
// username to keyring: {}" or "Failed to save password to keyring: {}". No
// rollback: when the password fails the user name stays stored.
Result<void> save_credentials(std::string_view username, std::string_view password);

namespace detail {
// The two functions above for any service; tests use a service of their own
// so that they never meet the user's real credentials.
Result<std::pair<std::string, std::string>> load_credentials(std::string_view service);
Result<void> save_credentials(std::string_view service, std::string_view username,
                              std::string_view password);
}  // namespace detail

}  // namespace quillterm::config
