// An unbounded channel: many senders, one receiver. A send fails once the
// receiver is gone; a receive reports Closed once every sender is gone and the
// queue is drained.
//
//   auto [tx, rx] = make_channel<int>();
//   std::thread([tx] { tx.send(1); }).detach();
//   if (auto v = rx.recv()) ...            // blocks; nullopt when closed
//   auto r = rx.try_recv();                // never blocks
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quillterm {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

enum class RecvStatus { Value, Empty, Closed };

template <class T>
struct TryRecv {
  RecvStatus status;
  std::optional<T> value;
};

template <class T>
class WeakSender;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    if (!s_) return;  // a copy of an empty (default or moved-from) end is empty
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiving end is gone (the value is dropped).
  bool send(T v) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(v));
    }
    s_->cv.notify_one();
    return true;
  }

  // True while the receiving end exists.
  bool connected() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

  // An end that can send but does not keep the channel open.
  WeakSender<T> weak() const { return WeakSender<T>(s_); }

 private:
  void release() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A sending end that does not count as a sender: the receiver sees the channel closed once the
// real senders are gone, and from then on a send here fails as well, so that nothing arrives
// after the close was seen.
template <class T>
class WeakSender {
 public:
  WeakSender() = default;
  explicit WeakSender(const std::shared_ptr<detail::ChannelState<T>>& s) : s_(s) {}

  // False when the receiving end or every real sender is gone (the value is dropped).
  bool send(T v) const {
    auto s = s_.lock();
    if (!s) return false;
    {
      std::lock_guard lk(s->mu);
      if (!s->receiver_alive || s->senders == 0) return false;
      s->queue.push_back(std::move(v));
    }
    s->cv.notify_one();
    return true;
  }

 private:
  std::weak_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  TryRecv<T> try_recv() {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard lk(s_->mu);
    if (!s_->queue.empty()) {
      TryRecv<T> r{RecvStatus::Value, std::move(s_->queue.front())};
      s_->queue.pop_front();
      return r;
    }
    return {s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Like recv, but gives up after `timeout` (status Empty).
  TryRecv<T> recv_timeout(std::chrono::milliseconds timeout) {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lk(s_->mu);
    bool ready =
        s_->cv.wait_for(lk, timeout, [&] { return !s_->queue.empty() || s_->senders == 0; });
    if (!ready) return {RecvStatus::Empty, std::nullopt};
    auto v = pop_locked();
    if (v) return {RecvStatus::Value, std::move(v)};
    return {RecvStatus::Closed, std::nullopt};
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    return v;
  }
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      drop.swap(s_->queue);  // values die outside the lock
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace quillterm
