#include "packed_order.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace quillterm::order_logger {

namespace {

// The fields in the order they are packed. Both directions walk the same lists, so that a
// field added to one is added to the other.
template <class O, class F>
void order_fields(O& o, F&& f) {
  f(o.account);
  f(o.orderId);
  f(o.orderCode);
  f(o.version);
  f(o.clientOrderId);
  f(o.actionCode);
  f(o.legCount);
  f(o.type);
  f(o.instrument);
  f(o.status);
  f(o.finalStatus);
  f(o.side);
  f(o.tif);
  f(o.legs);
  f(o.issueTime);
  f(o.transactionTime);
  f(o.orderChainId);
  f(o.quantity);
  f(o.limitPrice);
  f(o.averagePrice);
  f(o.filledQuantity);
  f(o.remainingQuantity);
  f(o.rejectReason);
  f(o.timeInForce);
}

template <class L, class F>
void leg_fields(L& l, F&& f) {
  f(l.instrument);
  f(l.positionEffect);
  f(l.price);
  f(l.legRatio);
  f(l.quantity);
  f(l.filledQuantity);
  f(l.remainingQuantity);
  f(l.averagePrice);
}

// Each record starts with a mask of its present fields; then the present values follow, texts
// and lists with their length in front (7 bits a byte), numbers as their 8 bytes.
class Writer {
 public:
  std::string out;

  template <class R, class Fields>
  void record(const R& r, Fields fields) {
    const std::size_t at = out.size();
    out.append(4, '\0');
    std::uint32_t mask = 0;
    int bit = 0;
    fields(r, [&](const auto& field) {
      if (field) {
        mask |= std::uint32_t{1} << bit;
        value(*field);
      }
      ++bit;
    });
    std::memcpy(out.data() + at, &mask, sizeof mask);
  }

 private:
  void length(std::size_t n) {
    while (n >= 0x80) {
      out += static_cast<char>((n & 0x7f) | 0x80);
      n >>= 7;
    }
    out += static_cast<char>(n);
  }
  void value(const std::string& s) {
    length(s.size());
    out += s;
  }
  void value(bool b) { out += b ? '\1' : '\0'; }
  template <class N>
  requires std::is_arithmetic_v<N>
  void value(N n) {
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    out.append(bytes, sizeof n);
  }
  void value(const std::vector<OrderLeg>& legs) {
    length(legs.size());
    for (const OrderLeg& l : legs) record(l, [](const auto& r, auto&& f) { leg_fields(r, f); });
  }
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  template <class R, class Fields>
  void record(R& r, Fields fields) {
    std::uint32_t mask = 0;
    take(&mask, sizeof mask);
    int bit = 0;
    fields(r, [&](auto& field) {
      if (mask & (std::uint32_t{1} << bit)) value(field.emplace());
      ++bit;
    });
  }

 private:
  void take(void* to, std::size_t n) {
    // Packed by this program, in this process: a short buffer is a fault of ours, and the
    // order then comes back with what could be read.
    n = std::min(n, in_.size());
    std::memcpy(to, in_.data(), n);
    in_.remove_prefix(n);
  }
  std::size_t length() {
    std::size_t n = 0;
    for (int shift = 0; !in_.empty(); shift += 7) {
      const auto byte = static_cast<unsigned char>(in_.front());
      in_.remove_prefix(1);
      n |= static_cast<std::size_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return n;
  }
  void value(std::string& s) {
    const std::size_t n = std::min(length(), in_.size());
    s.assign(in_.data(), n);
    in_.remove_prefix(n);
  }
  void value(bool& b) {
    char c = 0;
    take(&c, 1);
    b = c != 0;
  }
  template <class N>
  requires std::is_arithmetic_v<N>
  void value(N& n) { take(&n, sizeof n); }
  void value(std::vector<OrderLeg>& legs) {
    const std::size_t n = length();
    for (std::size_t i = 0; i < n && !in_.empty(); ++i)
      record(legs.emplace_back(), [](auto& r, auto&& f) { leg_fields(r, f); });
  }

  std::string_view in_;
};

}  // namespace

std::string pack_order(const Order& o) {
  Writer w;
  w.record(o, [](const auto& r, auto&& f) { order_fields(r, f); });
  w.out.shrink_to_fit();
  return std::move(w.out);
}

Order unpack_order(std::string_view packed) {
  Order o;
  Reader r(packed);
  r.record(o, [](auto& rec, auto&& f) { order_fields(rec, f); });
  return o;
}

}  // namespace quillterm::order_logger
