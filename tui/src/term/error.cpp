#include "term/error.hpp"

#include <string.h>
#include <cerrno>

namespace quillterm::term {

std::string Error::message() const {
  if (errnum == 0) return operation;
  char scratch[256];
  // The GNU strerror_r, which is thread-safe and may return a static text.
  const char* text = strerror_r(errnum, scratch, sizeof scratch);
  return operation + ": " + text;
}

Error Error::from_errno(std::string operation) {
  return Error{std::move(operation), errno};
}

}  // namespace quillterm::term
