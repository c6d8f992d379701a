#include "order_logger.hpp"

#include <fmt/core.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "diag.hpp"
#include "order_log_file.hpp"
#include "packed_order.hpp"

namespace quillterm {

namespace order_logger {

// --- the ledger -----------------------------------------------------------------------

struct LedgerEntry {
  std::uint32_t waiting = 0;  // copies queued or being written, in any log
  bool written = false;       // a copy is in the file
  bool lost = false;          // a copy was dropped, refused or left behind
};

class Ledger {
 public:
  std::size_t not_written() const {
    std::lock_guard lk(mu_);
    return not_written_;
  }

  // One more copy of each order waits; `into[i].entry` is set for `orders[i]`, whose packed
  // form `into[i].packed` already holds.
  void handed(std::string_view account_id, std::span<const Order> orders,
              std::span<WaitingOrder> into) {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const Order& o = orders[i];
      LedgerEntry& e = book_[o.version ? version_of(o) : copy_of(account_id, into[i].packed)];
      change(e, [](LedgerEntry& x) { ++x.waiting; });
      into[i].entry = &e;
    }
  }

  // Copies that stop waiting: written, or lost (dropped, refused, left).
  void settled(std::span<const WaitingOrder> orders, bool written) {
    std::lock_guard lk(mu_);
    for (const WaitingOrder& w : orders) settle_locked(*w.entry, written && !w.refused);
  }
  template <class Lists>
  void settled_lists(const Lists& lists, bool written) {
    std::lock_guard lk(mu_);
    for (const WaitingList& l : lists)
      for (const WaitingOrder& w : l.orders) settle_locked(*w.entry, written && !w.refused);
  }

 private:
  // What one entry stands for. An order with a version is counted by version: its copies
  // replace one another in the file, so the version is there once any of them is. An order
  // without a version (as Interactive Brokers reports them) gains a row for every copy, and
  // each content it is handed over with is counted on its own: a Filled copy left unwritten
  // is missing from the file however many Submitted copies of the order reached it. The same
  // content handed over again (a reconnect hands the open orders over once more) would only
  // repeat a row: once one such copy is in the file, nothing of that content is missing.
  struct Version {
    // The order's key; for an order without a version, its content (copy_of).
    std::string id;
    std::optional<std::int64_t> version;  // set exactly when `id` is a key
    friend bool operator==(const Version&, const Version&) = default;
  };
  struct Hash {
    std::size_t operator()(const Version& v) const {
      const std::size_t h = std::hash<std::string>{}(v.id);
      const std::size_t n = v.version ? std::hash<std::int64_t>{}(*v.version) + 1 : 0;
      return h ^ (n + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
  };

  static Version version_of(const Order& o) {
    const std::string* key = order_key(o);
    // An empty key is no key, as everywhere else; such orders share one entry per version.
    return {key != nullptr && !key->empty() ? *key : std::string(), o.version};
  }
  // Everything the copy's row is made of: the account it was handed over for (its length in
  // front, so that no other account and fields read the same) and the order's packed fields,
  // which are the row's columns and its JSON text; the key is among them. Kept for the run, as
  // the versions are: some hundred bytes for each state an order without a version was in.
  static Version copy_of(std::string_view account_id, const std::string& packed) {
    Version v{fmt::format("{}:", account_id.size()), std::nullopt};
    v.id.reserve(v.id.size() + account_id.size() + packed.size());
    v.id.append(account_id).append(packed);
    return v;
  }

  static bool counts(const LedgerEntry& e) { return !e.written && (e.waiting > 0 || e.lost); }
  template <class F>
  void change(LedgerEntry& e, F f) {
    const bool before = counts(e);
    f(e);
    const bool after = counts(e);
    not_written_ = not_written_ + (after ? 1 : 0) - (before ? 1 : 0);
  }
  void settle_locked(LedgerEntry& e, bool written) {
    change(e, [&](LedgerEntry& x) {
      --x.waiting;
      (written ? x.written : x.lost) = true;
    });
  }

  mutable std::mutex mu_;
  // Node-based: the entries the waiting orders point to stay where they are.
  std::unordered_map<Version, LedgerEntry, Hash> book_;
  std::size_t not_written_ = 0;
};

std::shared_ptr<Ledger> make_ledger() {
  return std::make_shared<Ledger>();
}

std::size_t not_written(const Ledger& ledger) {
  return ledger.not_written();
}

// --- the channel ----------------------------------------------------------------------

struct QueueState {
  QueueState(std::shared_ptr<Ledger> l, std::size_t b) : ledger(std::move(l)), bound(b) {}

  const std::shared_ptr<Ledger> ledger;
  const std::size_t bound;

  mutable std::mutex mu;
  std::condition_variable cv;  // orders came, the log is to end, the thread has ended
  std::deque<WaitingList> queue;
  std::size_t queued = 0;     // orders in `queue`
  std::size_t in_flight = 0;  // orders taken out to be written
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool ending = false;  // a Shutdown was sent
  bool finished = false;
  std::optional<std::string> trouble;

