// Making arms for the method table. An arm reads the params into its
// declared record (a value that does not read gives "bad params: " and the
// reader's message, before the handler runs, so nothing is half done),
// calls the handler, and turns its reply into JSON through the codec (a
// value that cannot be written gives "serialize response: ...").
//
//   builder.add(api::Method::LocalDevice, make_arm([id] { return LocalDeviceReply{id}; }));
//   builder.add(api::Method::ForkSideChat, make_arm<ForkParams>(
//       [host](ForkParams p) { return fork_side_chat(host, std::move(p)); }));
//
// A params record holding a workspace target (`target`) gets the places
// the bound check read (`WorkspaceTarget::judged`).
//
// Params that may carry a secret (a token, an offer) are read with
// ParamsErrors::Redacted: the caller then hears the shape of what did not
// read, not the values it quoted.
//
// A handler may return the reply, Result<reply> (a service failure becomes
// the plain-message error with its text, through call_failure, which logs
// it) or rpc::RpcResult<reply>, either
// at once or as an rt::Awaitable of it. A reply is a declared record, a
// json::Value, or an rpc::ReplyStreamPtr (a stream method's reply).
// Handlers are copied into the arm and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "api/replies/serialize.hpp"
#include "base/json/codec.hpp"
#include "base/json/redact.hpp"
#include "engine/dispatch/method_table.hpp"

namespace tessarin::engine::dispatch {

enum class ParamsErrors : std::uint8_t { AsRead, Redacted };

// Reads params as an arm does: a value that does not read gives an error of
// the BadParams kind with the reader's message (call_failure answers it
// "bad params: ..."). For a handler that reads a part of its params later,
// as the arm read the rest.
template <class Params>
Result<Params> read_params(json::Value params, ParamsErrors errors = ParamsErrors::AsRead) {
  auto read = json::read_parsed<Params>(std::move(params));
  if (!read) {
    const auto& text = read.error().message();
    return fail(Error::bad_params(errors == ParamsErrors::Redacted ? json::redact_values(text) : text));
  }
  return std::move(*read);
}

namespace detail {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<rt::Awaitable<T>> : std::true_type {};

template <class T>
struct Outcome {
  using reply = T;
  static rpc::RpcResult<T> lift(T&& v) { return std::move(v); }
};
template <class T>
struct Outcome<Result<T>> {
  using reply = T;
  static rpc::RpcResult<T> lift(Result<T>&& r) {
    if (!r) return rpc::rpc_fail(call_failure(r.error()));
    return std::move(*r);
  }
};
template <class T>
struct Outcome<rpc::RpcResult<T>> {
  using reply = T;
  static rpc::RpcResult<T> lift(rpc::RpcResult<T>&& r) { return std::move(r); }
};

template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<rt::Awaitable<T>> {
  using type = T;
};

template <class Fn, class... Args>
using HandlerOutcome = Outcome<typename Unwrap<std::invoke_result_t<Fn&, Args...>>::type>;

template <class Reply>
constexpr api::ReplyKind reply_kind_of() {
  return std::is_same_v<Reply, rpc::ReplyStreamPtr> ? api::ReplyKind::Stream : api::ReplyKind::Unary;
}

template <class Reply>
CallResult to_call_result(rpc::RpcResult<Reply>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if constexpr (std::is_same_v<Reply, rpc::ReplyStreamPtr>) {
    return rpc::RpcReply(std::move(*r));
  } else if constexpr (std::is_same_v<Reply, json::Value> || std::is_same_v<Reply, rpc::PreparedOk>) {
    return rpc::RpcReply(std::move(*r));
  } else {
    auto value = api::serialize_response(*r);
    if (!value) return std::unexpected(std::move(value.error()));
    return rpc::RpcReply(std::move(*value));
  }
}

template <class Fn, class... Args>
rt::Awaitable<CallResult> invoke(Fn& fn, Args&&... args) {
  using Out = HandlerOutcome<Fn, Args...>;
  if constexpr (IsAwaitable<std::invoke_result_t<Fn&, Args...>>::value) {
    co_return to_call_result(Out::lift(co_await fn(std::forward<Args>(args)...)));
  } else {
    co_return to_call_result(Out::lift(fn(std::forward<Args>(args)...)));
  }
}

template <class Params, class Fn>
struct ArmOutcome {
  using type = HandlerOutcome<Fn, Params>;
};
template <class Fn>
struct ArmOutcome<void, Fn> {
  using type = HandlerOutcome<Fn>;
};

template <class Params, ParamsErrors errors, class Fn>
rt::Awaitable<CallResult> run_arm(Fn fn, api::CallEnvelope call) {
  if constexpr (std::is_void_v<Params>) {
    (void)call;  // methods without params ignore whatever was sent
    co_return co_await invoke(fn);
  } else if constexpr (std::is_same_v<Params, api::MutateParams>) {
    // The gates judged the op: the arm takes their reading, not a second.
    auto op = call.take_mutate_op();
    if (!op) co_return rpc::rpc_fail(call_failure(Error::bad_params(op.error().message())));
    co_return co_await invoke(fn, std::move(*op));
  } else {
    auto read = read_params<Params>(std::move(call.params), errors);
    if (!read) co_return rpc::rpc_fail(call_failure(read.error()));
    // A workspace target resolves to the places the bound check judged.
    if constexpr (requires { read->target.judged = std::move(call.found.places); })
      read->target.judged = std::move(call.found.places);
    co_return co_await invoke(fn, std::move(*read));
  }
}

template <class Params, class Fn>
rt::Awaitable<CallResult> run_found_arm(Fn fn, api::CallEnvelope call) {
  auto found = std::move(call.found);
  if constexpr (std::is_void_v<Params>) {
    co_return co_await invoke(fn, std::move(found));
  } else {
    auto read = read_params<Params>(std::move(call.params));
    if (!read) co_return rpc::rpc_fail(call_failure(read.error()));
    co_return co_await invoke(fn, std::move(*read), std::move(found));
  }
}

template <class Params, class Fn>
struct FoundOutcome {
  using type = HandlerOutcome<Fn, Params, api::DoorFindings>;
};
template <class Fn>
struct FoundOutcome<void, Fn> {
  using type = HandlerOutcome<Fn, api::DoorFindings>;
};

}  // namespace detail

// An arm whose handler takes, after its params, what the bound check found
// of the call (`api::DoorFindings`: the places it read, its judge of the
// caller's bounds), so that it works where the door judged.
template <class Params = void, class Fn>
Arm make_found_arm(Fn fn) {
  using Out = typename detail::FoundOutcome<Params, Fn>::type;
  return Arm{detail::reply_kind_of<typename Out::reply>(), [fn = std::move(fn)](api::CallEnvelope call) {
               return detail::run_found_arm<Params>(fn, std::move(call));
             }};
}

template <class Params = void, ParamsErrors errors = ParamsErrors::AsRead, class Fn>
Arm make_arm(Fn fn) {
  using Out = typename detail::ArmOutcome<Params, Fn>::type;
  return Arm{detail::reply_kind_of<typename Out::reply>(), [fn = std::move(fn)](api::CallEnvelope call) {
               return detail::run_arm<Params, errors>(fn, std::move(call));
             }};
}

}  // namespace tessarin::engine::dispatch
