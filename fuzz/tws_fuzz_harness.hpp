// One fuzz input through the TWS frame splitter and message decoder, with the properties the
// client relies on checked. Shared by the libFuzzer target and the regression test that
// replays what fuzzing found.
//
// Input layout: the first byte picks the mode. Odd: the rest is one frame payload, decoded
// directly (reaches every decoder quickly). Even: the rest is a received byte stream, fed to
// the splitter in reads of (byte / 2 + 1) bytes, and compared with the same stream fed at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/wire.hpp"

namespace tws_fuzz {

namespace msg = quillterm::ibkr::tws::msg;
namespace wire = quillterm::ibkr::tws::wire;

// Empty when every property holds, else what broke.
inline std::string check_decoded(const msg::Incoming& m, std::size_t payload_size) {
  if (auto* bad = std::get_if<msg::Malformed>(&m)) {
    if (bad->reason.empty()) return "a malformed message without a reason";
  }
  if (auto* n = std::get_if<quillterm::ibkr::tws::Notice>(&m)) {
    if (n->kind != quillterm::ibkr::tws::classify_notice(n->id, n->code)) {
      return "notice kind differs from its classification";
    }
    // \uXXXX decoding turns 6 bytes into at most 4.
    if (n->message.size() > payload_size) return "a notice text longer than its frame";
  }
  if (auto* a = std::get_if<msg::ManagedAccounts>(&m)) {
    for (const auto& id : msg::split_accounts(a->accountsList)) {
      if (id.empty() || id.front() == ' ' || id.back() == ' ' ||
          id.find(',') != std::string::npos) {
        return "an account id with a comma, a blank edge or nothing in it";
      }
    }
  }
  if (auto* s = std::get_if<msg::SymbolSamples>(&m)) {
    // Every description takes at least 8 fields, each at least one byte.
    if (s->descriptions.size() * 8 > payload_size) return "more descriptions than fields";
  }
  return {};
}

inline std::string run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode & 1) return check_decoded(msg::decode(input), input.size());

  const std::size_t chunk = static_cast<std::size_t>(mode >> 1) + 1;
  std::vector<std::string> in_pieces;
  wire::FrameSplitter split;
  std::size_t fed = 0;
  for (std::size_t i = 0; i < input.size() && !split.broken(); i += chunk) {
    std::string_view piece = input.substr(i, chunk);
    split.feed(piece);
    fed += piece.size();
    while (auto p = split.next()) {
      if (p->size() > wire::kMaxPayload) return "a payload over the limit";
      in_pieces.emplace_back(*p);
      if (auto problem = check_decoded(msg::decode(*p), p->size()); !problem.empty()) {
        return problem;
      }
    }
    // The splitter holds only what it was given and has not handed out yet.
    if (split.buffered() > fed) return "the splitter holds more than it was given";
  }

  std::vector<std::string> at_once;
  wire::FrameSplitter whole;
  whole.feed(input);
  while (auto p = whole.next()) at_once.emplace_back(*p);
  if (at_once != in_pieces) return "splitting depends on how the bytes arrived";
  if (whole.broken() != split.broken()) return "a broken stream depends on how it arrived";
  return {};
}

}  // namespace tws_fuzz
