/*
 * Turns an EngineOpen into a running EngineCore. The facts and the handles the caller brought go
 * into the core first; the declared services are then sorted by their needs and opened one after
 * another, each able to reach what earlier ones provided through the shared handles. Once all have
 * opened, their method rows are gathered into one frozen table with the RPC service over it, and
 * only then do the serve and started hooks run. A failure up to that point is logged with the name
 * of the step and returned; the hooks themselves report none.
 */
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "engine/auth/cloud_link.hpp"
#include "engine/auth/profile.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/core/domains.hpp"
#include "engine/core/engine_core.hpp"
#include "engine/dispatch/bound_check.hpp"
#include "engine/dispatch/engine_methods.hpp"
#include "engine/dispatch/views.hpp"
#include "engine/dispatch/voice_stop.hpp"
#include "engine/graph/cloud_link.hpp"
#include "engine/graph/service_order.hpp"
#include "engine/lifetime/capabilities.hpp"
#include "rpc/device_room/peer_links.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::core";

namespace {

// HOME wins over USERPROFILE; with neither set the root folder stands in, so the facts hold some
// path in every case.
std::filesystem::path home_dir(const Environment& env) {
  if (auto h = env.raw("HOME")) return *h;
  if (auto h = env.raw("USERPROFILE")) return *h;
  return "/";
}

// The message is read for the log before the error is moved out, so the caller gets the same error
// that was logged.
std::unexpected<Error> failed(std::string_view service, Error error) {
  LOG_ERROR(log_target, "engine open failed", {"service", service}, {"error", error.message()});
  return std::unexpected(std::move(error));
}

// The method table, filled by every declaration's rows, and the RPC service
// over it.
Result<void> build_rpc_service(EngineCore& core) {
  dispatch::MethodTableBuilder methods;
  // The info is turned into JSON once, here; a later change to the core's facts would not show in
  // it.
  dispatch::EngineFacts facts{.device_id = core.facts.device_id, .info = json::to_value(core.facts.info)};
  // The engine's own methods are registered ahead of the services' rows. The first registration
  // that fails ends the build, and core.rpc is then still null.
  if (auto r = dispatch::register_engine_methods(methods, std::move(facts)); !r) return r;
  for (const auto& service : core.services) {
    if (!service.methods) continue;
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Methods, core.handles, core.facts);
    if (auto r = service.methods(methods, scope); !r) return r;
  }
  dispatch::DispatchServices dispatch{.clock = core.facts.clock};
  dispatch.device_id = core.facts.device_id;
  // Freezing consumes the builder, so the rows of every service have to be in before this line.
  dispatch.methods = std::move(methods).freeze();
  // The lookups from here on go by type and give null where no opened service provides the view.
  // They can't move ahead of the open steps, since those put the handles there.
  dispatch.registry = core.get<dispatch::RegistryView>();
  dispatch.remote_peers = core.get<dispatch::RemotePeers>();
  dispatch.device_room = core.get<rpc::device_room::PeerLinks>();
  dispatch.cloud = core.get<dispatch::CloudRouter>();
  dispatch.login_relays = core.get<dispatch::LoginRelays>();
  dispatch.agent_bounds = core.get<dispatch::AgentBounds>();
  dispatch.session_approvals = core.get<dispatch::SessionApprovals>();
  dispatch.automation_bounds = core.get<dispatch::AutomationBounds>();
  dispatch.attachment_bounds = core.get<dispatch::AttachmentBounds>();
  // Only the stop function is copied out of the voice handle; without a voice service the reset
  // hook stays empty.
  if (auto voice = core.get<dispatch::VoiceStop>()) dispatch.reset_voice_sessions = voice->stop_all;
  core.rpc = dispatch::RpcService::create(std::move(dispatch));
  return {};
}

// Every declaration's `serve` hook, in open order, once the RPC service
// exists, with the probes the app-gone watcher asks and what follows the
// sign-in; then, with everything served, the `started` hooks.
void serve_and_start(EngineCore& core) {
  for (const auto& service : core.services) {
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Serve, core.handles, core.facts);
    if (service.serve) service.serve(scope, core.rpc);
    // A service may declare a probe and still return an empty one for this run. Only callable ones
    // are kept, so the watcher can call each entry without testing it; the followers below are
    // filtered in the same way.
    if (service.work_probe)
      if (auto probe = service.work_probe(scope)) core.work_probes.push_back(std::move(probe));
    if (service.sign_in_follower)
      if (auto follow = service.sign_in_follower(scope)) core.sign_in_followers.push_back(std::move(follow));
  }
  // A second pass over the services, not one more call in the first: with services A and B the
  // order is A.serve, B.serve, A.started, B.started, so a started hook can count on every service
  // being served.
  for (const auto& service : core.services) {
    if (!service.started) continue;
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Serve, core.handles, core.facts);
    service.started(scope);
  }
}

