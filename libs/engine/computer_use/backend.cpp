/*
 * Turns a back end's error into a `ComputerUseError`; a missing permission takes precedence over
 * the error's text.
 */
#include "engine/computer_use/backend.hpp"

namespace tessarin::engine::computer_use {

ComputerUseError backend_error(const BackendError& error) {
  if (error.missing) {
    auto e = ComputerUseError::of(ComputerUseError::Kind::PermissionMissing);
    e.permission = *error.missing;
    return e;
  }
  return ComputerUseError::platform(error.text);
}

}  // namespace tessarin::engine::computer_use
