#include "engine/sessions/sessions_service.hpp"


#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "engine/dochost/queue_redelivery.hpp"
#include "engine/repos/project_actions_store.hpp"
#include "engine/repos/repo_context.hpp"
#include "engine/sessions/codex_home.hpp"
#include "engine/sessions/harness_prefs_file.hpp"
#include "engine/sessions/journal_writer.hpp"
#include "engine/sessions/listing.hpp"
#include "engine/sessions/project_settings.hpp"
#include "engine/sessions/session_approvals.hpp"
#include "engine/sessions/session_methods.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/sessions/turn_preparation.hpp"
#include "engine/sessions/turn_registry_link.hpp"
#include "engine/sessions/workspace_link.hpp"
#include "engine/uploads/generated_image.hpp"
#include "engine/uploads/upload_store.hpp"
#include "engine/workspace/workspace_service.hpp"

namespace tessarin::engine::sessions {

constexpr std::string_view log_target = "tessarin_engine::sessions";

namespace {

// Images the agents generate are taken from the Codex home's
// "generated_images" folder into the uploads.
ImageIntake generated_image_intake(std::shared_ptr<uploads::UploadStore> store, const graph::OpenFacts& facts) {
  auto home = codex_home(facts.data_dir, facts.home, facts.env);
  return [store = std::move(store), folder = home / "generated_images"](
             const doc::event::GeneratedImage& reported, std::string_view key) -> Result<doc::event::GeneratedImage> {
    auto stored = uploads::import_generated_image(reported.path, folder, key, *store);
    if (!stored) return std::unexpected(stored.error());
    return doc::event::GeneratedImage{reported.id, stored->path, stored->name, stored->mime_type};
  };
}

// Agents reach the engine's MCP server with credentials of their own,
// handed over in files only this user may read.
std::optional<McpEndpoint> mcp_endpoint(const graph::OpenFacts& facts, bool has_credentials) {
  if (!has_credentials) return std::nullopt;
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto dir = facts.data_dir / std::string(credentials_dir_name);
  if (auto cleared = clear_credential_files(dir); !cleared) {
    LOG_WARN(log_target, "agents get no MCP server", {"error", cleared.error().chain_text()});
    return std::nullopt;
  }
  return McpEndpoint{program.string(), facts.ipc_port, std::move(dir)};
}

// A deleted space's chats: each session is stopped (not resumed after a
// restart) and the chat's document forgotten.
rt::Awaitable<void> tear_down_chats(std::shared_ptr<Sessions> sessions, std::shared_ptr<dochost::DocHost> docs,
                                    std::vector<std::string> chat_ids) {
  for (const auto& chat_id : chat_ids) {
    sessions->request_stop(chat_id);
    auto ended = sessions->shut_down_runtime(chat_id);
    co_await std::move(ended);
    if (docs) {
      auto forget = [docs, chat_id] { docs->forget_chat(chat_id); };
      co_await rt::run_blocking(std::move(forget));
    }
  }
}

// The agent accounts' reset time once they have bound it; until then none.
rt::Awaitable<std::optional<proto::UtcTime>> linked_reset_time(
    std::shared_ptr<const graph::LateLink<AccountResetTime>> link, proto::HarnessKind harness) {
  auto lookup = link->get();
  if (!lookup) co_return std::nullopt;
  co_return co_await (*lookup)(harness);
}

std::shared_ptr<workspace::ChatLinks> chat_links(std::shared_ptr<Sessions> sessions,
                                                 std::shared_ptr<dochost::DocHost> docs, const rt::Executor& executor) {
  auto links = std::make_shared<workspace::ChatLinks>();
  if (docs) links->forget_chat_doc = [docs](std::string_view chat_id) { docs->forget_chat(chat_id); };
  links->is_turn_running = [sessions](std::string_view chat_id) { return sessions->is_turn_running(chat_id); };
  links->end_chat_session = [sessions](std::string_view chat_id) { sessions->end_chat_session(chat_id); };
  // Kept by the sign-in's switch followers: a strong reference there would
  // keep the sessions, and the services they hold, past the engine's stop.
  links->stop_chat_sessions = [weak = std::weak_ptr<Sessions>(sessions)](std::vector<std::string> chat_ids)
      -> rt::Awaitable<void> {
    auto sessions = weak.lock();
    if (!sessions) co_return;
    for (auto& id : chat_ids) {
      auto stopped = co_await sessions->stop_chat_session(id);
      if (!stopped)
        LOG_WARN(log_target, "agent session did not stop", {"chat", id}, {"error", stopped.error().chain_text()});
    }
  };
  links->resume_interrupted_runs = [weak = std::weak_ptr<Sessions>(sessions)] {
    if (auto sessions = weak.lock())
      if (auto resumed = sessions->resume_interrupted_runs(); !resumed)
        LOG_WARN(log_target, "interrupted runs left for later", {"error", resumed.error().chain_text()});
  };
  if (executor)
    links->start_space_teardown = [sessions, docs, executor](std::vector<std::string> chat_ids) {
      auto teardown = tear_down_chats(sessions, docs, std::move(chat_ids));
      [[maybe_unused]] auto task = rt::spawn(executor, std::move(teardown));
    };
  return links;
}

// What a run needs to start a new worktree's setup action: the projects'
// rows, their actions, the terminals they run in and where set-ups wait.
std::shared_ptr<const repos::ProjectSetup> project_setup(const graph::ServiceScope& scope) {
  auto setup = std::make_shared<repos::ProjectSetup>();
  setup->device_id = scope.facts().device_id;
  if (auto host = scope.need<workspace::WorkspaceHost>())
    setup->find_space = [host](std::string_view id) {
      return host->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id); });
    };
  setup->project_actions = scope.need<repos::ProjectActionsStore>();
  setup->records = scope.need<repos::SetupRecords>();
  setup->terminals = scope.need<repos::SetupTerminals>();
  return setup;
}

}  // namespace

