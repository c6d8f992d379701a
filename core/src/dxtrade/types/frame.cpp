#include "dxtrade/types/frame.hpp"

#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "diag.hpp"

namespace quillterm::dxtrade::types {

namespace {

// Length in bytes of the valid UTF-8 sequence at s[i], or 0 when none starts
// there (the same rules as is_valid_utf8: no overlongs, no surrogates).
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_tracking_id(std::string_view s) {
  return s.size() == 36 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == '-';
         });
}

// More digits than this cannot be the length of anything a frame holds.
constexpr std::size_t kMaxPrefixDigits = 18;

class FrameParser {
 public:
  explicit FrameParser(std::string_view text) : text_(text), debug_(debug_enabled()) {}

  AtmosphereFrame run() {
    const std::size_t len = text_.size();
    std::size_t pos = 0;
    for (;;) {
      std::size_t bar = text_.find('|', pos);
      std::size_t seg_end = bar == std::string_view::npos ? len : bar;
      std::string_view seg = text_.substr(pos, seg_end - pos);
      if (bar != std::string_view::npos && is_digits(seg) && seg.size() <= kMaxPrefixDigits) {
        std::uint64_t n = 0;
        for (char c : seg) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        std::size_t start = bar + 1;
        if (auto end = advance_units(start, n); end && is_boundary(*end)) {
          covered(text_.substr(start, *end - start));
          pos = *end;  // always past `bar`, so the loop moves on
          continue;
        }
      }
      part(seg);
      if (bar == std::string_view::npos) break;
      pos = bar + 1;
    }
    return std::move(out_);
  }

 private:
  // The byte position `n` UTF-16 code units after `start`, or nothing when
  // the frame is shorter or that position falls inside a surrogate pair.
  std::optional<std::size_t> advance_units(std::size_t start, std::uint64_t n) {
    // A code unit takes at least one byte.
    if (n > text_.size() - start) return std::nullopt;
    if (ascii()) return start + static_cast<std::size_t>(n);
    build_units();
    if (units_.empty()) return std::nullopt;
    std::uint64_t target = units_[start] + n;
    auto it =
        std::lower_bound(units_.begin() + static_cast<std::ptrdiff_t>(start), units_.end(), target);
    if (it == units_.end() || *it != target) return std::nullopt;
    return static_cast<std::size_t>(it - units_.begin());
  }

  bool ascii() {
    if (!ascii_)
      ascii_ = std::all_of(text_.begin(), text_.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return *ascii_;
  }

  // units_[i]: UTF-16 code units of the whole characters before byte i (the
  // bytes inside a character share the value of its first byte), so a
  // binary search finds the byte where a count of code units ends. Built once
  // per frame, and only for frames that are not plain ASCII.
  void build_units() {
    if (units_built_) return;
    units_built_ = true;
    if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) return;
    units_.resize(text_.size() + 1);
    std::uint32_t u = 0;
    std::size_t i = 0;
    while (i < text_.size()) {
      std::size_t n = utf8_seq_len(text_, i);
      std::uint32_t w = n == 4 ? 2 : 1;  // a byte of no sequence counts as one unit
      if (n == 0) n = 1;
      for (std::size_t k = 0; k < n; ++k) units_[i + k] = u;
      u += w;
      i += n;
    }
    units_[text_.size()] = u;
  }

  // Where a believed message may end: the end of the frame, a separator, or
  // the next length prefix.
  bool is_boundary(std::size_t end) const {
    if (end == text_.size() || text_[end] == '|') return true;
    std::size_t i = end;
    while (i < text_.size() && i - end <= kMaxPrefixDigits && text_[i] >= '0' && text_[i] <= '9')
      ++i;
    return i > end && i - end <= kMaxPrefixDigits && i < text_.size() && text_[i] == '|';
  }

  // The text of one believed message. When it is exactly one envelope it is
  // kept whole, '|' inside its strings and all. Anything else (the protocol
  // parts of the first frame: tracking id, server time, padding; or digits
  // that only happen to equal the length of what follows) is split at '|'
  // like uncovered text, so a prefix never loses a message the plain split
  // would find.
  void covered(std::string_view c) {
    auto first = c.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && (c[first] == '{' || c[first] == '[') &&
        c.find('|') != std::string_view::npos) {
      if (auto env = decode_envelope(c)) {
        message(std::move(*env));
        return;
      }
    }
    std::size_t pos = 0;
    for (;;) {
      std::size_t bar = c.find('|', pos);
      if (bar == std::string_view::npos) {
        part(c.substr(pos));
        return;
      }
      part(c.substr(pos, bar - pos));
      pos = bar + 1;
    }
  }

  void part(std::string_view p) {
    if (p.empty() || is_digits(p)) return;  // separators and length prefixes
    if (!out_.tracking_id && is_tracking_id(p)) {
      out_.tracking_id = std::string(p);
      return;
    }
    auto env = decode_envelope(p);
    if (!env) {
      if (debug_) {
        if (p.front() == '{')
          diag::line(fmt::format("[ws] Failed to parse envelope: {} | raw: {}", env.error().message,
                                 utf8_prefix(p, 300)));
        else
          diag::line(fmt::format("[ws] Non-JSON frame part ({} chars): {}", utf8_char_count(p),
                                 utf8_prefix(p, 200)));
      }
      return;
    }
    message(std::move(*env));
  }

  void message(WsEnvelope&& env) {
    if (debug_)
      diag::line(fmt::format("[ws] Got message type={} accountId={}", env.type,
                             json::write_compact(env.accountId)));
    out_.messages.push_back(std::move(env).into_message());
  }

  std::string_view text_;
  bool debug_;
  AtmosphereFrame out_;
  std::optional<bool> ascii_;
  bool units_built_ = false;
  std::vector<std::uint32_t> units_;
};

