// The bridge's one handle on the running engine: the local RPC connection,
// dialled on first use with the bearer token and shared by every request,
// dialled again (once per call) when a call finds it closed. It also fixes
// the texts of every error a tool can report about reaching the engine.
//
// Shared by all request tasks (std::shared_ptr); safe for concurrent use.
// The connection slot is guarded by one async mutex, held only while a task
// takes the cached client, dials, or drops it; calls run outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/methods/method_catalog.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "base/json/value.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/mutex.hpp"
#include "base/runtime/task.hpp"
#include "mcp/link/held_watch.hpp"
#include "rpc/client.hpp"
#include "rpc/error.hpp"

namespace tessarin::mcp {

inline constexpr std::uint16_t default_engine_port = 28654;
// How long a watch stream has for its first item.
inline constexpr auto snapshot_limit = std::chrono::seconds(15);

// The four settings the program's entry reads for the bridge.
struct BridgeSettings {
  std::filesystem::path data_dir;
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  std::uint16_t port = default_engine_port;
};

// TESSARIN_CHAT_ID, TESSARIN_DEVICE_ID: the value trimmed of Unicode white
// space; absent when unset, not UTF-8 or empty after trimming.
std::optional<std::string> trimmed_env(const env::Environment& env, std::string_view name);

// Dials ws://127.0.0.1:<port>, trying the token candidates in order
// (`rpc::ipc_auth::token_candidates`: an agent's credential file alone, else
// the environment, then the data folder's `ipc-token`); a refused or
// malformed token moves on to the next, any other failure ends the dial. A
// credential that is missing or refused fails the dial. The 5-second limit
// of each attempt runs on `clock`.
rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>> connect_local(std::uint16_t port,
                                                                          std::filesystem::path data_dir,
                                                                          env::Environment env,
                                                                          const rt::Clock& clock);

// Whether a call whose connection closed before its answer may be sent
// again: a read, listing, watch or probe (its row's activity is Idle), which
// a second run cannot double. Names no method has are not.
bool repeatable_after_cut(std::string_view method);

class EngineLink {
public:
  using Dialer = std::function<rt::Awaitable<rpc::RpcResult<std::shared_ptr<rpc::Client>>>()>;

  // Nothing is read or dialled until the first connect. `clock` times the
  // dial limit and the first-snapshot limit; it must outlive the link.
  EngineLink(BridgeSettings settings, env::Environment env, const rt::Clock& clock);
  // The same with another way of dialling (tests count dials with it).
  EngineLink(BridgeSettings settings, Dialer dialer, const rt::Clock& clock);
  EngineLink(const EngineLink&) = delete;
  EngineLink& operator=(const EngineLink&) = delete;

  const std::optional<std::string>& chat_id() const noexcept { return settings_.chat_id; }
  const std::optional<std::string>& device_id() const noexcept { return settings_.device_id; }
  const std::filesystem::path& data_dir() const noexcept { return settings_.data_dir; }
  std::uint16_t port() const noexcept { return settings_.port; }
  // The clock of the link's limits; tools read the current time from it too.
  const rt::Clock& clock() const noexcept { return *clock_; }

  // The cached client, or a new one dialled under the slot's lock (so
  // concurrent first callers share one dial).
  rt::Awaitable<Result<std::shared_ptr<rpc::Client>>> connect();
  // Empties the slot; calls still running on the old client finish on it.
  rt::Awaitable<void> reset();
  // One call of a method of the catalogue: the params written from their
  // record (or sent as the JSON given), the reply read into `Reply` ("<method>
  // reply" caused by the reading error when it does not read), or given as
  // it came when `Reply` is json::Value.
  template <class Reply = json::Value, class Params = json::Value>
  rt::Awaitable<Result<Reply>> call(api::Method method, Params params);
  // One call by name; after a closed connection, one redial and one more
  // attempt for a read (repeatable_after_cut); a write cut with its
  // connection fails with cut_error and is not sent again. Every error but
  // a failed dial has the method name in front.
  rt::Awaitable<Result<json::Value>> call(std::string method, json::Value params);
  // Opens a streaming call by the same rule.
  rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> stream(api::Method method, json::Value params);
  rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> stream(std::string method, json::Value params);
  // The first item of a watch stream, within 15 seconds of its opening.
  rt::Awaitable<Result<json::Value>> first_snapshot(api::Method method, json::Value params);
  rt::Awaitable<Result<json::Value>> first_snapshot(std::string method, json::Value params);
  // The current item of a watch stream the link holds open (HeldWatch):
  // its last item while the stream is open and the link has finished no
  // other request since the stream was asked for (so whatever the agent
  // changed through the engine is read afresh); else the first item of a
  // new stream, as first_snapshot, which the link then holds.
  rt::Awaitable<Result<json::Value>> current_snapshot(api::Method method, json::Value params);
  rt::Awaitable<Result<json::Value>> current_snapshot(std::string method, json::Value params);

  // "<method>: <rpc error text>".
  static Error method_error(std::string_view method, const rpc::RpcError& error);
  // "<method>: connection closed before the engine answered; the call may
  // have been applied, so check before sending it again".
  static Error cut_error(std::string_view method);
  // "no Tessarin engine reachable at ws://127.0.0.1:<port> (<text>) — is Tessarin running?".
  static Error unreachable_error(std::uint16_t port, const rpc::RpcError& error);

private:
  template <class T, class Attempt>
  rt::Awaitable<Result<T>> with_one_redial(const std::string& method, Attempt attempt);
  rt::Awaitable<Result<std::unique_ptr<rpc::CallStream>>> open_stream(const std::string& method,
                                                                      const json::Value& params);
  rt::Awaitable<Result<json::Value>> first_item(const std::string& method, rpc::CallStream& stream);

  BridgeSettings settings_;
  Dialer dialer_;
  const rt::Clock* clock_;
  rt::AsyncMutex slot_mutex_;
  std::shared_ptr<rpc::Client> client_;  // guarded by slot_mutex_
  // Calls and streams finished, whatever their outcome; a held watch's own
  // opening is not counted.
  std::atomic<std::uint64_t> finished_{0};
  std::mutex held_mutex_;
  std::map<std::string, std::unique_ptr<HeldWatch>, std::less<>> held_;  // by method and params text; guarded by held_mutex_
};

// This engine's device id, from `LocalDevice`.
rt::Awaitable<Result<std::string>> local_device_id(EngineLink& link);

// A reply record read from an object only (the codec would also take the
// record's array form, which no reply is sent in).
template <class Reply>
Result<Reply> read_reply_object(json::Value reply) {
  if (!reply.is_object()) return fail("expected an object");
  return json::read<Reply>(std::move(reply));
}

namespace link_detail {

template <class Params>
json::Value params_value(Params&& params) {
  using P = std::remove_cvref_t<Params>;
  if constexpr (std::is_same_v<P, json::Value> || std::is_same_v<P, json::Object>)
    return json::Value(std::forward<Params>(params));
  else
    return json::to_value(params);
}

}  // namespace link_detail

template <class Reply, class Params>
rt::Awaitable<Result<Reply>> EngineLink::call(api::Method method, Params params) {
  std::string name(api::method_name(method));
  json::Value sent = link_detail::params_value(std::move(params));
  auto reply = co_await call(name, std::move(sent));
  if constexpr (std::is_same_v<Reply, json::Value>) {
    co_return reply;
  } else {
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto read = json::read<Reply>(std::move(*reply));
    if (!read) co_return std::unexpected(Error(name + " reply").caused_by(read.error()));
    co_return std::move(*read);
  }
}

}  // namespace tessarin::mcp
