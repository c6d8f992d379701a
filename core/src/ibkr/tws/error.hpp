// Failure values of the TWS API client.
//
// The client depends on nothing else of the core, so it has its own small error type; the
// IBKR back end turns it into its own error texts.
#pragma once

#include <expected>
#include <string>

namespace quillterm::ibkr::tws {

enum class ErrorKind {
  // The TCP connection could not be made (refused, unreachable, unknown host, time-out).
  Connect,
  // TWS answered the opening wrongly, refused the client id or closed during the handshake.
  Handshake,
  // The connection is gone (closed by TWS, reset, released by us) or broke while sending.
  Disconnected,
  // No reply came within the time-out.
  Timeout,
  // TWS sent something this client cannot read (a broken stream or a malformed reply).
  Protocol,
  // TWS answered the request with an error message; `code` holds its error code.
  Server,
  // The caller passed something that cannot be sent (non-ASCII text, an unsupported order).
  InvalidArgument,
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Disconnected;
  // The TWS error code for ErrorKind::Server, 0 otherwise.
  int code = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// The message of a connect that its caller gave up (a stop).
inline constexpr const char* kConnectCancelled = "the connect was cancelled";

}  // namespace quillterm::ibkr::tws
