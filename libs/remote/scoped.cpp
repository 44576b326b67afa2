#include "remote/scoped.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/methods/call_envelope.hpp"
#include "api/methods/paired_scope.hpp"
#include "api/mutate/mutate_ops.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::remote {
namespace {

constexpr std::string_view log_target = "tessarin_remote::host";

std::string scope_name(RemoteScope s) { return json::to_value(s).as_string(); }

std::string not_available(std::string_view name) { return std::string(name) + " is not available to paired devices"; }
std::string needs(std::string_view name, RemoteScope s) {
  return std::string(name) + " needs the " + scope_name(s) + " scope";
}

// A folder as compared: as written, trailing "/" aside; empty for one
// with a "." or ".." component (".." after a link is not the folder it
// reads as) and for an empty one.
std::string folder_key(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  for (const auto& part : std::filesystem::path(std::string(folder)))
    if (part == "." || part == "..") return {};
  return std::string(folder);
}

// Whether a createChat stays within what drive allows; a call whose params
// do not read as a createChat goes on, to be refused by the engine's own
// reading of the same record.
bool drive_allows(const api::CallEnvelope& call, const HostSpaces* spaces) {
  const auto* op = call.mutate_op();
  if (!op) return true;
  const auto* chat = std::get_if<api::CreateChat>(op);
  if (!chat) return true;
  return drive_may_create_chat(*chat, spaces ? spaces->spaces() : std::vector<HostSpace>{});
}

// The scope-check text, without the "forbidden: " prefix.
std::optional<std::string> denial_text(const api::CallEnvelope& call, ScopeBits scopes,
                                       std::string_view local_device_id, const HostSpaces* spaces) {
  const std::string_view method = call.name;
  const auto* row = call.method;
  const auto scope = row ? api::paired_scope(*row) : std::nullopt;
  if (!scope || row->target == api::TargetKind::Unnamed) return not_available(method);
  if (!(scopes & scope_bit(*scope))) return needs(method, *scope);
  if (row->method == api::Method::Mutate) {
    const auto& mutate = call.mutate_route();
    if (!mutate.op) return not_available("Mutate with this op");
    const auto& op = api::mutate_op_row(*mutate.op);
    std::string name = "Mutate " + std::string(api::mutate_op_name(*mutate.op));
    if (!op.scope) return not_available(name);
    if (!(scopes & scope_bit(*op.scope))) return needs(name, *op.scope);
    if (op.mesh) {
      if (mutate.cloud == true) return std::string("paired devices can't start Cloud sessions");
      if (is_foreign_device(mutate.device, local_device_id)) return std::string(foreign_device_text);
    }
    // Drive makes chats in the host's spaces only, and no wider than
    // workspace-write; anything else is the workspace scope's.
    if (*mutate.op == api::MutateOp::CreateChat && !(scopes & scope_bit(RemoteScope::Workspace)) &&
        !drive_allows(call, spaces))
      return needs(name, RemoteScope::Workspace);
  }
  if (is_foreign_device(call.route.target, local_device_id)) return std::string(foreign_device_text);
  return std::nullopt;
}

// A scope an open stream rests on, and the error it ends with once the
// device loses it.
struct HeldScope {
  ScopeBits bit = 0;
  std::string lost_text;
};

// The scopes a stream of `row`, opened with `scopes`, rests on: its
// method's own, and for a row the engine bounds by the workspace scope (a
// Path row: without it, the host's spaces; with it, what the arm allows) the
// workspace scope it was opened with, so that what it sends is never judged
// wider than the device's scopes as they are now.
std::vector<HeldScope> stream_rests_on(const api::MethodInfo& row, std::string_view name, ScopeBits scopes) {
  const RemoteScope needed = *api::paired_scope(row);
  std::vector<HeldScope> held{{scope_bit(needed), "forbidden: " + needs(name, needed)}};
  const ScopeBits workspace = scope_bit(RemoteScope::Workspace);
  if (row.target == api::TargetKind::Path && needed != RemoteScope::Workspace && (scopes & workspace))
    held.push_back({workspace, "forbidden: " + std::string(name) +
                                   " was opened with the workspace scope, which this device no longer holds"});
  return held;
}

// A watch stream that ends once the device loses a scope it rests on. The
// inner stream is read by a pump task, so that a scope change wakes the
// reader while the inner stream has nothing to give.
class GuardedStream final : public rpc::ReplyStream {
public:
  GuardedStream(rt::Receiver<rpc::StreamStep> steps, rt::AbortHandle pump, rt::WatchReceiver<ScopeBits> scopes,
                std::vector<HeldScope> held)
      : steps_(std::move(steps)), pump_(std::move(pump)), scopes_(std::move(scopes)), held_(std::move(held)) {}
  ~GuardedStream() override { pump_.abort(); }
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;

