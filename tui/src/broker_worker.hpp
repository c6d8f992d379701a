// The broker calls the UI thread must not wait for: the quote subscription that follows the
// selection, and the order history asked again after an order of unknown outcome. Each runs on
// a thread of the connection's own, so that moving the selection or opening the order entry
// never waits for a link that is slow or stalled; what fails comes back as a text for the
// status line.
//
//   auto worker = BrokerWorker::start(handle, [&](std::thread t) { app.background.keep(...); });
//   worker->subscribe_quotes("AAPL");            // returns at once; the latest symbol wins
//   for (auto& text : worker->take_failures()) app.status = text;
//   worker->stop();                              // the thread ends after the call it is in
//
// A call in progress is not cut short here: ending the link (the handle's disconnect) ends it.
// The worker is used from the UI thread; its thread holds the handle until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker.hpp"

namespace quillterm {

class BrokerWorker {
 public:
  // Starts the thread and hands it to `keep`; nothing when no thread can be started.
  static std::optional<BrokerWorker> start(std::shared_ptr<const BrokerHandle> handle,
                                           const std::function<void(std::thread)>& keep);

  BrokerWorker(BrokerWorker&&) noexcept = default;
  // The worker replaced is stopped.
  BrokerWorker& operator=(BrokerWorker&& other) noexcept;
  BrokerWorker(const BrokerWorker&) = delete;
  BrokerWorker& operator=(const BrokerWorker&) = delete;
  // Stops the thread (see stop()).
  ~BrokerWorker();

  // Subscribes the symbol's quotes. A symbol that was asked for while another subscription
  // was going on replaces any asked for before it: only the symbol selected last matters.
  void subscribe_quotes(std::string symbol) const;
  // Asks for the order history of this range (the latest range asked for is kept).
  void request_order_history(std::int64_t from_ms, std::int64_t to_ms) const;
  // The texts of the calls that failed since the last look, oldest first.
  std::vector<std::string> take_failures() const;
  // Nothing more is called; the thread ends once the call it is in returns.
  void stop() const;

 private:
  struct Shared;
  explicit BrokerWorker(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  static void run(const std::shared_ptr<Shared>& s,
                  const std::shared_ptr<const BrokerHandle>& handle);
  std::shared_ptr<Shared> s_;  // null once moved from
};

}  // namespace quillterm