LadderLevel to_level(LadderLevelWire&& w) {
  LadderLevel l;
  l.price = w.price;
  l.size = w.size;
  l.exchanges.reserve(w.marketMakerTOs.size());
  for (auto& e : w.marketMakerTOs) l.exchanges.emplace_back(std::move(e.exchangeCode), e.size);
  return l;
}

std::vector<LadderLevel> to_levels(std::vector<LadderLevelWire>&& ws) {
  std::vector<LadderLevel> out;
  out.reserve(ws.size());
  for (auto& w : ws) out.push_back(to_level(std::move(w)));
  return out;
}

void price_updates(std::vector<PriceQuote>&& quotes, std::vector<BrokerEvent>& out) {
  out.reserve(quotes.size());
  for (auto& q : quotes) out.push_back(BrokerEvent{BrokerEvent::PriceUpdate{std::move(q)}});
}

struct ToEvents {
  std::vector<BrokerEvent>& out;

  void emit(auto&& ev) { out.push_back(BrokerEvent{std::move(ev)}); }

  void operator()(DxTradeMessage::Accounts& m) {
    BrokerEvent::Accounts ev;
    ev.accounts.reserve(m.accounts.size());
    for (auto& a : m.accounts) ev.accounts.push_back(std::move(a).into_normalized());
    if (m.current) ev.current = std::move(*m.current).into_normalized();
    emit(std::move(ev));
  }
  void operator()(DxTradeMessage::AccountSwitched& m) {
    emit(BrokerEvent::AccountSwitched{std::move(m.account_id)});
  }
  void operator()(DxTradeMessage::AccountMetrics& m) {
    emit(BrokerEvent::AccountMetrics{std::move(m.metrics), std::move(m.account_id)});
  }
  void operator()(DxTradeMessage::Orders& m) {
    emit(BrokerEvent::Orders{std::move(m.account_id), std::move(m.orders)});
  }
  void operator()(DxTradeMessage::Positions& m) {
    emit(BrokerEvent::Positions{std::move(m.account_id), std::move(m.positions)});
  }
  void operator()(DxTradeMessage::Instruments& m) {
    emit(BrokerEvent::Instruments{std::move(m.instruments)});
  }
  void operator()(DxTradeMessage::Quote& m) { price_updates(std::move(m.quotes), out); }
  void operator()(DxTradeMessage::Trade& m) { price_updates(std::move(m.quotes), out); }
  void operator()(DxTradeMessage::Summary& m) { price_updates(std::move(m.quotes), out); }
  void operator()(DxTradeMessage::ShortLocateDestinations& m) {
    emit(BrokerEvent::ShortLocateDestinations{std::move(m.codes)});
  }
  void operator()(DxTradeMessage::ShortLocateUpdate& m) {
    emit(BrokerEvent::ShortLocateUpdate{std::move(m.request)});
  }
  void operator()(DxTradeMessage::ShortLocateOrders& m) {
    out.reserve(m.requests.size());
    for (auto& r : m.requests) emit(BrokerEvent::ShortLocateUpdate{std::move(r)});
  }
  void operator()(DxTradeMessage::DefaultRoutes& m) {
    emit(BrokerEvent::DefaultRoutes{std::move(m.routes)});
  }
  void operator()(DxTradeMessage::UserSettings& m) {
    emit(BrokerEvent::UserSettings{std::move(m.settings)});
  }
  void operator()(DxTradeMessage::Ladder& m) {
    // Only the order-by-order book is shown; the composite views are dropped.
    for (auto& book : m.books) {
      if (book.orderBookSymbol.modelFilter != "ORDER") continue;
      emit(BrokerEvent::Ladder{std::move(book.orderBookSymbol.symbol),
                               to_levels(std::move(book.bids)), to_levels(std::move(book.asks))});
    }
  }
  void operator()(DxTradeMessage::TimeAndSale& m) {
    for (auto& s : m.symbols)
      for (auto& print : s.list)
        emit(BrokerEvent::TimeAndSale{s.symbol, std::move(print.exchangeCode).value_or(""),
                                      print.time, print.price, print.size});
  }
  void operator()(DxTradeMessage::OrderRejection& m) {
    emit(BrokerEvent::OrderRejection{std::move(m.code), std::move(m.symbol), std::move(m.reason)});
  }
  void operator()(DxTradeMessage::Unknown& m) {
    if (debug_enabled())
      diag::line(fmt::format("[ws] Unhandled message type={} body={}", m.message_type,
                             utf8_prefix(json::write_compact(m.body), 200)));
  }
};

}  // namespace

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(1, utf8_seq_len(s, i));
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k)
    i += std::max<std::size_t>(1, utf8_seq_len(s, i));
  return s.substr(0, i);
}

// Decoding a frame of megabytes (a day's orders in one ORDERS message) builds
// a JSON tree many times the text's size. Once it is gone the allocator would
// keep its pages for later, so one large frame would stay with the process
// for good: they go back to the system instead.
constexpr std::size_t kLargeFrame = std::size_t{1} << 20;

AtmosphereFrame parse_atmosphere_frame(std::string_view text) {
  AtmosphereFrame frame = FrameParser(text).run();
  if (text.size() >= kLargeFrame) ::malloc_trim(0);
  return frame;
}

std::vector<BrokerEvent> DxTradeMessage::into_broker_events() && {
  std::vector<BrokerEvent> out;
  std::visit(ToEvents{out}, value);
  return out;
}

}  // namespace quillterm::dxtrade::types
