/*
 * Builds I/O errors from errno values or from base errors, keeping the system's code.
 */
#include "engine/error/engine_error.hpp"

#include <cerrno>

namespace tessarin::engine {

IoError IoError::from_errno(int errnum) {
  auto e = Error::os(errnum);
  return IoError{e.message(), e.code()};
}

IoError IoError::from(const Error& error) { return IoError{error.message(), error.code()}; }

std::unexpected<Error> fail_io(int errnum) { return fail(Error::io(Error::os(errnum))); }

std::unexpected<Error> fail_io(const Error& os_error) {
  const std::error_code code = os_error.code();
  // A code of zero tests false, so an error without a code becomes EIO.
  return fail_io(code ? code.value() : EIO);
}

}  // namespace tessarin::engine
