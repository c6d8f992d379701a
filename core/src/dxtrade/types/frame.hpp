// Atmosphere framing of the DXtrade stream: one WebSocket text frame in, the
// decoded messages and the frame's tracking id out. Messages become broker
// events with DxTradeMessage::into_broker_events (message.hpp).
//
//   AtmosphereFrame f = parse_atmosphere_frame(text);   // never fails
//   if (f.tracking_id) keep(*f.tracking_id);
//   for (auto& m : f.messages)
//     for (auto& ev : std::move(m).into_broker_events()) send(std::move(ev));
//
// A frame holds '|'-separated parts: message-length prefixes, the tracking id
// (first frame only) and JSON envelopes. A digit-only prefix followed by '|'
// and at least that many characters (UTF-16 code units, as the platform counts
// them) delimits exactly one message, so a message whose JSON contains '|', or
// two tracked messages back to back ("12|{...}15|{...}"), arrive whole. A
// prefix is believed only when the text it covers ends at the end of the
// frame, at a '|' or at the next prefix, and the covered text is kept whole
// only when it is exactly one envelope; any other text (covered or not) is
// split at every '|'. So every message that a plain split at '|' finds is
// found here too. Malformed parts are dropped (with a diagnostic line when the
// debug switch is on).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dxtrade/types/message.hpp"

namespace quillterm::dxtrade::types {

struct AtmosphereFrame {
  std::vector<DxTradeMessage> messages;    // in the order of their parts
  std::optional<std::string> tracking_id;  // 36 hex digits and dashes
};

AtmosphereFrame parse_atmosphere_frame(std::string_view text);

// Characters of a UTF-8 text, as diagnostic lines count and cut them: a byte
// that starts no valid sequence counts as one character of its own.
std::size_t utf8_char_count(std::string_view s);
// The first `n` characters of `s`; never ends inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

}  // namespace quillterm::dxtrade::types
