// A call's envelope, made once by the outermost door a call comes through
// (the engine's transport door, a paired device's scope check): the
// method's catalogue row, looked up there and nowhere else; the params as
// they came; the route (call_route.hpp), read once as the envelope is made;
// and for a Mutate call what its gates read of its op (MutateRoute, and the
// whole operation for the gates that judge its members), each read the
// first time a gate asks and kept for the gates after it. Every door and
// gate below takes the envelope instead of the method's name and params.
//
// A plain value, owned by the call's task and moved from gate to gate;
// one task at a time (the Mutate reads are kept on first use).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/methods/call_route.hpp"
#include "api/methods/door_findings.hpp"
#include "api/methods/method_catalog.hpp"
#include "api/mutate/mutate_ops.hpp"
#include "api/mutate/mutate_params.hpp"
#include "base/error.hpp"
#include "base/json/value.hpp"

namespace tessarin::api {

struct CallEnvelope {
  std::string name;  // as the frame gave it
  // The catalogue row; null for a name that no method has, which travels
  // the gates like any other call and is answered "unknown method" at the
  // end (or held, or refused, as the gates before decide).
  const MethodInfo* method = nullptr;
  json::Value params;  // null when the frame gave none
  CallRoute route;
  // Written by the bound check alone, read by the arm.
  DoorFindings found;

  bool is_mutate() const noexcept { return method && method->method == Method::Mutate; }
  // Of a Mutate call: its route; empty for any other call. Read once.
  const MutateRoute& mutate_route() const;
  // Of a Mutate call: the operation, read as the frame's text gave it (a
  // key the text repeated does not read); null for any other call and for
  // params that do not read as one (the arm refuses those, with the
  // reading's text). Read once. The members the gates write before the arm
  // (`agentOrigin`, `caller`) are no operation's, so it stays true to the
  // params the arm gets.
  const MutateParams* mutate_op() const;
  // The operation for the Mutate arm, taken out: what the gates read, or
  // read now, moving the strings out of the params; a failure carries the
  // reading's text. The last read of the call: nothing reads its op after.
  Result<MutateParams> take_mutate_op();

  CallEnvelope() = default;
  CallEnvelope(std::string name, const MethodInfo* method, json::Value params, CallRoute route)
      : name(std::move(name)), method(method), params(std::move(params)), route(std::move(route)) {}
  CallEnvelope(CallEnvelope&&) noexcept = default;
  CallEnvelope& operator=(CallEnvelope&&) noexcept = default;
  // A copy keeps what was read of the op, so nothing reads it again.
  CallEnvelope(const CallEnvelope& other)
      : name(other.name),
        method(other.method),
        params(other.params),
        route(other.route),
        found(other.found),
        mutate_(other.mutate_ ? std::make_unique<MutateReads>(*other.mutate_) : nullptr) {}
  CallEnvelope& operator=(const CallEnvelope& other) {
    if (this != &other) *this = CallEnvelope(other);
    return *this;
  }

private:
  struct MutateReads {
    std::optional<MutateRoute> route;
    std::optional<std::optional<MutateParams>> op;  // none inside: did not read
  };
  MutateReads& mutate_reads() const;
  // Made on the first ask, so that the envelope of any other call stays
  // small as the gates move it.
  mutable std::unique_ptr<MutateReads> mutate_;
};

// The envelope of a call of `name`: one catalogue lookup, and one read of
// the route that copies only the members it reads.
CallEnvelope make_envelope(std::string name, json::Value params);

// An envelope of params alone, with no name, row or route: for code that
// runs an arm of its own on params it holds.
CallEnvelope params_envelope(json::Value params);

}  // namespace tessarin::api
