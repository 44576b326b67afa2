/*
 * Gives errno values their system text and keeps only `Invalid` apart when file errors become
 * general ones.
 */
#include "engine/files/file_error.hpp"

#include "base/error.hpp"

namespace tessarin::engine::files {

std::string system_text(int err) { return Error::os(err).message(); }

Error to_error(const WorkspaceFileError& e) {
  if (e.kind == FileErrorKind::Invalid) return Error::bad_params(e.message);
  return Error(e.message);
}

}  // namespace tessarin::engine::files