  rt::Awaitable<rpc::StreamStep> next() override {
    if (ended_) co_return std::optional<json::Value>{};
    for (;;) {
      const ScopeBits now = scopes_.get();
      for (const auto& scope : held_)
        if (!(now & scope.bit)) {
          ended_ = true;
          pump_.abort();
          co_return rpc::rpc_fail(rpc::RpcError::message(scope.lost_text));
        }
      std::size_t which = co_await select_.ready(steps_, scopes_);
      if (which == 1) {
        (void)co_await scopes_.next();
        continue;
      }
      auto step = co_await steps_.recv();
      if (!step || !*step || !**step) {
        ended_ = true;
        if (step && !*step) co_return std::move(*step);
        co_return std::optional<json::Value>{};
      }
      co_return std::move(*step);
    }
  }

private:
  rt::Receiver<rpc::StreamStep> steps_;
  rt::AbortHandle pump_;
  rt::WatchReceiver<ScopeBits> scopes_;
  std::vector<HeldScope> held_;
  rt::Select select_;
  bool ended_ = false;
};

}  // namespace

ScopeBits scope_bits(const std::vector<RemoteScope>& scopes) {
  ScopeBits bits = 0;
  for (RemoteScope s : scopes) bits |= scope_bit(s);
  return bits;
}

std::vector<RemoteScope> scopes_of(ScopeBits bits) {
  std::vector<RemoteScope> out;
  for (unsigned n = 0; n <= static_cast<unsigned>(RemoteScope::Admin); ++n)
    if (bits & (1u << n)) out.push_back(static_cast<RemoteScope>(n));
  return out;
}

std::optional<RemoteScope> method_scope(std::string_view method) { return api::paired_scope(method); }

std::optional<RemoteScope> mutate_op_scope(std::string_view op) {
  auto found = api::find_mutate_op(op);
  return found ? api::mutate_op_row(*found).scope : std::nullopt;
}

std::vector<std::string_view> scoped_method_names() {
  std::vector<std::string_view> out;
  for (const auto& row : api::all_methods()) out.push_back(row.name);
  return out;
}

bool drive_may_create_chat(const api::CreateChat& chat, std::span<const HostSpace> spaces) {
  if (chat.config && chat.config->sandbox == doc::SandboxMode::DangerFullAccess) return false;
  if (chat.cwd) {
    const auto folder = folder_key(*chat.cwd);
    if (folder.empty()) return false;
    return std::ranges::any_of(spaces, [&](const HostSpace& s) { return folder_key(s.folder) == folder; });
  }
  if (!chat.space_id) return false;
  return std::ranges::any_of(spaces, [&](const HostSpace& s) { return s.id == *chat.space_id && !s.folder.empty(); });
}

bool is_foreign_device(const std::optional<json::Value>& member, std::string_view local_device_id) {
  if (!member || member->is_null()) return false;
  return !(member->is_string() && member->as_string() == local_device_id);
}

std::optional<std::string> call_denial(std::string_view method, const json::Value& params, ScopeBits scopes,
                                       std::string_view local_device_id, const HostSpaces* spaces) {
  auto text = denial_text(api::make_envelope(std::string(method), params), scopes, local_device_id, spaces);
  if (!text) return std::nullopt;
  return "forbidden: " + *text;
}

std::uint64_t unix_seconds(const rt::Clock& clock) {
  auto ms = clock.wall_ms();
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
}

