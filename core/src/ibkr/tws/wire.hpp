// The TWS API wire format: length-prefixed frames of NUL-terminated text fields.
//
// Pure code, no I/O: the connection feeds received bytes into a FrameSplitter, reads each
// payload with a FieldReader (through the decoders of messages.hpp) and writes requests built
// with a MessageBuilder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillterm::ibkr::tws::wire {

// We announce v100..193 and accept only 193: the newest text-only layout before the fields we
// read change (see the protocol notes). 100 lets an older TWS finish the handshake so that we
// can tell the user why we refuse it.
inline constexpr int kMinVersion = 100;
inline constexpr int kServerVersion = 193;

// Official clients treat longer frames as a broken stream; so do we.
inline constexpr std::size_t kMaxPayload = 0xFFFFFF;

// The "unset" markers the official client writes for unset ints and doubles.
inline constexpr std::string_view kUnsetInt = "2147483647";
inline constexpr std::string_view kUnsetDouble = "1.7976931348623157e+308";

// "API\0", then the length-prefixed version range "v100..193".
std::string opening();

// Builds one request frame. Text fields must be printable ASCII: anything else (a NUL above all,
// which would split the field and shift every later one) is refused, and the first refused
// field is kept in problem().
class MessageBuilder {
 public:
  MessageBuilder& text(std::string_view value);
  MessageBuilder& integer(long long value);
  MessageBuilder& flag(bool value) { return integer(value ? 1 : 0); }
  // Shortest decimal that reads back as the same double, never in exponent form.
  MessageBuilder& real(double value);
  // Empty when absent.
  MessageBuilder& real(std::optional<double> value);
  // A field written exactly as given (the unset markers); not validated.
  MessageBuilder& literal(std::string_view value);
  MessageBuilder& empty() { return literal({}); }

  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }
  std::size_t field_count() const { return fields_; }
  // The 4-byte big-endian length followed by the payload.
  std::string frame() const;

 private:
  std::string payload_;
  std::size_t fields_ = 0;
  std::string problem_;
};

// True when every byte is printable ASCII (0x20..0x7E).
bool is_printable_ascii(std::string_view text);

// Splits the received byte stream into frame payloads. Memory grows only with the bytes fed in,
// never with a length a frame header claims, and a header claiming more than kMaxPayload marks
// the stream as broken for good.
class FrameSplitter {
 public:
  void feed(std::string_view bytes);
  // The next complete payload, valid until the next call of feed() or next(); nothing while a
  // frame is incomplete or the stream is broken.
  std::optional<std::string_view> next();
  bool broken() const { return broken_; }
  // The length of the frame header that broke the stream.
  std::uint32_t broken_length() const { return broken_length_; }
  // Bytes received and not yet returned as a payload.
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool broken_ = false;
  std::uint32_t broken_length_ = 0;
};

// Reads the fields of one payload in order. Every field ends with a NUL; bytes after the last
// NUL are not a field and are ignored, as the official clients do. A read past the last field
// or of a value that does not parse marks the reader failed (the first failure is kept) and
// yields an empty or zero value, so a decoder can read a whole layout and check failed() once.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload) : rest_(payload) {}

  // The raw next field.
  std::string_view next();
  std::string text() { return std::string(next()); }
  // Text with TWS's \uXXXX escapes of non-ASCII characters decoded to UTF-8.
  std::string unescaped_text();
  void skip(std::uint64_t count);

  // Decimal integers; an empty field reads as 0.
  int i32();
  std::int64_t i64();
  // Empty and 2147483647 read as absent.
  std::optional<int> optional_i32();
  // Integer text, non-zero is true, empty is false.
  bool boolean();
  // Empty reads as 0, the max double as NaN; Infinity and -Infinity are accepted.
  double real();
  // Empty and the max double read as absent.
  std::optional<double> optional_real();
  // Quantities: the unset markers read as NaN.
  double decimal();

  bool at_end() const { return rest_.find('\0') == std::string_view::npos; }
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Index of the next field to be read.
  std::size_t index() const { return index_; }

 private:
  void fail(std::string why);
  std::optional<double> parse_real(std::string_view field);

  std::string_view rest_;
  std::size_t index_ = 0;
  std::string error_;
};

// Decodes TWS's \uXXXX escapes (surrogate pairs included) to UTF-8; malformed escapes stay as
// they are.
std::string unescape_unicode(std::string_view text);

}  // namespace quillterm::ibkr::tws::wire
