#include "rpc/error.hpp"

namespace tessarin::rpc {

std::string AccessTokenError::text() const {
  if (kind == AccessTokenErrorKind::SignedOut) return "signed out";
  return "access token temporarily unavailable: " + detail;
}

}  // namespace tessarin::rpc
