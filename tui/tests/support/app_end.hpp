// The end of a test that runs an App in a temporary HOME: the app is disconnected and every
// thread it kept is waited for before the HOME goes. A connect's order log opens and writes
// $HOME/.local/share/quillterm/orders.db on a thread of its own, which a disconnect or a lost
// connection only asks to end; removed under it, the directory makes SQLite fail ("disk I/O
// error", said in whatever test runs next) or fault on mapped files whose inode is reused.
//
//   quillterm::testing::TempDir home;
//   quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
//   App app;
//   quillterm::testing::AppEnd end_app{app};   // after the app: it goes before the app and HOME
//
// The same lines serve a fixture's members and a test's locals.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "app.hpp"
#include "connect.hpp"

namespace quillterm::testing {

class AppEnd {
 public:
  // Generous: the wait returns as soon as the last thread has ended.
  static constexpr std::chrono::seconds kWait{30};

  explicit AppEnd(App& app) : app_(app) {}
  AppEnd(const AppEnd&) = delete;
  AppEnd& operator=(const AppEnd&) = delete;

  // The quit's own ending without its bound: the connection and any connect are ended (the
  // order log is told to write what it holds and stop), then the app's threads are waited for.
  ~AppEnd() {
    (void)do_disconnect(app_);
    if (!app_.background.wait_until(std::chrono::steady_clock::now() + kWait))
      ADD_FAILURE() << "threads the app started still run " << kWait.count()
                    << " s after its disconnect, and the test's HOME goes under them";
  }

 private:
  App& app_;
};

}  // namespace quillterm::testing
