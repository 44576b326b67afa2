// Deprecated: the engine's former error wrapper, kept only for the start-up
// steps in core/, lifetime/ and auth/ and the files the engine open reads
// (journals, legacy uploads owner, project actions) until they build base
// errors themselves (`Error::io(Error::os(errnum))`,
// `Error::store(e.to_error())`).
// An EngineError is one tessarin::Error of the io or store kind, with the
// texts and chains those steps have always shown: "io: " and the system's
// text (also its cause), or "store: " and the store error's text (then that
// text and its detail as causes).
//
// Plain values; copyable and safe to read from any thread.
#pragma once

#include <string>
#include <system_error>

#include "base/error.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine {

using StoreError = sync::StoreError;

// A system input/output error: the system's text and its code.
struct IoError {
  std::string message;
  std::error_code code;
  static IoError from_errno(int errnum);
  static IoError from(const Error& error);  // keeps the message and code
};

class EngineError {
public:
  EngineError(const IoError& e) : error_(Error::io(Error(e.message, e.code))) {}
  EngineError(const StoreError& e) : error_(Error::store(e.to_error())) {}

  const Error& to_error() const noexcept { return error_; }

private:
  Error error_;
};

using tessarin::fail;

// Shorthand for failing a Result with an engine error.
inline std::unexpected<Error> fail(const EngineError& e) { return std::unexpected(e.to_error()); }
// An I/O engine error from `errnum`, wrapped in a Result failure.
std::unexpected<Error> fail_io(int errnum);
// The same for a failure of a base file helper: its operating-system code, or
// EIO when it carries none (a short write).
std::unexpected<Error> fail_io(const Error& os_error);

}  // namespace tessarin::engine
