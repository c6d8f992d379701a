// The unbounded many-senders, one-receiver channel.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;

// Values queued before the last sender drops are all delivered, in send order, through any mix of
// recv, try_recv and recv_timeout; only once the queue is drained do the calls report the close.
TEST(Channel, DeliversInOrderThenReportsClosed) {
  auto [tx, rx] = make_channel<std::string>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
  { auto drop = std::move(tx); }  // last sender gone, values still queued
  // recv takes 0, 1 and 2; try_recv then finds 3, and recv_timeout finds 4 at once without
  // waiting.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), std::to_string(i));
  auto t = rx.try_recv();
  EXPECT_EQ(t.status, RecvStatus::Value);
  EXPECT_EQ(t.value, "3");
  auto u = rx.recv_timeout(1s);
  EXPECT_EQ(u.status, RecvStatus::Value);
  EXPECT_EQ(u.value, "4");
  // With the queue empty and no sender left, recv returns nullopt and the other two calls report
  // Closed rather than Empty.
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.recv_timeout(1s).status, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto value = std::make_shared<int>(7);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(value));
  EXPECT_TRUE(tx.connected());
  { auto drop = std::move(rx); }
  // The sender sees the receiver's drop at once, before any send is tried.
  EXPECT_FALSE(tx.connected());
  EXPECT_FALSE(tx.send(value));
  // A copy made after the close is just as disconnected as its source.
  Sender<std::shared_ptr<int>> copy = tx;
  EXPECT_FALSE(copy.send(value));
  // Neither the queued value nor the refused ones are kept alive.
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, ClosedOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>();
  auto copy = tx;
  Sender<int> assigned;
  assigned = copy;
  { auto drop = std::move(tx); }
  // tx is gone but copy and assigned still hold the channel open, so the empty queue reads as
  // Empty, not Closed.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  copy = Sender<int>{};  // assignment releases the old end
  // assigned, made by copy-assignment, still counts as a live sender.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  ASSERT_TRUE(assigned.send(1));
  { auto drop = std::move(assigned); }
  EXPECT_EQ(rx.recv(), 1);
  // Closed shows only after the queued 1 is taken and the last sender has gone.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, AWeakSenderNeitherKeepsTheChannelOpenNorSendsAfterTheClose) {
  auto [tx, rx] = make_channel<int>();
  // A weak sender may send while a strong one lives, but it does not itself keep the channel open.
  WeakSender<int> weak = tx.weak();
  ASSERT_TRUE(weak.send(1));
  ASSERT_TRUE(tx.send(2));
  { auto drop = std::move(tx); }
  // Once the only strong sender is gone the weak send fails, yet 1 and 2, queued before, are still
  // received.
  EXPECT_FALSE(weak.send(3));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);

  auto [tx2, rx2] = make_channel<int>();
  WeakSender<int> weak2 = tx2.weak();
  { auto drop = std::move(rx2); }
  // A weak sender also fails once the receiver is gone, and a default-built one never sends.
  EXPECT_FALSE(weak2.send(1));
  EXPECT_FALSE(WeakSender<int>{}.send(1));
}

TEST(Channel, EmptySendersAreHarmless) {
  Sender<int> none;
  EXPECT_FALSE(none.send(1));
  EXPECT_FALSE(none.connected());
  Sender<int> copy = none;  // copying an empty end gives an empty end
  EXPECT_FALSE(copy.send(1));
  auto [tx, rx] = make_channel<int>();
  Sender<int> moved_from = tx;
  Sender<int> taker = std::move(moved_from);
  // Copying a moved-from sender gives an empty end, while the sender that took over still reaches
  // the receiver.
  Sender<int> copy_of_moved = moved_from;
  EXPECT_FALSE(copy_of_moved.send(1));
  EXPECT_TRUE(taker.send(2));
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Channel, ReceiverMoveAssignmentClosesTheOldChannel) {
  auto [tx1, rx1] = make_channel<int>();
  auto [tx2, rx2] = make_channel<int>();
  ASSERT_TRUE(tx2.send(5));
  // Move-assigning drops rx1's own channel, so tx1 finds no receiver, and rx1 now reads channel
  // 2's queued 5.
  rx1 = std::move(rx2);
  EXPECT_FALSE(tx1.send(1));
  EXPECT_EQ(rx1.recv(), 5);
  EXPECT_EQ(rx2.try_recv().status, RecvStatus::Closed);  // moved-from end
}

TEST(Channel, BlockedReceiveWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    auto drop = std::move(tx);
  });
  // recv blocks until the thread drops the only sender about 50 ms later, then returns nullopt
  // instead of waiting forever.
  EXPECT_EQ(rx.recv(), std::nullopt);
  t.join();
}

TEST(Channel, TimedReceiveGivesUpWithoutClosing) {
  auto [tx, rx] = make_channel<int>();
  // Timing out while tx is still alive gives Empty, and the channel stays usable for the next
  // call.
  EXPECT_EQ(rx.recv_timeout(10ms).status, RecvStatus::Empty);
  std::thread t([&tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(9);
  });
  // The long timeout only bounds the wait; recv_timeout returns as soon as the value sent after 20
  // ms arrives.
  auto r = rx.recv_timeout(10s);
  t.join();
  EXPECT_EQ(r.status, RecvStatus::Value);
  EXPECT_EQ(r.value, 9);
}

TEST(Channel, ManySendersOnManyThreads) {
  // Eight threads each send 20,000 values, 160,000 in all.
  constexpr int kThreads = 8;
  constexpr int kEach = 20'000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, tx] {  // each thread owns a copy
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // Order holds per sender: values from one thread arrive in the order sent, though threads
    // interleave.
    ASSERT_EQ(v->second, next[v->first]) << "thread " << v->first << " out of order";
    ++next[v->first];
    ++total;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total, kThreads * kEach);
}

TEST(Channel, SendersRacingAReceiverThatGoes) {
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  std::atomic<int> stopped{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([tx, &stopped] {
      // Each thread sends until send fails, so the joins below return only if the receiver's drop
      // reaches every sender.
      while (tx.send(1)) {
      }
      ++stopped;
    });
  { auto drop = std::move(tx); }
  // The 1000 receives show the senders were running before the receiver goes.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rx.recv());
  { auto drop = std::move(rx); }
  for (auto& th : threads) th.join();  // every sender saw the receiver go
  EXPECT_EQ(stopped.load(), 4);
}

}  // namespace
}  // namespace quillterm