  void set_trouble(std::optional<std::string> t) {
    std::lock_guard lk(mu);
    trouble = std::move(t);
  }

  void mark_finished() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    cv.notify_all();
  }

  // Queues `list` behind the rest; past the bound the oldest queued orders go. The orders
  // being written at that moment are not among them: they may well be in the file already.
  bool push(WaitingList list) {
    const std::size_t n = list.orders.size();
    std::deque<WaitingList> dropped;
    std::vector<WaitingOrder> dropped_part;
    bool taken;
    {
      std::lock_guard lk(mu);
      taken = receiver_alive && !ending;
      if (taken) {
        queue.push_back(std::move(list));
        queued += n;
        while (queued + in_flight > bound) {
          WaitingList& front = queue.front();
          const std::size_t excess = queued + in_flight - bound;
          if (front.orders.size() <= excess) {
            queued -= front.orders.size();
            dropped.push_back(std::move(front));
            queue.pop_front();
          } else {
            const auto cut = front.orders.begin() + static_cast<std::ptrdiff_t>(excess);
            dropped_part.assign(std::make_move_iterator(front.orders.begin()),
                                std::make_move_iterator(cut));
            front.orders.erase(front.orders.begin(), cut);
            queued -= excess;
          }
        }
      }
    }
    if (!taken) {
      ledger->settled(list.orders, false);
      return false;
    }
    cv.notify_all();
    // Counted, and freed, outside the channel's lock.
    ledger->settled(dropped_part, false);
    ledger->settled_lists(dropped, false);
    return true;
  }
};

Sender::Sender(std::shared_ptr<QueueState> s) : s_(std::move(s)) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  ++s_->senders;
}

Sender::~Sender() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    --s_->senders;
  }
  s_->cv.notify_all();
}

bool Sender::send(LogEvent ev) const {
  if (!s_) return false;
  if (auto* orders = std::get_if<LogEvent::Orders>(&ev.value))
    return send_orders(orders->account_id, orders->orders);
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive || s_->ending) return false;
    s_->ending = true;
  }
  s_->cv.notify_all();
  return true;
}

bool Sender::send_orders(std::string_view account_id, std::span<const Order> orders) const {
  if (!s_ || orders.empty()) return s_ != nullptr;
  WaitingList list{std::string(account_id), std::vector<WaitingOrder>(orders.size())};
  for (std::size_t i = 0; i < orders.size(); ++i) list.orders[i].packed = pack_order(orders[i]);
  s_->ledger->handed(account_id, orders, list.orders);
  return s_->push(std::move(list));
}

Receiver::~Receiver() {
  if (!s_) return;
  std::deque<WaitingList> left;
  {
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    left.swap(s_->queue);
    s_->queued = 0;
  }
  s_->ledger->settled_lists(left, false);
}

std::pair<Sender, Receiver> make_channel(std::shared_ptr<Ledger> ledger, std::size_t bound) {
  auto s = std::make_shared<QueueState>(ledger ? std::move(ledger) : make_ledger(), bound);
  return {Sender(s), Receiver(s)};
}

// --- Done and the quit's report ---------------------------------------------------------

bool Done::finished() const {
  std::lock_guard lk(s_->mu);
  return s_->finished;
}

bool Done::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->finished; });
}

std::size_t Done::unwritten() const {
  return s_->ledger->not_written();
}

std::size_t Done::pending() const {
  std::lock_guard lk(s_->mu);
  return s_->queued + s_->in_flight;
}

std::optional<std::string> Done::trouble() const {
  std::lock_guard lk(s_->mu);
  return s_->trouble;
}

void QuitReport::add(std::shared_ptr<const Ledger> ledger) {
  if (ledger && std::find(ledgers_.begin(), ledgers_.end(), ledger) == ledgers_.end())
    ledgers_.push_back(std::move(ledger));
}

QuitReport::~QuitReport() {
  std::size_t n = 0;
  for (const auto& l : ledgers_) n += l->not_written();
  if (n > 0) diag::line(fmt::format("order log: {} orders not written", n));
}

// --- the thread -------------------------------------------------------------------------

namespace {

// How many orders one transaction takes at most: a commit per batch keeps the disk's
// flushes few, and a bound keeps one batch from holding the write lock for long.
constexpr std::size_t kMaxBatchOrders = 20'000;
// How long a log that could not write waits before it tries again.
constexpr std::chrono::milliseconds kRetryAfter{1000};

// The thread's hold on the channel.
class Intake {
 public:
  explicit Intake(QueueState& q) : q_(q) {}

  enum class Wake { Orders, End, Later };

