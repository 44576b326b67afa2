// An RPC error that is answered as it stands: a paired computer's or the
// Cloud's reply passed on, or a refusal whose kind is no Error kind of its
// own (an unknown method, a closed connection). As an Error it travels the
// same way as every other failure and reaches the caller through
// call_failure, which gives back the RPC error unchanged: same kind, same
// detail, so the reply on the wire is the one the other side gave.
#pragma once

#include "base/error.hpp"
#include "rpc/error.hpp"

namespace tessarin::engine::dispatch {

// An Error of the Refused kind carrying `error`'s detail as its message and
// its kind in its code (of the category below).
Error passed_through(const rpc::RpcError& error);

// A paired computer that cannot be reached now, answered as the transport
// error "transport: " and `text`.
Error unreachable(std::string text);

// The category of the codes `passed_through` gives: each value is an
// rpc::RpcErrorKind.
const std::error_category& passed_rpc_error_category() noexcept;

}  // namespace tessarin::engine::dispatch
