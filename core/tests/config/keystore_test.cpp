// The credential store against the real kernel key retention service, under
// services of this test process's own (never the user's "quillterm"). The
// tests remove every key they add.
//
// "Another process" here is a forked child that first joins a brand-new
// session keyring, so it shares nothing with the writer but the user's
// persistent keyring, the way a later start of the program does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm::config {
namespace {

// Runs `body` in a child process and returns what it returned.
std::string in_child(const std::function<std::string()>& body, bool fresh_session = true) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = (fresh_session && keyctl_join_session_keyring(nullptr) < 0)
                          ? std::string("cannot join a new session keyring")
                          : body();
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child did not exit cleanly]";
  return out;
}

std::string text_of(const Result<void>& r) {
  return r ? "ok" : r.error().to_string();
}

std::string text_of(const Result<std::pair<std::string, std::string>>& r) {
  return r ? r->first + "|" + r->second : r.error().to_string();
}

std::string text_of(const KeyStoreResult<std::string>& r) {
  return r ? r.value() : "error: " + r.error().message;
}

// A service only this test process uses; its entries go when the test ends.
class KeyStore : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& user : users_) Entry(service, user).remove();
  }
  Entry entry(const std::string& user) {
    users_.push_back(user);
    return Entry(service, user);
  }

  const std::string service = fmt::format("quillterm-test-entries-{}", ::getpid());

 private:
  std::vector<std::string> users_{"username", "password"};
};

TEST(KeyStoreService, CredentialsRoundTripThroughTwoProcesses) {
  quillterm::testing::TestCredentials creds;

  EXPECT_EQ(text_of(load_credentials()),
            "config error: Failed to load username from keyring: no matching entry in the key "
            "store");

  // Stored by one process that then ends, loaded by another one.
  EXPECT_EQ(in_child([] { return text_of(save_credentials("alice", "s3cret ✓ \"q\"")); }), "ok");
  EXPECT_EQ(in_child([] { return text_of(load_credentials()); }), "alice|s3cret ✓ \"q\"");
  // And by this process, whose own session keyring never saw the key.
  EXPECT_EQ(text_of(load_credentials()), "alice|s3cret ✓ \"q\"");

  // As the entries "username" and "password" of the service.
  EXPECT_EQ(creds.stored("username"), "alice");
  auto e = get_entry("password");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->service(), creds.service());
  EXPECT_EQ(text_of(e->read()), "s3cret ✓ \"q\"");
}

TEST(KeyStoreService, IsQuilltermUnlessTheEnvironmentNamesAnother) {
  using quillterm::testing::ScopedEnv;
  // Names only: nothing is read or written under the real service here.
  {
    ScopedEnv unset(kKeyringServiceEnv, nullptr);
    EXPECT_EQ(keyring_service(), "quillterm");
    auto e = get_entry("password");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->service(), "quillterm");
    EXPECT_EQ(e->description(), "quillterm:password@quillterm");
  }
  {
    ScopedEnv empty(kKeyringServiceEnv, "");
    EXPECT_EQ(keyring_service(), "quillterm");
  }
  {
    ScopedEnv other(kKeyringServiceEnv, "elsewhere");
    EXPECT_EQ(get_entry("username")->service(), "elsewhere");
  }
  // Every test program runs under a service of its own.
  EXPECT_EQ(keyring_service(), fmt::format("quillterm-test-{}", ::getpid()));
}

TEST_F(KeyStore, EmptyPasswordFailsAfterTheUserNameIsStored) {
  EXPECT_EQ(text_of(detail::save_credentials(service, "alice", "")),
            "config error: Failed to save password to keyring: the key store refuses an empty "
            "value");
  // No rollback: the user name stays.
  EXPECT_EQ(text_of(entry("username").read()), "alice");
  EXPECT_EQ(text_of(detail::load_credentials(service)),
            "config error: Failed to load password from keyring: no matching entry in the key "
            "store");
}

TEST_F(KeyStore, EmptyUserNameIsRefusedAndNothingIsStored) {
  EXPECT_EQ(text_of(detail::save_credentials(service, "", "pw")),
            "config error: Failed to save username to keyring: the key store refuses an empty "
            "value");
  EXPECT_EQ(text_of(entry("password").read()), "error: no matching entry in the key store");
}

