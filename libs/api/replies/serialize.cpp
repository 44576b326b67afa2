/*
 * Wraps a failed conversion's message as a plain RPC error.
 */
#include "api/replies/serialize.hpp"

namespace tessarin::api {

proto::RpcError serialize_failure(const Error& error) {
  return proto::RpcError::message("serialize response: " + error.message());
}

}  // namespace tessarin::api
