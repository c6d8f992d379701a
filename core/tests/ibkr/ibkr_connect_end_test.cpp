// An Interactive Brokers connect given up while it waits on TWS: wherever it waits (the TCP
// connect, the API opening, nextValidId, the account list, the snapshot), the stop ends it at
// once and the connection is closed, as the gateway sees it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "ibkr/connect.hpp"
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::BrokerSession;
using quillterm::Result;

namespace {

// Runs the connect on a thread of its own, with the client's own (long) waits.
struct Connecting {
  explicit Connecting(const std::string& address) {
    std::packaged_task<Result<BrokerSession>()> task(
        [cfg = ibkr_config(address), token = stop.get_token()] {
          return ibkr::connect(cfg, {}, token);
        });
    result = task.get_future();
    thread = std::thread(std::move(task));
  }
  ~Connecting() {
    stop.request_stop();
    thread.join();
  }

  // Stops the connect: true when it ended within a second, with the cancel as its error.
  ::testing::AssertionResult stop_and_wait() {
    if (result.wait_for(0ms) == std::future_status::ready)
      return ::testing::AssertionFailure() << "the connect did not wait";
    stop.request_stop();
    if (result.wait_for(1s) != std::future_status::ready)
      return ::testing::AssertionFailure() << "the connect went on after the stop";
    auto r = result.get();
    if (r) return ::testing::AssertionFailure() << "a connect given up connected";
    if (r.error().to_string() != "config error: Connect cancelled")
      return ::testing::AssertionFailure() << r.error().to_string();
    return ::testing::AssertionSuccess();
  }

  std::stop_source stop;
  std::future<Result<BrokerSession>> result;
  std::thread thread;
};

// A handler that never answers.
void ignore(fake::FakeTwsSession&, const Fields&) {}

}  // namespace

TEST(IbkrConnectEnd, AStopEndsTheConnectWhereverItWaitsOnTwsAndClosesTheConnection) {
  struct Stage {
    const char* name;
    int held_request;  // the request TWS never answers; 0: the API opening
  };
  for (const Stage& stage : {Stage{"the API opening", 0}, Stage{"nextValidId after startApi", 71},
                             Stage{"the account list", 17}, Stage{"the positions", 61}}) {
    SCOPED_TRACE(stage.name);
    fake::FakeTwsGateway gw;
    if (stage.held_request == 0)
      gw.on_opening([](fake::FakeTwsSession&, const std::string&) {});
    else
      gw.on(stage.held_request, ignore);

    Connecting connecting(gw.address());
    auto session = gw.wait_session();
    ASSERT_TRUE(session);
    if (stage.held_request == 0)
      ASSERT_TRUE(eventually([&] { return !gw.openings().empty(); }));
    else
      ASSERT_TRUE(gw.wait_for(stage.held_request));
    // Well inside the wait, which lasts many seconds.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(connecting.stop_and_wait());
    EXPECT_TRUE(eventually([&] { return session->ended(); }, 2s))
        << "the connection to TWS is still open";
  }
}

// A gateway whose queue of connections to accept is full: the kernel drops the SYN, and the
// TCP connect waits for as long as it is allowed to.
TEST(IbkrConnectEnd, AStopEndsATcpConnectThatWaits) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The one connection a backlog of 0 takes in, never accepted.
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  {
    Connecting connecting("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(connecting.stop_and_wait());
  }
  // It was the TCP connect that waited: the queue holds the filler and nothing else.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  int first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(first, 0);
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
  if (first >= 0) ::close(first);
  ::close(filler);
  ::close(listener);
}