TEST_F(KeyStore, ALaterWriteInAnotherProcessReplacesTheValue) {
  Entry pw = entry("password");
  ASSERT_TRUE(pw.write("one"));
  ASSERT_EQ(text_of(pw.read()), "one");  // now also linked into this session
  EXPECT_EQ(in_child([&] { return pw.write("two") ? "ok" : "write failed"; }), "ok");
  EXPECT_EQ(text_of(pw.read()), "two");
  EXPECT_EQ(in_child([&] { return text_of(pw.read()); }), "two");
  // Replacing in this process too, twice in a row.
  ASSERT_TRUE(pw.write("three"));
  ASSERT_TRUE(pw.write("four"));
  EXPECT_EQ(in_child([&] { return text_of(pw.read()); }), "four");
}

TEST_F(KeyStore, RemoveTakesTheEntryEverywhere) {
  Entry user = entry("username");
  ASSERT_TRUE(user.write("bob"));
  ASSERT_EQ(in_child([&] { return text_of(user.read()); }), "bob");
  ASSERT_TRUE(user.remove());
  EXPECT_EQ(text_of(user.read()), "error: no matching entry in the key store");
  EXPECT_EQ(in_child([&] { return text_of(user.read()); }),
            "error: no matching entry in the key store");
  auto again = user.remove();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no matching entry in the key store");

  // A removed key lingers, revoked, until the kernel collects it; it must
  // count as gone at once, whenever the collector runs.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(user.write("bob"));
    ASSERT_EQ(text_of(user.read()), "bob");
    ASSERT_TRUE(user.remove()) << "round " << i;
    ASSERT_EQ(text_of(user.read()), "error: no matching entry in the key store") << "round " << i;
  }
}

TEST_F(KeyStore, PayloadThatIsNotUtf8IsRefused) {
  Entry user = entry("username");
  const char bad[] = "\xff\xfe";
  ASSERT_GE(add_key("user", user.description().c_str(), bad, 2, KEY_SPEC_SESSION_KEYRING), 0);
  EXPECT_EQ(text_of(user.read()), "error: stored value is not valid UTF-8");
  EXPECT_EQ(text_of(detail::load_credentials(service)),
            "config error: Failed to load username from keyring: stored value is not valid UTF-8");
}

TEST_F(KeyStore, EntryNeedsAUserName) {
  auto e = get_entry("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "an entry needs a user name");
}

TEST_F(KeyStore, ThreadsWithSessionsOfTheirOwnShareEntries) {
  // The connect thread may sit in another session keyring than the UI thread.
  Entry user = entry("username");
  std::string got;
  std::thread([&] {
    keyctl_join_session_keyring(nullptr);
    ASSERT_TRUE(user.write("carol"));
  }).join();
  std::thread([&] {
    keyctl_join_session_keyring(nullptr);
    got = text_of(user.read());
  }).join();
  EXPECT_EQ(got, "carol");

  // Concurrent use from several threads.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  std::vector<Entry> entries;
  for (int t = 0; t < 4; ++t) entries.push_back(entry(fmt::format("thread-{}", t)));
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string v = fmt::format("v{}-{}", t, i);
        if (!entries[t].write(v) || text_of(entries[t].read()) != v) {
          results[t] = "mismatch at " + v;
          return;
        }
      }
      results[t] = "ok";
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(results, ::testing::Each("ok"));
}

#if defined(__x86_64__)
// With the key system calls blocked, as some containers do, every function
// fails with its text and nothing crashes.
TEST_F(KeyStore, UnavailableKernelStoreFailsWithTheTexts) {
  std::string out = in_child(
      [&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 3, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_request_key, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
          return std::string("cannot install the filter");
        return text_of(detail::save_credentials(service, "u", "p")) + "\n" +
               text_of(detail::load_credentials(service)) + "\n" + text_of(load_credentials());
      },
      /*fresh_session=*/false);
  EXPECT_EQ(out,
            "config error: Failed to save username to keyring: cannot add the key: Function not "
            "implemented\n"
            "config error: Failed to load username from keyring: cannot search the key store: "
            "Function not implemented\n"
            "config error: Failed to load username from keyring: cannot search the key store: "
            "Function not implemented");
}
#endif

}  // namespace
}  // namespace quillterm::config