graph::ServiceDecl sessions_service() {
  return {
      .name = "sessions",
      .needs = {graph::handle<journal::RunJournals>(), graph::handle<credit::RunGate>(),
                graph::handle<harness::HarnessRegistry>(), graph::handle<harness::HarnessPrefs>(),
                graph::handle<HarnessPrefsFile>(), graph::handle<dochost::DocHost>(),
                graph::handle<workspace::WorkspaceHost>(), graph::handle<rt::WatchSender<workspace::SessionList>>(),
                graph::handle<uploads::UploadStore>(), graph::handle<dispatch::AgentCredentials>(),
                graph::handle<dispatch::AccountSignIn>(), graph::handle<CredentialSource>(),
                graph::handle<repos::RepoContext>(), graph::handle<repos::ProjectActionsStore>(),
                graph::handle<repos::SetupRecords>(), graph::handle<repos::SetupTerminals>()},
      .provides = {graph::handle<Sessions>(), graph::handle<TitleService>(),
                   graph::handle<graph::LateLink<TurnHook>>(), graph::handle<workspace::ChatLinks>(),
                   graph::handle<graph::LateLink<CommandObserver>>(), graph::handle<BridgeEnv>(),
                   graph::handle<graph::LateLink<dochost::ToolPayloadSink>>(),
                   graph::handle<dispatch::SessionApprovals>(), graph::handle<TurnPreparation>(),
                   // Bound by the agent accounts, which open later.
                   graph::handle<graph::LateLink<AccountResetTime>>()},
      // Where `ListSkills` and `ListCommands` look.
      .method_needs = {graph::handle<files::TargetContext>()},
      // The journals' folder (where the marker files lie), the usage-limit
      // resumes and the engine's MCP endpoint for agents. What the previous
      // engine left running is recovered here, before any turn can start.
      .open = [](graph::ServiceScope& scope) -> Result<void> {
        const auto& facts = scope.facts();
        auto journals = scope.need<journal::RunJournals>();
        auto run_gate = scope.need<credit::RunGate>();
        auto harnesses = scope.need<harness::HarnessRegistry>();
        auto doc_host = scope.need<dochost::DocHost>();
        auto workspace = scope.need<workspace::WorkspaceHost>();
        auto uploads = scope.need<uploads::UploadStore>();
        auto agent_credentials = scope.need<dispatch::AgentCredentials>();
        auto repo_context = scope.need<repos::RepoContext>();
        auto mcp = mcp_endpoint(facts, agent_credentials != nullptr);
        auto bridge_env = std::make_shared<BridgeEnv>();
        std::shared_ptr<SessionRegistry> registry;
        std::shared_ptr<TitleService> titles;
        if (workspace) {
          registry = std::make_shared<WorkspaceLink>(workspace);
          titles = TitleService::create(
              {.harnesses = harnesses,
               .run_gate = run_gate,
               .registry = registry,
               .settings = scope.need<harness::HarnessPrefs>()->titles,
               .save_settings =
                   // The file also holds the disabled kinds, which change
                   // apart: only the titles are replaced.
                   [file = scope.need<HarnessPrefsFile>()](const harness::TitleSettings& settings) {
                     file->update([&](harness::HarnessPrefs& prefs) { prefs.titles = settings; });
                   },
               .executor = facts.executor,
               .clock = facts.clock,
               .env = facts.env,
               .branch_moves = repo_context ? repo_context->branch_moves : nullptr});
          // Before any turn: the rows of the chats whose branch rename a
          // kill cut name the branch the start's sweep left them on.
          titles->stamp_settled_moves();
        }
        auto turn_hook = std::make_shared<graph::LateLink<TurnHook>>();
        auto command_observer = std::make_shared<graph::LateLink<CommandObserver>>();
        auto tool_payloads = std::make_shared<graph::LateLink<dochost::ToolPayloadSink>>();
        auto reset_times = std::make_shared<graph::LateLink<AccountResetTime>>();
        std::optional<rt::WatchSender<SessionRecords>> statuses;
        if (auto live = scope.need<rt::WatchSender<workspace::SessionList>>()) statuses = *live;
        auto sessions = Sessions::create(
            {.device_id = facts.device_id,
             .journal_dir = journals->dir(),
             .journals = journals,
             .run_gate = run_gate,
             .scratch_root = facts.data_dir / "scratch",
             .data_dir = facts.data_dir,
             .env = facts.env,
             .harnesses = harnesses,
             .doc_host = doc_host,
             .limit_resumes = LimitResumes::load(facts.data_dir / "limit-resumes.json"),
             .mcp = std::move(mcp),
             .agent_credentials = std::move(agent_credentials),
             .bridge_env = bridge_env,
             .codex_home = managed_codex_home(facts.data_dir, facts.env),
             .timings = SessionTimings::from_env(facts.env),
             .executor = facts.executor,
             .clock = facts.clock,
             .mirror_to_registry = true,
             .registry = std::move(registry),
             .titles = titles,
             .journal = facts.executor ? std::make_shared<JournalWriter>(journals, facts.executor) : nullptr,
             // A Cloud runner's credentials service: what it installed
             // from the vault; none elsewhere.
             .credentials = scope.need<CredentialSource>(),
             .turn_hook =
                 [turn_hook](std::string_view chat_id, std::string_view cwd) {
                   if (auto hook = turn_hook->get()) (*hook)(chat_id, cwd);
                 },
             .command_observer =
                 [command_observer](std::string_view chat_id, std::string_view cwd, std::string_view command,
                                    std::optional<std::string_view> output, bool printed_only) {
                   if (auto observe = command_observer->get()) (*observe)(chat_id, cwd, command, output, printed_only);
                 },
             .account_reset_time =
                 [reset_times](proto::HarnessKind harness) { return linked_reset_time(reset_times, harness); },
             .image_intake = uploads ? generated_image_intake(uploads, facts) : ImageIntake{},
             .statuses = std::move(statuses),
             .tool_payloads = tool_payloads});
        if (auto recovered = sessions->recover_stale_sessions(); !recovered)
          LOG_ERROR(log_target, "stale-session recovery failed", {"error", recovered.error().chain_text()});
        else if (*recovered > 0)
          LOG_INFO(log_target, "stale sessions recovered on boot", {"recovered", *recovered});
        sessions->start_limit_resumes();
        // A queued message held while a turn ran goes once the table says
        // the turn is over, whether or not its chat changes meanwhile.
        dochost::start_queue_redelivery(doc_host, sessions->changes());
        // A chat's run command is carried to a turn here (the chat commands
        // hand it over).
        scope.provide(TurnPreparation::create(
            {.host = doc_host,
             .sessions = sessions,
             .registry = workspace ? std::make_shared<TurnRegistryLink>(workspace) : nullptr,
             .repos = scope.need<repos::RepoContext>(),
             .project_setup = project_setup(scope)}));
        scope.provide(chat_links(sessions, doc_host, facts.executor));
        scope.provide(std::move(turn_hook));
        scope.provide(std::move(command_observer));
        scope.provide(std::move(tool_payloads));
        scope.provide(std::move(reset_times));
        scope.provide(std::move(titles));
        scope.provide<dispatch::SessionApprovals>(std::make_shared<ChatApprovals>(sessions));
        scope.provide(std::move(sessions));
        scope.provide(std::move(bridge_env));
        return {};
      },
      // Marks the running turns for their resume after the restart, ends
      // every agent session and waits for their processes (bounded). A
      // synced engine stopping signed out resumes nothing of the user's.
      .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
        if (auto titles = scope.need<TitleService>()) co_await titles->stop();
        auto sign_in = scope.need<dispatch::AccountSignIn>();
        const bool signed_out =
            scope.facts().workspace_scope == api::WorkspaceScope::Synced && sign_in && !sign_in->signed_in();
        if (auto sessions = scope.need<Sessions>()) co_await sessions->shut_down_all(!signed_out);
      },
      .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
        if (auto r = register_listing_methods(table, scope.need<harness::HarnessRegistry>(),
                                              {.targets = scope.need<const files::TargetContext>()});
            !r)
          return r;
        if (auto r = register_project_settings_methods(
                table, {.harnesses = scope.need<harness::HarnessRegistry>(),
                        .update_prefs =
                            [file = scope.need<HarnessPrefsFile>()](
                                const std::function<void(harness::HarnessPrefs&)>& change) {
                              return file->update(change);
                            }});
            !r)
          return r;
        return register_session_methods(
            table, {.host = scope.need<dochost::DocHost>(),
                    .registry = scope.need<workspace::WorkspaceHost>(),
                    .harnesses = scope.need<harness::HarnessRegistry>(),
                    .titles = scope.need<TitleService>(),
                    .sessions = scope.need<Sessions>(),
                    .save_prefs = [file = scope.need<HarnessPrefsFile>()](const harness::HarnessPrefs& prefs) {
                      file->save(prefs);
                    }});
      },
      // A running turn keeps the engine while the app is gone.
      .work_probe = [](graph::ServiceScope& scope) -> graph::WorkProbe {
        auto sessions = scope.need<Sessions>();
        if (!sessions) return {};
        return [sessions] { return sessions->has_active_work(); };
      }};
}

}  // namespace tessarin::engine::sessions
