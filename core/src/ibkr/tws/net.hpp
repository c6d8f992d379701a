// TCP plumbing of the client: address parsing, connecting with a deadline, whole writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "ibkr/tws/error.hpp"

namespace quillterm::ibkr::tws::net {

using Clock = std::chrono::steady_clock;

struct HostPort {
  std::string host;  // a name, an IPv4 literal or an IPv6 literal (without brackets)
  std::uint16_t port = 0;
};

// "host:port", "1.2.3.4:port", "[::1]:port"; a bare IPv6 literal is split at its last colon.
Result<HostPort> parse_address(std::string_view address);

// Connects to the first address of the host that accepts, trying each until the deadline.
// Returns the connected, blocking socket. A stop ends the attempt that waits at once
// (ErrorKind::Connect, kConnectCancelled); the name lookup is not cut short.
Result<int> connect_tcp(const HostPort& where, Clock::time_point deadline,
                        std::stop_token stop = {});

// The text of an errno value as the client's messages use it (strerror).
std::string errno_text(int err);

}  // namespace quillterm::ibkr::tws::net
