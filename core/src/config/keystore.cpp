#include "config/keystore.hpp"

#include <keyutils.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "diag.hpp"

namespace quillterm::config {
namespace {

constexpr char kKeyType[] = "user";
// More than enough to clear every copy of one entry: one in the persistent
// keyring and, after an earlier read or write, one in the session keyring.
constexpr int kMaxRemovals = 16;

std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

KeyStoreError os_error(std::string_view what, int err) {
  return {fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message())};
}

// Links the user's persistent keyring into the calling thread's session
// keyring (the kernel creates a session keyring when there is none) and
// returns it. Without persistent keyrings in the kernel, or when it refuses,
// entries live in the session keyring alone.
std::optional<key_serial_t> attach_persistent() {
  long id = keyctl_get_persistent(static_cast<uid_t>(-1), KEY_SPEC_SESSION_KEYRING);
  if (id < 0) return std::nullopt;
  return static_cast<key_serial_t>(id);
}

// The key with this description, looking in the persistent keyring first:
// the session keyring may still hold a key that this process read earlier and
// another process has since replaced there. Fails with the errno.
std::expected<key_serial_t, int> find(const std::string& desc,
                                      std::optional<key_serial_t> persistent) {
  if (persistent) {
    long k = keyctl_search(*persistent, kKeyType, desc.c_str(), 0);
    if (k >= 0) return static_cast<key_serial_t>(k);
  }
  long k = keyctl_search(KEY_SPEC_SESSION_KEYRING, kKeyType, desc.c_str(), 0);
  if (k >= 0) return static_cast<key_serial_t>(k);
  return std::unexpected(errno);
}

// A removed key stays linked until the kernel's garbage collector runs, and
// searches meanwhile report it as revoked; an expired key is as good as gone.
bool is_missing(int err) {
  return err == ENOKEY || err == EKEYREVOKED || err == EKEYEXPIRED;
}

KeyStoreError search_error(int err) {
  if (is_missing(err)) return {"no matching entry in the key store"};
  return os_error("cannot search the key store", err);
}

}  // namespace

Entry::Entry(std::string service, std::string user)
    : service_(std::move(service)), user_(std::move(user)) {}

std::string Entry::description() const {
  return fmt::format("quillterm:{}@{}", user_, service_);
}

KeyStoreResult<std::string> Entry::read() const {
  std::lock_guard lock(store_mutex());
  const std::string desc = description();
  auto persistent = attach_persistent();
  auto key = find(desc, persistent);
  if (!key) return std::unexpected(search_error(key.error()));

  // Keep the key reachable from this session and in the persistent keyring;
  // the read below does not depend on either link.
  keyctl_link(*key, KEY_SPEC_SESSION_KEYRING);
  if (persistent) keyctl_link(*key, *persistent);

  void* buf = nullptr;
  long n = keyctl_read_alloc(*key, &buf);
  if (n < 0) return std::unexpected(os_error("cannot read the key", errno));
  std::unique_ptr<void, decltype(&std::free)> owned(buf, &std::free);
  std::string value(static_cast<const char*>(buf), static_cast<std::size_t>(n));
  if (!is_valid_utf8(value))
    return std::unexpected(KeyStoreError{"stored value is not valid UTF-8"});
  return value;
}

KeyStoreResult<void> Entry::write(std::string_view value) const {
  if (value.empty()) return std::unexpected(KeyStoreError{"the key store refuses an empty value"});
  std::lock_guard lock(store_mutex());
  const std::string desc = description();
  auto persistent = attach_persistent();
  // add_key replaces a key of the same description in the session keyring.
  key_serial_t key =
      add_key(kKeyType, desc.c_str(), value.data(), value.size(), KEY_SPEC_SESSION_KEYRING);
  if (key < 0) return std::unexpected(os_error("cannot add the key", errno));
  // Linking displaces an older key of the same description there. Without
  // this link the key would die with this session, so its failure is one.
  if (persistent && keyctl_link(key, *persistent) < 0)
    return std::unexpected(os_error("cannot link the key into the persistent keyring", errno));
  return {};
}

KeyStoreResult<void> Entry::remove() const {
  std::lock_guard lock(store_mutex());
  const std::string desc = description();
  auto persistent = attach_persistent();
  for (int removed = 0; removed < kMaxRemovals; ++removed) {
    auto key = find(desc, persistent);
    if (!key) {
      if (removed > 0 && is_missing(key.error())) break;  // every copy is gone
      return std::unexpected(search_error(key.error()));
    }
    // Invalidation takes the key out of every keyring at once.
    if (keyctl_invalidate(*key) < 0)
      return std::unexpected(os_error("cannot remove the key", errno));
  }
  return {};
}

namespace {

KeyStoreResult<Entry> make_entry(std::string_view service, std::string_view user) {
  if (user.empty()) return std::unexpected(KeyStoreError{"an entry needs a user name"});
  return Entry(std::string(service), std::string(user));
}

KeyStoreResult<std::string> read_entry(std::string_view service, std::string_view user) {
  auto entry = make_entry(service, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->read();
}

KeyStoreResult<void> write_entry(std::string_view service, std::string_view user,
                                 std::string_view value) {
  auto entry = make_entry(service, user);
  if (!entry) return std::unexpected(entry.error());
  return entry->write(value);
}

}  // namespace

std::string keyring_service() {
  const char* v = std::getenv(kKeyringServiceEnv);
  if (v == nullptr || *v == '\0') return std::string(kKeyringService);
  return v;
}

KeyStoreResult<Entry> get_entry(std::string_view user) {
  return make_entry(keyring_service(), user);
}

namespace detail {

Result<std::pair<std::string, std::string>> load_credentials(std::string_view service) {
  auto user = read_entry(service, "username");
  if (!user)
    return std::unexpected(Error::config(
        fmt::format("Failed to load username from keyring: {}", user.error().message)));
  auto pass = read_entry(service, "password");
  if (!pass)
    return std::unexpected(Error::config(
        fmt::format("Failed to load password from keyring: {}", pass.error().message)));
  return std::pair{std::move(*user), std::move(*pass)};
}

Result<void> save_credentials(std::string_view service, std::string_view username,
                              std::string_view password) {
  if (auto r = write_entry(service, "username", username); !r)
    return std::unexpected(
        Error::config(fmt::format("Failed to save username to keyring: {}", r.error().message)));
  if (auto r = write_entry(service, "password", password); !r)
    return std::unexpected(
        Error::config(fmt::format("Failed to save password to keyring: {}", r.error().message)));
  return {};
}

}  // namespace detail

Result<std::pair<std::string, std::string>> load_credentials() {
  return detail::load_credentials(keyring_service());
}

Result<void> save_credentials(std::string_view username, std::string_view password) {
  return detail::save_credentials(keyring_service(), username, password);
}

}  // namespace quillterm::config
