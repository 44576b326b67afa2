#include "engine/files/file_error.hpp"

#include "base/error.hpp"

namespace tessarin::engine::files {

std::string system_text(int err) { return Error::os(err).message(); }

rpc::RpcError to_rpc_error(const WorkspaceFileError& e) {
  if (e.kind == FileErrorKind::Invalid) return rpc::RpcError::bad_params(e.message);
  return rpc::RpcError::message(e.message);
}

Error to_error(const WorkspaceFileError& e) {
  if (e.kind == FileErrorKind::Invalid) return Error::bad_params(e.message);
  return Error(e.message);
}

}  // namespace tessarin::engine::files
