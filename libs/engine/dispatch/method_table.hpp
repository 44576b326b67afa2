// The engine's method table: for every method of the catalogue
// (api/methods) the arm that answers it here. Domains fill it at assembly
// through a MethodTableBuilder, each from its own folder, which the table
// remembers for every arm; the table is then frozen and shared read-only by
// every call.
//
// A method with no arm answers its domain's absent text or "unknown method:
// X": its service is not part of this engine (yet).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "api/methods/call_envelope.hpp"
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
// of the Capability kind; an error made by `passed_through`
// (dispatch/passed_error.hpp) gives back its RPC error unchanged. The one
// place a handler's failure is logged: one line with its kind and whole
// chain of causes, so the layers below return errors without logging them
// (a BadParams error, the caller's mistake, is logged at debug by the gate
// that ran the arm).
rpc::RpcError call_failure(const Error& error);

// One method's arm: reads the params, runs the handler, builds the reply.
// Arms are made with the helpers of dispatch/arms.hpp, which read params
// through the codec and turn replies into JSON the one way.
// It takes the call's envelope, whose params it reads, and whatever the
// gates before it already read of them.
struct Arm {
  api::ReplyKind reply = api::ReplyKind::Unary;
  std::function<rt::Awaitable<CallResult>(api::CallEnvelope call)> run;
};

class MethodTable {
public:
  const Arm* arm(api::Method m) const noexcept;
  // The folder of libs/engine whose code registered the arm of `m`
  // ("dochost"); empty for a method without an arm or one registered from
  // elsewhere (a test's table).
  std::string_view registered_by(api::Method m) const noexcept;

private:
  friend class MethodTableBuilder;
  std::array<std::optional<Arm>, api::method_count> arms_;
  std::array<std::string_view, api::method_count> folders_;
};

class MethodTableBuilder {
public:
  // Registers the arm of `m`, from the code at `where`. Refused (at
  // start-up, so a mistake shows at once) when the method already has an
  // arm or when the arm's reply kind differs from the catalogue's.
  Result<void> add(api::Method m, Arm arm, std::source_location where = std::source_location::current());

  std::shared_ptr<const MethodTable> freeze() &&;

private:
  std::shared_ptr<MethodTable> table_ = std::make_shared<MethodTable>();
};

// The folder of libs/engine that holds `file` (a source path as the
// compiler names it), or empty outside libs/engine.
std::string_view engine_folder_of(std::string_view file) noexcept;

}  // namespace tessarin::engine::dispatch
