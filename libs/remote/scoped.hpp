// The scope check in front of the engine's RPC handler for one paired
// device: every method (its catalogue row's `remote` column) and every
// Mutate operation (its row in api/mutate/mutate_ops.hpp) is tied to one
// scope or never available; a call outside the device's scopes, or one that
// names another device, is refused, logged and audited before the engine
// sees it; the engine behind it is handed the scopes the call was let in
// with, by which it bounds what the call reaches. It makes the call's
// envelope (api/methods/call_envelope.hpp): what it reads of the params is
// the call's route and, for Mutate, MutateRoute; a createChat of a device
// without the workspace scope is read whole, and its folder checked against
// the spaces the host holds (HostSpaces). An engine that takes the envelope
// (PairedCallHandler, paired_calls.hpp) is handed it with those reads, and
// reads none of them again; any other handler gets the name and params.
//
// A ScopedHandler keeps no state between calls
// and may serve concurrent calls. The ScopeCell it reads is shared with the
// host's session table, which replaces or empties it from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/mutate/mutate_params.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/watch.hpp"
#include "api/methods/call_envelope.hpp"
#include "remote/audit.hpp"
#include "remote/paired_calls.hpp"
#include "remote/resend_memory.hpp"
#include "remote/scopes.hpp"
#include "rpc/handler.hpp"

namespace tessarin::remote {

// One bit per scope number.
using ScopeBits = std::uint8_t;
ScopeBits scope_bits(const std::vector<RemoteScope>& scopes);
std::vector<RemoteScope> scopes_of(ScopeBits bits);
constexpr ScopeBits scope_bit(RemoteScope s) { return static_cast<ScopeBits>(1u << static_cast<unsigned>(s)); }

// A session's live scope set. Readers take the current value at each call;
// open watch streams wake when it changes.
class ScopeCell {
public:
  explicit ScopeCell(ScopeBits bits) : value_(bits) {}
  ScopeCell(const ScopeCell&) = delete;
  ScopeCell& operator=(const ScopeCell&) = delete;

  ScopeBits get() const { return value_.get(); }
  void set(ScopeBits bits) { value_.send(bits); }
  rt::WatchReceiver<ScopeBits> subscribe() const { return value_.subscribe(); }

private:
  rt::WatchSender<ScopeBits> value_;
};

// A space this host holds: its id and its folder as its row names it.
struct HostSpace {
  std::string id;
  std::string folder;
  friend bool operator==(const HostSpace&, const HostSpace&) = default;
};

// What the check asks the host about a createChat of a device without the
// workspace scope: the spaces it holds. Shared by every session;
// implementations do their own locking and each call is one short read
// that never waits.
class HostSpaces {
public:
  virtual ~HostSpaces() = default;
  virtual std::vector<HostSpace> spaces() const = 0;
};

// Whether a device holding drive but not workspace may make this chat: its
// folder (its `cwd`, else its space's folder) is the folder of a space this
// host holds, and its sandbox is no wider than workspace-write. Folders are
// compared as written, a trailing "/" aside; one naming "." or ".." never
// matches.
bool drive_may_create_chat(const api::CreateChat& chat, std::span<const HostSpace> spaces);

// The scope of a method or Mutate operation; nullopt for "never" and for
// names no method or operation has.
std::optional<RemoteScope> method_scope(std::string_view method);
std::optional<RemoteScope> mutate_op_scope(std::string_view op);
// The names the check ties to a scope or marks never: every catalogue
// method, in its order.
std::vector<std::string_view> scoped_method_names();

// False for an absent member, null, or this engine's own id.
bool is_foreign_device(const std::optional<json::Value>& member, std::string_view local_device_id);

inline constexpr std::string_view foreign_device_text = "paired devices can't forward calls to other devices";

// Why a call is refused, as "forbidden: …" text; nullopt when it may pass.
// Without `spaces` the host holds none.
std::optional<std::string> call_denial(std::string_view method, const json::Value& params, ScopeBits scopes,
                                       std::string_view local_device_id, const HostSpaces* spaces = nullptr);

class ScopedHandler final : public rpc::RpcHandler {
public:
  // With `resends`, a one-shot call sent with a resend key runs through
  // it (after the scope check, which every resend passes again).
  ScopedHandler(std::shared_ptr<rpc::RpcHandler> inner, std::string local_device_id, std::string device_id,
                std::shared_ptr<ScopeCell> scopes, std::shared_ptr<AuditLog> audit, const rt::Clock& clock,
                std::shared_ptr<ResendMemory> resends = nullptr, std::shared_ptr<const HostSpaces> spaces = nullptr)
      : inner_(std::move(inner)),
        local_device_id_(std::move(local_device_id)),
        device_id_(std::move(device_id)),
        scopes_(std::move(scopes)),
        audit_(std::move(audit)),
        clock_(clock),
        resends_(std::move(resends)),
        spaces_(std::move(spaces)),
        paired_(dynamic_cast<PairedCallHandler*>(inner_.get())) {}
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

  // A stream is checked when it opens and ends, with the scope text as its
  // error, as soon as the device loses the scope its method needs, or the
  // workspace scope it was opened with where that scope widened what the
  // engine let it reach (a Path row's).
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_request(std::string method, json::Value params) override;
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_resendable(std::string resend_key, std::string method,
                                                                 json::Value params) override;

private:
  rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> handle_call(api::CallEnvelope call);
  // The refusal of a call outside the device's scopes (logged and audited).
  std::optional<rpc::RpcError> refusal(const api::CallEnvelope& call, ScopeBits scopes);
  // The call handed to the engine behind: the envelope to one that takes
  // it, else the name and params.
  static rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> pass(const std::shared_ptr<rpc::RpcHandler>& inner,
                                                           PairedCallHandler* paired, ScopeBits scopes,
                                                           api::CallEnvelope call);
  void record_call(std::string_view method, const std::optional<std::string>& chat_id, api::AuditOutcome outcome);

  std::shared_ptr<rpc::RpcHandler> inner_;
  std::string local_device_id_;
  std::string device_id_;
  std::shared_ptr<ScopeCell> scopes_;
  std::shared_ptr<AuditLog> audit_;
  const rt::Clock& clock_;
  std::shared_ptr<ResendMemory> resends_;
  std::shared_ptr<const HostSpaces> spaces_;
  PairedCallHandler* paired_;  // inner_ as one, or null; lives as long as inner_
};

// Whole seconds since the Unix epoch on `clock`; 0 before it.
std::uint64_t unix_seconds(const rt::Clock& clock);

}  // namespace tessarin::remote
