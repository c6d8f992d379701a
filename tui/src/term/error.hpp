#pragma once
// The terminal layer's failure value: the operation that failed and the
// system's reason.
//
//   term::Result<term::Size> size = backend.size();
//   if (!size) fmt::print(stderr, "TUI error: {}\n", size.error().message());
//   // "TUI error: terminal size (ioctl TIOCGWINSZ): Inappropriate ioctl for device"

#include <expected>
#include <string>

namespace quillterm::term {

struct Error {
  std::string operation;  // what was being done, e.g. "write to terminal"
  int errnum = 0;         // errno, 0 when there is none

  // "operation: strerror(errnum)", or the operation alone without an errno.
  std::string message() const;

  // The current errno as an Error.
  static Error from_errno(std::string operation);
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace quillterm::term
