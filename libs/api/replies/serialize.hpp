// How a handler's answer becomes the JSON value of its result frame
// (`serialize_response`), and how a domain error becomes an RPC error
// (`rpc_error_from_display`).
//
// Every reply builder of the RPC surface is serialize_response applied to
// the method's reply record: any declared record, enumeration or union, a
// list or optional of them, or a json::Value the handler built itself
// (passed through unchanged). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "proto/rpc_error.hpp"

namespace tessarin::api {

// The plain-message error "serialize response: " and the conversion's text.
proto::RpcError serialize_failure(const Error& error);

// Members in declaration order, optional members left out or written as
// null as each declaration says, non-finite floats as null. A value with no
// JSON form (an enumeration value outside its declaration) fails the whole
// answer: no part of it is sent.
template <class T>
proto::RpcResult<json::Value> serialize_response(const T& answer) {
  auto value = json::to_value_checked(answer);
  if (!value) return proto::rpc_fail(serialize_failure(value.error()));
  return std::move(*value);
}

inline proto::RpcResult<json::Value> serialize_response(json::Value answer) { return answer; }

// A domain error (the Cloud client's, the automation host's, ...) as a
// plain-message RPC error carrying its display text unchanged: `text()` for
// the error types that have one, else the Error's message.
template <class E>
proto::RpcError rpc_error_from_display(E error) {
  if constexpr (requires { error.text(); }) return proto::RpcError::message(std::string(error.text()));
  else return proto::RpcError::message(std::string(error.message()));
}

}  // namespace tessarin::api
