#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "engine/core/domains.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/agent_accounts/sign_in/agent_sign_ins.hpp"
#include "engine/device_room/device_room_service.hpp"
#include "engine/dispatch/engine_methods.hpp"
#include "engine/dispatch/hooks.hpp"
#include "engine/dispatch/paired_device_door.hpp"
#include "engine/dochost/delivery_pass.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/graph/service_order.hpp"
#include "engine/files/watch/folder_watch.hpp"
#include "engine/lifetime/capabilities.hpp"
#include "engine/previews/preview_hub.hpp"
#include "engine/remote_peers/remote_peers.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/workspace/workspace_service.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::core";

namespace {

std::filesystem::path home_dir(const Environment& env) {
  if (auto h = env.raw("HOME")) return *h;
  if (auto h = env.raw("USERPROFILE")) return *h;
  return "/";
}

std::unexpected<Error> failed(std::string_view service, Error error) {
  LOG_ERROR(log_target, "engine open failed", {"service", service}, {"error", error.message()});
  return std::unexpected(std::move(error));
}

// The method table, filled by every declaration's rows, and the RPC service
// over it.
Result<void> build_rpc_service(EngineCore& core) {
  dispatch::MethodTableBuilder methods;
  dispatch::EngineFacts facts{.device_id = core.facts.device_id,
                              .info = json::to_value(core.facts.info),
                              .workspace_synced = core.facts.workspace_scope == WorkspaceScope::Synced};
  if (auto r = dispatch::register_engine_methods(methods, std::move(facts)); !r) return r;
  for (const auto& service : core.services) {
    if (!service.methods) continue;
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Methods, core.handles, core.facts);
    if (auto r = service.methods(methods, scope); !r) return r;
  }
  dispatch::DispatchServices dispatch;
  dispatch.device_id = core.facts.device_id;
  dispatch.methods = std::move(methods).freeze();
  dispatch.registry = core.get<workspace::WorkspaceHost>();
  dispatch.remote_peers = core.get<remote_peers::RemotePeers>();
  dispatch.device_room = core.get<rpc::device_room::PeerLinks>();
  dispatch.cloud = core.get<dispatch::CloudRouter>();
  dispatch.login_relays = core.get<dispatch::LoginRelays>();
  if (auto voice = core.get<workspace::VoiceStop>()) dispatch.reset_voice_sessions = voice->stop_all;
  core.rpc = dispatch::RpcService::create(std::move(dispatch));
  return {};
}

// Browser callbacks that another device relays over a direct link reach
// the sign-ins started here for that device.
void connect_relayed_sign_ins(EngineCore& core) {
  auto hub = core.get<previews::PreviewHub>();
  std::weak_ptr<agent_accounts::AgentSignIns> sign_ins = core.get<agent_accounts::AgentSignIns>();
  if (!hub || sign_ins.expired()) return;
  hub->local_services()->set_sign_in_callbacks(
      [sign_ins](std::string_view peer, std::string_view service) -> Result<std::optional<std::uint16_t>> {
        auto owner = sign_ins.lock();
        if (!owner) return fail(std::string(agent_accounts::no_waiting_sign_in_text));
        auto found = owner->relay().find_agent_login(service, peer);
        if (const auto* port = std::get_if<std::uint16_t>(&found)) return std::optional<std::uint16_t>(*port);
        if (const auto* refusal = std::get_if<agent_accounts::RelayRefusal>(&found)) return fail(refusal->text);
        return std::optional<std::uint16_t>{};
      });
}

}  // namespace

Result<std::shared_ptr<EngineCore>> open_engine(EngineOpen in) {
  // Any failure below drops the core on return, and with it the engine
  // lock, for the next engine.
  auto core = std::make_shared<EngineCore>();
  core->facts = graph::OpenFacts{.device_id = in.device_id,
                                 .data_dir = in.profile.data_dir,
                                 .profile_dir = in.profile.profile_dir,
                                 .uploads_dir = in.profile.uploads_dir,
                                 .org_id = in.profile.org_id,
                                 .user_id = in.profile.user_id,
                                 .home = home_dir(in.env),
                                 .workspace_scope = in.profile.workspace_scope,
                                 .info = in.info,
                                 .capabilities = engine_capabilities(),
                                 .edge_url = edge_url_from(in.env),
                                 .ipc_port = in.ipc_port.value_or(ipc_port_from(in.env)),
                                 .env = in.env,
                                 .executor = in.executor};
  core->lock = std::move(in.lock);
  core->handles.put(std::move(in.auth));
  core->handles.put(std::make_shared<workspace::FolderWatch>(files::folder_watch()));
  auto paired_door = std::make_shared<dispatch::PairedDeviceDoor>();
  core->handles.put(paired_door);

  auto domains = engine_domains();
  auto order = graph::open_order(domains, startup_handles());
  if (!order) return failed("assembly", std::move(order.error()));
  core->services.reserve(domains.size());
  for (auto index : *order) {
    const auto& service = core->services.emplace_back(std::move(domains[index]));
    if (!service.open) continue;
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Open, core->handles, core->facts);
    if (auto opened = service.open(scope); !opened) return failed(service.name, std::move(opened.error()));
  }
  if (auto opened = build_rpc_service(*core); !opened) return failed("rpc", std::move(opened.error()));
  connect_relayed_sign_ins(*core);
  paired_door->set(dispatch::paired_device_door_chain(core->rpc));
  // Calls from the device room pass the remote door's hooks, never the bare service.
  if (auto room_door = core->get<device_room::DeviceRoomDoor>())
    room_door->set(dispatch::remote_door_chain(std::make_shared<dispatch::WeakServiceHook>(core->rpc)));
  // Work waiting in the chats the open already loaded goes out now.
  if (auto docs = core->get<dochost::DocHost>()) dochost::start_delivery_pass(docs);
  return core;
}

}  // namespace tessarin::engine