// The cloud link of the run as the domains read it, when there is one:
// the sign-in as the token source, and the organisation of the session
// (for a fixed token, the profile's).
std::shared_ptr<graph::CloudLink> domains_cloud_link(const EngineOpen& in, const std::shared_ptr<auth::Auth>& auth) {
  // Only the edge address and token are filled in; the other settings keep their defaults.
  EngineSettings settings;
  settings.edge_url = edge_url_from(in.env);
  settings.edge_token = graph::edge_token_from(in.env);
  auto link = auth::cloud_link_for(in.profile.workspace_scope, settings, auth, in.device_id);
  if (!link) return nullptr;
  // Both callbacks below hold the sign-in weakly, so they don't keep it alive. Once it is gone,
  // the organisation reads as empty and a new follower is dropped.
  std::weak_ptr<auth::Auth> weak = auth;
  // Evaluated at each call, so a change of organisation shows at the next one. A fixed token gives
  // the profile's organisation; a session without one, or no session, gives an empty string.
  auto current_org = [weak, profile_org = in.profile.org_id]() -> std::string {
    auto state = weak.lock();
    if (!state) return {};
    if (state->uses_fixed_token()) return profile_org;
    auto session = state->current_session();
    return session && session->org_id ? *session->org_id : std::string();
  };
  auto follow_switches = [weak](std::function<rt::Awaitable<Result<void>>(std::string)> follower) {
    if (auto state = weak.lock()) state->follow_switches(std::move(follower));
  };
  return std::make_shared<graph::CloudLink>(graph::CloudLink{.edge_url = link->edge_url,
                                                             .tokens = std::make_shared<auth::AuthTokenSource>(auth),
                                                             .current_org = std::move(current_org),
                                                             .follow_switches = std::move(follow_switches)});
}

// Where an organisation's account keeps its stores for the user of this
// run, as the start-up names the folder of the one it starts in.
std::function<std::filesystem::path(std::string_view)> org_profile_dirs(const EngineProfile& profile) {
  // Outside an organisation's profile the result is an empty function, so a caller has to test it
  // before calling.
  if (!profile.from_organization) return {};
  // The data folder and user are copied in, because the function lives on in the facts after the
  // profile it was made from is gone.
  return [data = profile.data_dir, user = profile.user_id](std::string_view org) {
    return data / "profiles" / auth::account_profile_folder_name(org, user);
  };
}

}  // namespace

Result<std::shared_ptr<EngineCore>> open_engine(EngineOpen in) {
  // Any failure below drops the core on return, and with it the engine
  // lock, for the next engine.
  auto core = std::make_shared<EngineCore>(graph::OpenFacts{.device_id = in.device_id,
                                 .data_dir = in.profile.data_dir,
                                 .profile_dir = in.profile.profile_dir,
                                 .uploads_dir = in.profile.uploads_dir,
                                 .org_id = in.profile.org_id,
                                 .user_id = in.profile.user_id,
                                 .org_profile_dir = org_profile_dirs(in.profile),
                                 .home = home_dir(in.env),
                                 .workspace_scope = in.profile.workspace_scope,
                                 .info = in.info,
                                 .capabilities = engine_capabilities(),
                                 .edge_url = edge_url_from(in.env),
                                 .ipc_port = in.ipc_port.value_or(ipc_port_from(in.env)),
                                 .env = in.env,
                                 .clock = in.clock,
                                 .executor = in.executor});
  core->lock = std::move(in.lock);
  // Without a sign-in state of the run, the development one of the
  // environment.
  auto auth = in.auth ? in.auth : auth::development_state(in.env, in.clock);
  // The link has to be made while `auth` still holds the pointer: the next line moves it away, and
  // in the other order the link would be built from null. Null is also what is put here when the
  // run has no cloud link.
  core->handles.put(domains_cloud_link(in, auth));
  core->handles.put(std::move(auth));
  core->handles.put(std::move(in.restart));
  core->handles.put(std::move(in.voice_stop));
  // Unlike the restart and voice links above, which may be null, this handle and the next get a
  // fresh object when the caller gave none.
  core->handles.put(in.agent_credentials ? std::move(in.agent_credentials) : dispatch::AgentCredentials::create());
  core->handles.put(in.early_calls ? std::move(in.early_calls)
                                   : std::make_shared<dispatch::EarlyCallsSlot>());

  auto domains = engine_domains();
  // The second argument names the handle types put in above, which therefore need no service to
  // provide them. A handle added there has to be added to startup_handles() too, for services to
  // be able to need it.
  auto order = graph::open_order(domains, startup_handles());
  if (!order) return failed("assembly", std::move(order.error()));
  // Room for every declaration is taken at once, because scopes are built over references to
  // elements of this vector, and growing it would move the earlier ones.
  core->services.reserve(domains.size());
  for (auto index : *order) {
    // The order holds indexes into `domains`: {2, 0, 1} would open the third declaration first.
    // Each is moved out, so an index may come only once. The declaration joins the core's list
    // before its open step runs, and one without an open step is still listed for its later hooks.
    const auto& service = core->services.emplace_back(std::move(domains[index]));
    if (!service.open) continue;
    graph::ServiceScope scope(service, graph::ServiceScope::Step::Open, core->handles, core->facts);
    if (auto opened = service.open(scope); !opened) return failed(service.name, std::move(opened.error()));
  }
  if (auto opened = build_rpc_service(*core); !opened) return failed("rpc", std::move(opened.error()));
  // Nothing after this can fail the open any more, so hooks may start work that assumes a finished
  // engine.
  serve_and_start(*core);
  return core;
}

}  // namespace tessarin::engine
