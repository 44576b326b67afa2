#include "engine/files/file_error.hpp"

#include <cstring>

namespace tessarin::engine::files {

std::string system_text(int err) {
  // The same text as the system's strerror, with its error number.
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

rpc::RpcError to_rpc_error(const WorkspaceFileError& e) {
  if (e.kind == FileErrorKind::Invalid) return rpc::RpcError::bad_params(e.message);
  return rpc::RpcError::message(e.message);
}

}  // namespace tessarin::engine::files
