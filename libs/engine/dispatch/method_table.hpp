// The engine's method table: for every method of the catalogue
// (api/methods) the arm that answers it here, and for every family that one
// domain handler takes whole, that handler. Domains fill it at assembly
// through a MethodTableBuilder (each from its own folder); the table is then
// frozen and shared read-only by every call.
//
// A method with no arm and no family handler answers "unknown method: X":
// its service is not part of this engine (yet).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/methods/method_catalog.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/runtime/runtime.hpp"
#include "rpc/handler.hpp"

namespace tessarin::engine::dispatch {

using CallResult = rpc::RpcResult<rpc::RpcReply>;

// The error a call answers when its handler fails with `error`: the
// plain-message error with its message; "bad params: " and the message for
// an error of the BadParams kind, "capability error: " and the code for one
// of the Capability kind. The one place a handler's failure is logged: one
// line with its kind and whole chain of causes, so the layers below return
// errors without logging them (a BadParams error, the caller's mistake, is
// logged at debug by the gate that ran the arm).
rpc::RpcError call_failure(const Error& error);

// One method's arm: reads the params, runs the handler, builds the reply.
// Arms are made with the helpers of dispatch/arms.hpp, which read params
// through the codec and turn replies into JSON the one way.
struct Arm {
  api::ReplyKind reply = api::ReplyKind::Unary;
  std::function<rt::Awaitable<CallResult>(json::Value params)> run;
};

// A domain handler that takes a whole family: the method name and the
// untouched params.
using FamilyHandler = std::function<rt::Awaitable<CallResult>(const api::MethodInfo& method, json::Value params)>;

class MethodTable {
public:
  const Arm* arm(api::Method m) const noexcept;
  const FamilyHandler* family_handler(api::MethodFamily f) const noexcept;

private:
  friend class MethodTableBuilder;
  std::array<std::optional<Arm>, api::method_count> arms_;
  std::array<std::optional<FamilyHandler>, api::family_count> families_;
};

class MethodTableBuilder {
public:
  // Registers the arm of `m`. Refused (at start-up, so a mistake shows at
  // once) when the method already has an arm, when it belongs to a family
  // that a domain handler takes whole, or when the arm's reply kind differs
  // from the catalogue's.
  Result<void> add(api::Method m, Arm arm);
  // Registers the handler of a whole family; refused for catalogue groups
  // and for a family registered twice.
  Result<void> add_family(api::MethodFamily f, FamilyHandler handler);

  std::shared_ptr<const MethodTable> freeze() &&;

private:
  std::shared_ptr<MethodTable> table_ = std::make_shared<MethodTable>();
};

}  // namespace tessarin::engine::dispatch