  // Until orders are queued, or the log is to end with none left.
  Wake orders() {
    std::unique_lock lk(q_.mu);
    q_.cv.wait(lk, [&] { return !q_.queue.empty() || q_.ending || q_.senders == 0; });
    return q_.queue.empty() ? Wake::End : Wake::Orders;
  }
  // Until the log is to end, or `deadline`: what comes meanwhile only queues.
  Wake end_or(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(q_.mu);
    return q_.cv.wait_until(lk, deadline, [&] { return q_.ending || q_.senders == 0; })
               ? Wake::End
               : Wake::Later;
  }
  bool idle() const {
    std::lock_guard lk(q_.mu);
    return q_.queue.empty();
  }

  // The oldest lists, up to kMaxBatchOrders orders (at least one list).
  std::vector<WaitingList> take() {
    std::vector<WaitingList> batch;
    std::lock_guard lk(q_.mu);
    std::size_t n = 0;
    while (!q_.queue.empty() &&
           (batch.empty() || n + q_.queue.front().orders.size() <= kMaxBatchOrders)) {
      n += q_.queue.front().orders.size();
      batch.push_back(std::move(q_.queue.front()));
      q_.queue.pop_front();
    }
    q_.queued -= n;
    q_.in_flight += n;
    return batch;
  }
  // A batch the file stopped goes back in front, as it was.
  void put_back(std::vector<WaitingList>& batch) {
    std::lock_guard lk(q_.mu);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
      q_.queued += it->orders.size();
      q_.in_flight -= it->orders.size();
      q_.queue.push_front(std::move(*it));
    }
    batch.clear();
  }
  void written(std::vector<WaitingList>& batch) {
    q_.ledger->settled_lists(batch, true);
    std::size_t n = 0;
    for (const auto& l : batch) n += l.orders.size();
    {
      std::lock_guard lk(q_.mu);
      q_.in_flight -= n;
    }
    batch.clear();  // freed outside the lock
  }

 private:
  QueueState& q_;
};

// Writes what is queued, batch after batch. False when the file stopped a batch (it is back
// in the queue) or could not be opened.
bool write_queued(Intake& in, LogFile& file) {
  if (!file.open()) return false;
  for (;;) {
    auto batch = in.take();
    if (batch.empty()) {
      file.resumed();
      return true;
    }
    if (!file.write(batch)) {
      in.put_back(batch);
      return false;
    }
    in.written(batch);
  }
}

}  // namespace

std::filesystem::path default_db_path() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home != nullptr && is_valid_utf8(home)) ? home : ".";
  return base / ".local" / "share" / "quillterm" / "orders.db";
}

std::expected<void, std::string> logger_thread(Receiver rx, std::filesystem::path db_path) {
  QueueState& q = *rx.s_;
  Intake in(q);
  LogFile file(std::move(db_path), [&q](std::optional<std::string> t) { q.set_trouble(t); });
  // Opened at once, so that trouble shows before the first orders come.
  bool stopped = !write_queued(in, file);
  auto retry_at = std::chrono::steady_clock::now() + kRetryAfter;
  for (;;) {
    bool ending = false;
    if (stopped && !in.idle()) {
      // Orders wait for a file that could not be written: tried again after a quiet while,
      // and once more when the log is to end.
      ending = in.end_or(retry_at) == Intake::Wake::End;
    } else if (in.orders() == Intake::Wake::End) {
      break;
    }
    stopped = !write_queued(in, file);
    if (stopped) retry_at = std::chrono::steady_clock::now() + kRetryAfter;
    if (ending) break;
  }
  if (file.trouble()) return std::unexpected(*file.trouble());
  return {};
}

}  // namespace order_logger

std::expected<OrderLogger, std::string> OrderLogger::start(
    const std::function<void(std::thread)>& keep, std::shared_ptr<order_logger::Ledger> ledger) {
  auto path = order_logger::default_db_path();
  auto [tx, rx] = order_logger::make_channel(std::move(ledger));
  auto done = tx.done();
  try {
    std::thread t([rx = std::move(rx), path = std::move(path), done]() mutable {
      ::pthread_setname_np(::pthread_self(), "order-logger");
      const std::string where = path.string();
      try {
        // Its trouble has been written out as it came; what it returns says nothing new.
        (void)order_logger::logger_thread(std::move(rx), std::move(path));
      } catch (...) {
        // Out of memory inside the logger ends the log, not the terminal.
        diag::line(fmt::format("order log: {}: out of memory", where));
      }
      done.s_->mark_finished();
    });
    if (keep)
      keep(std::move(t));
    else
      t.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(
        fmt::format("Failed to spawn order-logger thread: {}", e.code().message()));
  }
  return OrderLogger(std::move(tx));
}

void OrderLogger::log_orders(std::string_view account_id, std::span<const Order> orders) const {
  (void)tx_.send_orders(account_id, orders);
}

order_logger::Done OrderLogger::shutdown() const {
  (void)tx_.send(LogEvent{LogEvent::Shutdown{}});
  return done();
}

}  // namespace quillterm
