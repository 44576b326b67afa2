// WorkspaceFileError: the error of every workspace file operation (targets,
// paths, reads, writes, listings, watches), a kind and a message for the
// user, and how it reaches an RPC caller: `Invalid` as "bad params: " and
// the message, every other kind as the message alone (as an RPC error, or
// as the Error a handler fails with).
//
// Plain values, safe to use from any thread.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include "base/error.hpp"

namespace tessarin::engine::files {

enum class FileErrorKind {
  Invalid,      // the request itself is wrong
  Outside,      // the target or path lies elsewhere
  NotFound,     // a row or a file is missing
  Unsupported,  // links, special files, formats, sizes the operation refuses
  Io,           // the store or the file system failed
};

struct WorkspaceFileError {
  FileErrorKind kind = FileErrorKind::Io;
  std::string message;
  friend bool operator==(const WorkspaceFileError&, const WorkspaceFileError&) = default;
};

template <class T>
using FileResult = std::expected<T, WorkspaceFileError>;

inline std::unexpected<WorkspaceFileError> file_fail(FileErrorKind kind, std::string message) {
  return std::unexpected(WorkspaceFileError{kind, std::move(message)});
}

// The system's text of an errno value, as the `Io` kind carries it.
std::string system_text(int err);
inline std::unexpected<WorkspaceFileError> io_fail(int err) { return file_fail(FileErrorKind::Io, system_text(err)); }

// The same as a handler's failure: `Invalid` of the BadParams kind, which
// the call's answer turns into "bad params: " and the message.
Error to_error(const WorkspaceFileError& e);

}  // namespace tessarin::engine::files
