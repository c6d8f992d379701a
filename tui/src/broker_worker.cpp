/*
 * Runs the quote subscription and the order-history request on a thread per connection, so the UI
 * thread never waits on the link. The UI thread writes each request into a slot of the shared
 * state under the mutex and wakes the thread. The thread takes every waiting slot at once, makes
 * the calls without the lock, and queues failure texts for take_failures(). stop() sets a flag the
 * thread checks before and after each round of calls.
 */
#include "broker_worker.hpp"

#include <fmt/core.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "debug_log.hpp"

namespace quillterm {

// Held by both the worker and its thread, so it lives on while the thread is still in a call after
// the worker is gone.
struct BrokerWorker::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex: the work waiting, the failures not yet taken, the stop.
  std::optional<std::string> symbol;
  std::optional<std::pair<std::int64_t, std::int64_t>> history;
  std::vector<std::string> failures;
  bool stopped = false;
};

void BrokerWorker::run(const std::shared_ptr<Shared>& s,
                       const std::shared_ptr<const BrokerHandle>& handle) {
  for (;;) {
    std::optional<std::string> symbol;
    std::optional<std::pair<std::int64_t, std::int64_t>> history;
    {
      std::unique_lock lock(s->mutex);
      // Wakes only for a stop or waiting work; a stop wins, and work still waiting is then never
      // called.
      s->wake.wait(lock, [&] { return s->stopped || s->symbol || s->history; });
      if (s->stopped) return;
      // Both slots are emptied here, so a request made during the calls below fills a slot again
      // and runs on the next round.
      symbol = std::exchange(s->symbol, std::nullopt);
      history = std::exchange(s->history, std::nullopt);
    }
    std::optional<std::string> failed;
    if (symbol) {
      if (auto r = handle->subscribe_quotes({*symbol}); !r)
        failed = fmt::format("Quote subscription for {} failed: {}", *symbol, r.error());
    }
    std::optional<std::string> history_failed;
    if (history) {
      if (auto r = handle->request_order_history(history->first, history->second); !r) {
        debug_log::linef("request_order_history failed: {}", r.error());
        history_failed = fmt::format("Order history request failed: {}", r.error());
      }
    }
    std::lock_guard lock(s->mutex);
    if (s->stopped) return;  // nobody is told of what failed after the connection ended
    if (failed) s->failures.push_back(std::move(*failed));
    if (history_failed) s->failures.push_back(std::move(*history_failed));
  }
}

std::optional<BrokerWorker> BrokerWorker::start(std::shared_ptr<const BrokerHandle> handle,
                                                const std::function<void(std::thread)>& keep) {
  auto s = std::make_shared<Shared>();
  try {
    // The thread holds its own references to the state and the handle, keeping the handle alive
    // until it returns.
    keep(std::thread([s, handle = std::move(handle)] { run(s, handle); }));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return BrokerWorker(std::move(s));
}

BrokerWorker::~BrokerWorker() {
  stop();
}

BrokerWorker& BrokerWorker::operator=(BrokerWorker&& other) noexcept {
  if (this != &other) {
    stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

void BrokerWorker::subscribe_quotes(std::string symbol) const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    // Overwrites a symbol not yet taken: asking for A and then B before the thread wakes
    // subscribes only B.
    s_->symbol = std::move(symbol);
  }
  s_->wake.notify_one();
}

void BrokerWorker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->history = std::pair(from_ms, to_ms);
  }
  s_->wake.notify_one();
}

std::vector<std::string> BrokerWorker::take_failures() const {
  if (!s_) return {};
  std::lock_guard lock(s_->mutex);
  return std::exchange(s_->failures, {});
}

void BrokerWorker::stop() const {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mutex);
    s_->stopped = true;
  }
  s_->wake.notify_one();
}

}  // namespace quillterm