void ScopedHandler::record_call(std::string_view method, const std::optional<std::string>& chat_id,
                                api::AuditOutcome outcome) {
  if (!audit_) return;
  AuditEntry e;
  e.at = unix_seconds(clock_);
  e.device_id = device_id_;
  e.method = cut_audit_text(method);
  if (chat_id) e.chat_id = cut_audit_text(*chat_id);
  e.outcome = outcome;
  audit_->record(e);
}

std::optional<rpc::RpcError> ScopedHandler::refusal(const api::CallEnvelope& call, ScopeBits scopes) {
  auto denied = denial_text(call, scopes, local_device_id_, spaces_.get());
  if (!denied) return std::nullopt;
  LOG_INFO(log_target, "remote: call denied", {"device", device_id_}, {"method", cut_audit_text(call.name)},
           {"denied", cut_audit_text(*denied)});
  record_call(call.name, call.route.chat_id, api::AuditOutcome::Denied);
  return rpc::RpcError::message("forbidden: " + *denied);
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ScopedHandler::pass(const std::shared_ptr<rpc::RpcHandler>& inner,
                                                                PairedCallHandler* paired, ScopeBits scopes,
                                                                api::CallEnvelope call) {
  if (paired) return paired->handle_paired_call(scopes, std::move(call));
  return inner->handle_request(std::move(call.name), std::move(call.params));
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ScopedHandler::handle_resendable(std::string resend_key, std::string method,
                                                                              json::Value params) {
  auto call = api::make_envelope(std::move(method), std::move(params));
  // Streams are never sent twice; a call of a name no method has is refused below.
  if (!resends_ || !call.method || call.method->reply != api::ReplyKind::Unary)
    co_return co_await handle_call(std::move(call));
  const ScopeBits scopes = scopes_->get();
  if (auto refused = refusal(call, scopes)) co_return rpc::rpc_fail(std::move(*refused));
  std::string name = call.name;
  auto chat_id = call.route.chat_id;
  // Named, not a temporary: GCC 12 destroys a temporary function object of
  // an awaited call twice.
  ResendMemory::Work work = [inner = inner_, paired = paired_, scopes, call = std::move(call)] {
    return pass(inner, paired, scopes, call);
  };
  auto reply = co_await resends_->run(device_id_, resend_key, std::move(work));
  record_call(name, chat_id, reply ? api::AuditOutcome::Ok : api::AuditOutcome::Error);
  co_return reply;
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ScopedHandler::handle_request(std::string method, json::Value params) {
  return handle_call(api::make_envelope(std::move(method), std::move(params)));
}

rt::Awaitable<rpc::RpcResult<rpc::RpcReply>> ScopedHandler::handle_call(api::CallEnvelope call) {
  const ScopeBits scopes = scopes_->get();
  if (auto refused = refusal(call, scopes)) co_return rpc::rpc_fail(std::move(*refused));
  const auto* row = call.method;
  std::string name = call.name;
  auto chat_id = call.route.chat_id;
  // The engine bounds what the call reaches by the scopes it was let in with.
  auto reply = co_await pass(inner_, paired_, scopes, std::move(call));
  record_call(name, chat_id, reply ? api::AuditOutcome::Ok : api::AuditOutcome::Error);
  if (!reply || !std::holds_alternative<rpc::ReplyStreamPtr>(*reply)) co_return reply;

  // Only methods a paired device may call get here, each with one scope.
  auto held = stream_rests_on(*row, name, scopes);
  auto inner = std::move(std::get<rpc::ReplyStreamPtr>(*reply));
  const bool opens_with_ok = inner->opens_with_ok;
  auto [tx, rx] = rt::channel<rpc::StreamStep>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  auto pump = rt::spawn(ex, [inner = std::move(inner), tx = std::move(tx)]() mutable -> rt::Awaitable<void> {
    for (;;) {
      auto step = co_await inner->next();
      const bool last = !step || !*step;
      if (!co_await tx.send(std::move(step)) || last) co_return;
    }
  });
  auto guarded =
      std::make_unique<GuardedStream>(std::move(rx), pump.abort_handle(), scopes_->subscribe(), std::move(held));
  guarded->opens_with_ok = opens_with_ok;
  co_return rpc::RpcReply(std::move(guarded));
}

}  // namespace tessarin::remote
