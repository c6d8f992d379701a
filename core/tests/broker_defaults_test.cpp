// What a back end gets from the broker interface without overriding an
// operation, and the stream contract of a streamer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "broker.hpp"

namespace quillterm {
namespace {

// Overrides only what the interface leaves without a default.
class BareHandle final : public BrokerHandle {
 public:
  Result<std::string> place_order(const std::string&, const std::string&, double,
                                  const std::string&, std::optional<double>, std::optional<double>,
                                  const std::string&, const std::optional<std::string>&,
                                  const std::optional<std::string>&) const override {
    return "placed";
  }
  Result<std::string> cancel_order(const std::string&, const std::string&) const override {
    return "cancelled";
  }
  Result<std::string> close_position(const std::string&, const std::string&) const override {
    return "closed";
  }
  Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) const override {
    return std::vector<SymbolSuggest>{};
  }
  Result<Instrument> get_instrument_info(const std::string&) const override { return Instrument{}; }
  Result<void> switch_account(const std::string&) const override { return {}; }
  std::string broker_name() const override { return "bare"; }
};

void expect_not_supported(const Result<void>& r, const char* op) {
  ASSERT_FALSE(r) << op;
  ASSERT_TRUE(r.error().is<Error::Http>()) << op;
  EXPECT_EQ(std::get<Error::Http>(r.error().value).message, "Short locate not supported") << op;
  EXPECT_EQ(r.error().to_string(), "HTTP error: Short locate not supported") << op;
}

TEST(BrokerHandleDefaults, AnswersOfAHandleThatOverridesNothingOptional) {
  std::shared_ptr<const BrokerHandle> h = std::make_shared<BareHandle>();

  // No fetch offered: no list at all, which a refresh tells apart from an empty one.
  auto orders = h->get_orders();
  ASSERT_TRUE(orders);
  EXPECT_FALSE(orders->has_value());
  auto positions = h->get_positions();
  ASSERT_TRUE(positions);
  EXPECT_FALSE(positions->has_value());
  EXPECT_EQ(h->connection_lost_reason(), std::nullopt);

  EXPECT_TRUE(h->subscribe_quotes({"AAPL", "MSFT"}));
  EXPECT_TRUE(h->subscribe_depth({"AAPL"}, {"MSFT"}));
  EXPECT_TRUE(h->subscribe_timeandsale({}, {"AAPL"}));
  EXPECT_TRUE(h->request_order_history(0, 1'700'000'000'000));
  // Nothing to follow: its account changes only through its own switch.
  EXPECT_TRUE(h->follow_account(Account{.id = "A2", .paperMoney = false}));

  expect_not_supported(h->request_short_locate("AAPL", 100), "request_short_locate");
  expect_not_supported(h->accept_short_locate("L1"), "accept_short_locate");
  expect_not_supported(h->decline_short_locate("L1"), "decline_short_locate");

  h->disconnect();
  h->disconnect();  // no effect, and again no effect
  EXPECT_EQ(h->broker_name(), "bare");
  EXPECT_TRUE(h->get_orders());
}

// A streamer whose thread sends until the receiving end is gone.
class CountingStreamer final : public BrokerStreamer {
 public:
  explicit CountingStreamer(std::shared_ptr<std::atomic<int>> sent) : sent_(std::move(sent)) {}
  Result<StreamStart> start() && override {
    auto [tx, rx] = make_channel<BrokerEvent>();
    std::thread t([tx = std::move(tx), sent = sent_] {
      while (tx.send(BrokerEvent{BrokerEvent::Idle{}})) ++*sent;
    });
    return StreamStart{std::move(rx), std::move(t)};
  }

 private:
  std::shared_ptr<std::atomic<int>> sent_;
};

TEST(BrokerStreamer, StreamThreadEndsWhenTheReceiverIsDropped) {
  auto sent = std::make_shared<std::atomic<int>>(0);
  BrokerSession session{AppState::make(), std::make_shared<BareHandle>(),
                        std::make_unique<CountingStreamer>(sent)};
  auto started = std::move(*session.streamer).start();
  ASSERT_TRUE(started);
  auto ev = started->events.recv();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->is<BrokerEvent::Idle>());
  std::thread thread = std::move(started->thread);
  started->events = Receiver<BrokerEvent>{};  // drop the receiving end
  thread.join();                              // the thread noticed and ended
  EXPECT_GE(sent->load(), 1);
}

}  // namespace
}  // namespace quillterm
