#include "api/replies/serialize.hpp"

namespace tessarin::api {

rpc::RpcError serialize_failure(const Error& error) {
  return rpc::RpcError::message("serialize response: " + error.message());
}

}  // namespace tessarin::api
