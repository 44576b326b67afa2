/*
 * Opens and stops the engine's parts from one table, in which each entry pairs a name with an open
 * step and, where something has to be ended, a stop step. The open steps fill the fields of one
 * shared EngineCore, and a later step reads what earlier ones stored, testing the parts that may
 * be absent. The last one, rpc, gathers the methods of the parts into a frozen table and builds
 * the RPC service over it. Callbacks that outlive their step capture copies or shared or weak
 * pointers, not the core itself.
 */
#include "engine/core/services.hpp"

#include <array>

#include "base/json/codec.hpp"
#include "base/runtime/blocking.hpp"
#include "base/log/log.hpp"

#include "base/text/unicode.hpp"
#include "engine/auth/auth_rpc.hpp"
#include "engine/commands/chat_commands.hpp"
#include "engine/commands/command_methods.hpp"
#include "engine/core/chat_registry_link.hpp"
#include "engine/core/command_registry_link.hpp"
#include "engine/credit/credit_methods.hpp"
#include "engine/diffs/diff_methods.hpp"
#include "engine/diffs/live_watch.hpp"
#include "engine/dispatch/engine_methods.hpp"
#include "engine/dochost/doc_host_methods.hpp"
#include "engine/dochost/queue_methods.hpp"
#include "engine/files/files_methods.hpp"
#include "engine/error/engine_error.hpp"
#include "engine/files/watch/folder_watch.hpp"
#include "engine/repos/chat_folder.hpp"
#include "engine/search/search_methods.hpp"
#include "doc/registry/tables.hpp"
#include "engine/uploads/generated_image.hpp"
#include "engine/uploads/pending_uploads.hpp"
#include "engine/uploads/upload_methods.hpp"
#include "engine/journal/journal_path.hpp"
#include "engine/lifetime/capabilities.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/local_import/local_import_methods.hpp"
#include "engine/local_import/marker.hpp"
#include "engine/repos/git_avatars.hpp"
#include "engine/repos/repo_methods.hpp"
#include "engine/sessions/journal_writer.hpp"
#include "engine/sessions/queue_probe.hpp"
#include "engine/sessions/titles.hpp"
#include "engine/sessions/workspace_link.hpp"
#include "engine/workspace/device_name.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/space_stamp.hpp"
#include "engine/workspace/workspace_methods.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/claude/paths.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "rpc/ipc_auth.hpp"

namespace tessarin::engine {

namespace {

// The first variable that is set wins, HOME before USERPROFILE; with neither, the root folder is
// used.
std::filesystem::path home_dir(const Environment& env) {
  if (auto h = env.raw("HOME")) return *h;
  if (auto h = env.raw("USERPROFILE")) return *h;
  return "/";
}

// Images the agents generate are taken from the Codex home's
// "generated_images" folder (CODEX_HOME, else ~/.codex) into the uploads.
sessions::Sessions::ImageIntake generated_image_intake(std::shared_ptr<UploadStore> store, const Environment& env) {
  // An empty CODEX_HOME counts as unset. With HOME at /home/a and no CODEX_HOME, images are taken
  // from /home/a/.codex/generated_images.
  auto set = env.raw("CODEX_HOME");
  std::filesystem::path codex_home = set && !set->empty() ? std::filesystem::path(*set) : home_dir(env) / ".codex";
  // The function owns its store pointer and folder path, because the sessions keep it after this
  // step's arguments are gone.
  return [store = std::move(store), folder = codex_home / "generated_images"](
             const doc::event::GeneratedImage& reported, std::string_view key) -> Result<doc::event::GeneratedImage> {
    auto stored = uploads::import_generated_image(reported.path, folder, key, *store);
    if (!stored) return std::unexpected(stored.error());
    // The id stays the one the agent reported, so the image can still be matched to its report;
    // path, name and type become those of the stored copy.
    return doc::event::GeneratedImage{reported.id, stored->path, stored->name, stored->mime_type};
  };
}

// The profile's folder (and the data folder above it, when missing).
Result<void> open_folders(EngineCore& core, EngineOpen&) {
  if (auto r = create_private_dirs(core.profile_dir); !r) {
    // The first cause, if any, is used as the detail, otherwise the error's own message.
    const auto& e = r.error();
    return fail(EngineError(
        StoreError{StoreError::Kind::Io, e.causes().empty() ? e.message() : std::string(e.causes().front())}));
  }
  return {};
}

Result<void> open_uploads(EngineCore& core, EngineOpen& in) {
  // Settled before the store is built, because the store takes the result in its constructor. An
  // error here ends the open with no upload store set.
  auto legacy = decide_legacy_uploads_root(in.profile);
  if (!legacy) return std::unexpected(legacy.error());
  core.uploads = std::make_shared<UploadStore>(in.profile.uploads_dir, std::move(*legacy));
  // The local profile's uploads stay readable for the account that imported them.
  if (in.profile.workspace_scope != WorkspaceScope::Local)
    if (auto imported = local_import::imported_uploads_root(in.profile.data_dir, in.profile.org_id, in.profile.user_id))
      core.uploads->add_root(std::move(*imported));
  return {};
}

Result<void> open_state_files(EngineCore& core, EngineOpen& in) {
  // Loaded as found on disk. Conversion of an older form waits for open_harnesses, so steps that
  // use these preferences have to come after that one.
  core.harness_prefs = load_harness_prefs(core.data_dir);
  core.repos = std::make_shared<repos::RepoContext>(
      core.data_dir, core.device_id,
      repos::WorktreeSettingsStore::open(core.data_dir, home_dir(in.env), in.env.raw("TESSARIN_WORKTREES_DIR")),
      in.env);
  // Only the path is worked out here; this step doesn't create the folder.
  core.scratch_dir = core.data_dir / "scratch";
  // An error in loading the project actions fails the whole open, unlike the preferences above,
  // whose loading reports none.
  auto actions = load_project_actions(core.profile_dir);
  if (!actions) return std::unexpected(actions.error());
  core.project_actions = std::make_shared<repos::ProjectActionsStore>(std::move(actions->path),
                                                                      std::move(actions->projects));
  repos::GitAvatarsOptions avatars;
  // A variable that is unset or holds only blanks leaves the default API address in place;
  // otherwise the blanks around the value are cut off.
  if (auto api = in.env.text("TESSARIN_GITHUB_API_URL"); api && !text::trim(*api).empty())
    avatars.api_base = std::string(text::trim(*api));
  // The cache sits under the data folder, not the profile's, so profiles that share a data folder
  // share the avatars.
  core.avatars = std::make_shared<repos::GitAvatars>(core.data_dir / "cache" / "git-avatars", in.env, std::move(avatars));
  return {};
}

// The "journals" folder (0777 less the umask) and the chats' run journals.
Result<void> open_journals(EngineCore& core, EngineOpen&) {
  auto journals = journal::RunJournals::create(journal::journals_dir(core.data_dir));
  if (!journals) return fail(EngineError(StoreError{StoreError::Kind::Io, journals.error().chain_text()}));
  core.journals = std::move(*journals);
  return {};
}

// Commit credit from its settings file, installed in the gate of agent runs.
// A cloud machine always credits.
Result<void> open_commit_credit(EngineCore& core, EngineOpen& in) {
  auto platform = in.env.text("TESSARIN_DEVICE_PLATFORM");
  // Blanks around the value don't matter but letter case does: " cloud " counts as a cloud
  // machine, "Cloud" does not.
  const bool cloud = platform && text::trim(*platform) == "cloud";
  core.commit_credit = credit::CommitCredit::load(core.data_dir, cloud, in.env);
  // The gate is made here and later shared by the sessions and the title service, so this step has
  // to open before them for both to get the gate with commit credit installed.
  core.run_gate = std::make_shared<credit::RunGate>();
  core.run_gate->install_commit_credit(core.commit_credit);
  return {};
}

// The table of agent adapters, with the user's choice of agents. A
// preferences file of the older form is converted here, against the kinds
// this engine knows.
Result<void> open_harnesses(EngineCore& core, EngineOpen& in) {
  std::vector<HarnessKind> known;
  for (const auto& info : harness::builtin_harness_infos()) known.push_back(info.id);
  // Must run before set_prefs on the next lines, so that the registry gets the converted
  // preferences, and before open_sessions, which reads the title settings from the same field.
  migrate_harness_prefs(core.data_dir, core.harness_prefs, known);
  core.harnesses = std::make_shared<harness::HarnessRegistry>();
  core.harnesses->set_prefs(core.harness_prefs);
  // The mock agent reports itself available without looking for a program. Its maker keeps a copy
  // of the environment, since the registry outlives this step's arguments.
  harness::HarnessFactory mock{
      .info = {HarnessKind::Mock, "Mock", true, harness::SteeringModeName::StepBoundary, {harness::ReasoningLevel::Medium},
               true, false, std::nullopt},
      .available = [] { return true; },
      .make = [env = in.env]() -> harness::HarnessResult<harness::HarnessPtr> {
        return std::make_shared<harness::MockHarness>(harness::mock::base_script(), env);
      }};
  core.harnesses->register_factory(HarnessKind::Mock, std::move(mock));
  core.harnesses->register_factory(HarnessKind::Codex, harness::codex_factory(in.env));
  // Looks for Claude's entry in the built-in list to reuse its description. If the list had no
  // such entry, no Claude factory would be registered and the step would still succeed.
  for (auto& info : harness::builtin_harness_infos()) {
    if (info.id != HarnessKind::ClaudeCode) continue;
    harness::HarnessFactory claude{
        .info = std::move(info),
        .available = [env = in.env] { return harness::claude::find_executable(std::nullopt, env).has_value(); },
        .make = [env = in.env]() -> harness::HarnessResult<harness::HarnessPtr> {
          return std::make_shared<harness::claude::ClaudeHarness>(env);
        }};
    // The kind is written out instead of taken from `info`, which was moved into the factory
    // above.
    core.harnesses->register_factory(HarnessKind::ClaudeCode, std::move(claude));
  }
  return {};
}

// The document store: the chats and the registry snapshot.
Result<void> open_docs_store(EngineCore& core, EngineOpen&) {
  auto docs = sync::DocsStore::open(core.profile_dir);
  if (!docs) {
    // Io stays Io and every other kind becomes Sqlite; the detail text is carried over.
    auto kind = docs.error().kind == sync::StoreError::Kind::Io ? StoreError::Kind::Io : StoreError::Kind::Sqlite;
    return fail(EngineError(StoreError{kind, docs.error().detail}));
  }
  core.docs = std::move(*docs);
  return {};
}

// The chat document host over the store. No sync service is configured
// yet: chats are saved locally only.
Result<void> open_doc_host(EngineCore& core, EngineOpen& in) {
  // The registry link is made only when a workspace is already set, so the workspace step has to
  // come first in the table; in the other order chats would get no link to the registry.
  core.doc_host = dochost::DocHost::create({.device_id = core.device_id,
                                            .docs = core.docs,
                                            .edge = std::nullopt,
                                            .registry = core.workspace
                                                            ? std::make_shared<ChatRegistryLink>(core.workspace)
                                                            : nullptr,
                                            .standalone = 0,
                                            .executor = in.executor,
                                            .clock = nullptr});
  // Attached after creation, and only when an upload store exists.
  if (core.uploads) core.doc_host->install_uploads(uploads::pending_upload_resolver(core.uploads));
  return {};
}

// Ends the chats' tasks, then saves and closes every open chat.
rt::Awaitable<void> stop_doc_host(EngineCore& core) {
  if (core.doc_host) co_await core.doc_host->shutdown();
}

// The account registry replica, from its snapshot in the document store.
Result<void> open_workspace(EngineCore& core, EngineOpen& in) {
  // The replica is loaded through the document store, so core.docs must already be open. The
  // registry scope is the last part of the profile folder's path: a profile at /data/profiles/abc
  // gives "abc". With no edge given it syncs with nothing, and a Local scope also marks it as
  // local only.
  auto host = workspace::load_workspace_host(
      std::make_shared<workspace::DocsSnapshotStore>(core.docs, core.profile_dir),
      {.device_id = core.device_id,
       .device_name = workspace::device_display_name(in.env.text("TESSARIN_DEVICE_NAME"), core.device_id, in.env),
       .platform = "linux",
       .registry_scope = core.profile_dir.filename().string(),
       .org_id = core.org_id,
       .edge = std::nullopt,
       .local_only = core.workspace_scope == WorkspaceScope::Local,
       .engine_version = "0.4.0",
       .cursor_sdk_version = core.info.cursor_sdk_version,
       .capabilities = engine_capabilities(),
       .executor = in.executor,
       .clock = nullptr});
  if (!host) return std::unexpected(host.error());
  core.workspace = std::move(*host);
  return {};
}

// This device's last-seen time and the registry snapshot, saved last.
rt::Awaitable<void> stop_workspace(EngineCore& core) {
  // A shared pointer of its own keeps the host alive until the blocking close has finished,
  // whatever happens to the core's field meanwhile.
  auto host = core.workspace;
  if (!host) co_return;
  // Closing saves to disk, so it runs as a blocking job off the event loop. The job's result is
  // dropped on purpose: the stop goes on either way.
  auto close = [host] { workspace::close_workspace_host(*host); };
  (void)co_await rt::run_blocking(std::move(close));
}

// The git identity of the spaces this device hosts, and the sweep of chats
// whose space is gone.
Result<void> open_spaces(EngineCore& core, EngineOpen& in) {
  workspace::SpaceWatchersOptions options;
  options.registry = core.workspace;
  // The stamp works from both the repositories and the registry, so the state files and workspace
  // steps have to come before this one.
  options.stamp = workspace::git_space_stamp(core.repos, core.workspace);
  options.executor = in.executor;
  options.watch_folder = files::folder_watch();
  core.spaces = workspace::SpaceWatchers::start(std::move(options));
  return {};
}

// Workspace search: the host of the search indexes (the home folder made
// canonical, never indexed by the finder) following the shared file watch.
Result<void> open_search(EngineCore& core, EngineOpen& in) {
  search::SearchHostOptions options;
  if (auto home = repos::user_home(in.env)) {
    // The error-code form is used so that a home folder that is missing or can't be resolved
    // doesn't throw. The search then opens without a home to leave out.
    std::error_code ec;
    auto canonical = std::filesystem::canonical(*home, ec);
    if (!ec) options.home = canonical.string();
  }
  // One watch for the whole process, the same bridge that the checkout diffs use.
  options.watch = files::FsWatchBridge::global();
  // The targets stored below are an aliasing pointer: it points at a member of the file service
  // but shares ownership of the whole service, so the targets can't dangle while the search holds
  // them.
  core.search = search::WorkspaceSearchHost::create(std::move(options));
  // The workspace files' targets, shared with them.
  if (core.files) core.search_targets = std::shared_ptr<const files::TargetContext>(core.files, &core.files->targets());
  return {};
}

rt::Awaitable<void> stop_spaces(EngineCore& core) {
  if (core.spaces) core.spaces->shutdown();
  co_return;
}

// The workspace file service over the registry and this device's checkouts.
Result<void> open_files(EngineCore& core, EngineOpen& in) {
  files::TargetContext targets;
  targets.registry = core.workspace;
  targets.repos = core.repos;
  // The search step and the command methods later point at the targets held inside this service
  // instead of building their own, so it has to open before both.
  core.files = files::WorkspaceFiles::create({.targets = std::move(targets), .executor = in.executor, .clock = nullptr});
  return {};
}

rt::Awaitable<void> stop_files(EngineCore& core) {
  if (core.files) core.files->shutdown();
  co_return;
}

// A space's registry row by id; none without a workspace host.
std::function<std::optional<registry::Space>(std::string_view)> space_lookup(const EngineCore& core) {
  // Captures the host, not the core, and returns an empty function when there is none, so users
  // must test it before a call. The row is copied out of the read, so it stays valid after the
  // registry changes.
  auto host = core.workspace;
  if (!host) return {};
  return [host](std::string_view id) {
    return host->read([&](const registry::RegistryDoc& doc) { return registry::space_row(doc, id); });
  };
}

// What a run needs to start a new worktree's setup action: the projects'
// rows, their actions and where set-ups wait. This engine has no terminals.
std::shared_ptr<const repos::ProjectSetup> project_setup(const EngineCore& core) {
  // Assembled from what the core holds at this moment. The space lookup in it may be empty, and
  // changes to the core's fields afterwards don't reach it.
  auto setup = std::make_shared<repos::ProjectSetup>();
  setup->device_id = core.device_id;
  setup->find_space = space_lookup(core);
  setup->project_actions = core.project_actions;
  setup->records = core.setup_records;
  return setup;
}

// The chats' agent sessions: the journals' folder (where their marker files
// lie), the usage-limit resumes, and the engine's MCP endpoint for agents.
// What the previous engine left running is recovered here, before any turn
// can start.
Result<void> open_sessions(EngineCore& core, EngineOpen& in) {
  std::error_code ec;
  // Agents reach the engine's MCP server through the token file, which
  // only this user may read.
  std::optional<sessions::McpEndpoint> mcp;
  // An endpoint needs both the path of this very program, which agents start, and a token file
  // that passes the check. If either is missing, `mcp` stays empty and the sessions open without
  // it; that is not an error of the open.
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto token_file = core.data_dir / std::string(rpc::ipc_auth::token_file_name);
  if (auto checked = sessions::check_token_file(token_file); !checked)
    LOG_WARN("tessarin_engine::sessions", "agents get no MCP server", {"error", checked.error().chain_text()});
  else if (!ec)
    mcp = sessions::McpEndpoint{program.string(), ipc_port_from(in.env), token_file};
  // Takes the journals, run gate, harnesses and chat host straight from the core. The journals are
  // dereferenced untested, so the run journals step must have succeeded before this one.
  core.sessions = sessions::Sessions::create(
      {.device_id = core.device_id,
       .journal_dir = core.journals->dir(),
       .journals = core.journals,
       .run_gate = core.run_gate,
       .scratch_root = core.scratch_dir,
       .env = in.env,
       .harnesses = core.harnesses,
       .doc_host = core.doc_host,
       .limit_resumes = sessions::LimitResumes::load(core.data_dir / "limit-resumes.json"),
       .mcp = std::move(mcp),
       .timings = sessions::SessionTimings::from_env(in.env),
       .executor = in.executor,
       .clock = nullptr,
       .mirror_to_registry = true});
  // The writer needs somewhere to run its work, so an engine opened without an executor gets none.
  if (in.executor) core.sessions->set_journal(std::make_shared<sessions::JournalWriter>(core.journals, in.executor));
  if (core.workspace) {
    // One link serves both the sessions and the title service, so both go through the same view of
    // the registry.
    auto link = std::make_shared<sessions::WorkspaceLink>(core.workspace);
    core.sessions->set_registry(link);
    // The opposite direction to the link: here the workspace is given the sessions' status watch.
    core.workspace->attach_live_sessions(core.sessions->watch_statuses());
    // Titles are stored in the registry, so without a workspace this service isn't created and
    // core.titles stays null. The settings passed in are those loaded and converted at open.
    core.titles = sessions::TitleService::create(
        {.harnesses = core.harnesses,
         .run_gate = core.run_gate,
         .registry = link,
         .settings = core.harness_prefs.titles,
         .save_settings =
             // The file also holds the disabled kinds, which change apart:
             // only the titles are replaced.
             [dir = core.data_dir](const harness::TitleSettings& titles) {
               update_harness_prefs(dir, [&](HarnessPrefs& prefs) { prefs.titles = titles; });
             },
         .executor = in.executor});
    core.sessions->set_titles(core.titles);
  }
  if (core.uploads) core.sessions->set_image_intake(generated_image_intake(core.uploads, in.env));
  // Placed after the journal writer, registry, titles and image intake are attached, and before
  // the two things below that can start turns: the usage-limit resumes and the chats' commands.
  // Moved after them, it could take a turn just started for one left behind by the previous
  // engine.
  core.sessions->recover_stale_sessions();
  core.sessions->start_limit_resumes();
  // Lets the chat host ask about the state of the sessions. It is set before the commands are
  // installed, so the first command already finds it.
  if (core.doc_host) core.doc_host->set_session_probe(sessions::queue_probe(core.sessions));
  // The chats' commands are carried out from here on.
  if (core.doc_host)
    core.doc_host->install_sessions(commands::ChatCommands::create(
        {.host = core.doc_host,
         .sessions = core.sessions,
         .registry = core.workspace ? std::make_shared<CommandRegistryLink>(core.workspace) : nullptr,
         .repos = core.repos,
         .project_setup = project_setup(core)}));
  return {};
}

// Marks the running turns for their resume after the restart, ends every
// agent session and waits for their processes (bounded).
rt::Awaitable<void> stop_sessions(EngineCore& core) {
  // The title service is awaited to its end before the sessions begin to shut down.
  if (core.titles) co_await core.titles->stop();
  if (core.sessions) co_await core.sessions->shut_down_all();
}

// The checkout diffs of the chats hosted here, and the snapshot taken as
// each turn starts (the session runtime's turn hook).
Result<void> open_diffs(EngineCore& core, EngineOpen& in) {
  std::shared_ptr<const repos::RepoContext> context = core.repos;
  // The sessions and the diffs call each other: this side asks for a chat's status, and the turn
  // hook below calls the diffs. Both hold weak pointers, because two strong ones would keep each
  // other alive for good.
  std::weak_ptr<sessions::Sessions> weak_sessions = core.sessions;
  core.diffs_repos = context;
  diffs::DiffSyncOptions options;
  options.device_id = core.device_id;
  options.data_dir = core.data_dir;
  options.repos = std::move(context);
  options.workspace = core.workspace;
  // A chat waiting for the user's answer counts as active just like a working one, since its turn
  // isn't over. A chat with no status, or sessions already gone, counts as inactive.
  options.active = [weak_sessions](std::string_view chat_id) {
    auto s = weak_sessions.lock();
    if (!s) return false;
    auto status = s->status_of(chat_id);
    return status && (status->status == sessions::SessionStatus::Working ||
                      status->status == sessions::SessionStatus::AwaitingInput);
  };
  options.tree_watch = diffs::bridge_tree_watch(files::FsWatchBridge::global());
  options.executor = in.executor;
  core.diffs = diffs::DiffSync::start(std::move(options));
  // Set once the diffs exist, so a turn that starts earlier in the open takes no snapshot through
  // this hook.
  if (core.sessions) {
    std::weak_ptr<diffs::DiffSync> weak = core.diffs;
    core.sessions->set_turn_hook([weak](std::string_view chat_id, std::string_view cwd) {
      if (auto d = weak.lock()) d->on_turn_start(chat_id, cwd);
    });
  }
  return {};
}

rt::Awaitable<void> stop_diffs(EngineCore& core) {
  if (core.diffs) co_await core.diffs->shutdown();
}

// The sign-in state of the run; an engine opened without one (tests, tools)
// gets the development state, which never signs in.
Result<void> open_sign_in(EngineCore& core, EngineOpen& in) {
  // A sign-in state handed in by the caller is used as it is; the variables below are read only
  // when there is none.
  if (!in.auth) {
    auto token = in.env.text("TESSARIN_EDGE_TOKEN");
    auto tmp = in.env.raw("TMPDIR");
    auto config = auth::AuthConfig::development("http://127.0.0.1:27640", tmp && !tmp->empty() ? *tmp : "/tmp");
    // Trimming is only for the test: a token of blanks counts as missing, while any other is
    // passed on exactly as it was set.
    config.edge_token = token && !text::trim_ascii(*token).empty() ? *token : "tok-anon";
    in.auth = auth::load_session(std::move(config));
  }
  // Must happen before the rpc step, which reads core.auth() to register the sign-in methods.
  core.set_auth(in.auth);
  return {};
}

rt::Awaitable<void> stop_sign_in(EngineCore& core) {
  core.set_auth(nullptr);
  co_return;
}

// A deleted space's chats: each session is stopped (not resumed after a
// restart) and the chat's document forgotten.
rt::Awaitable<void> tear_down_chats(std::shared_ptr<sessions::Sessions> sessions,
                                    std::shared_ptr<dochost::DocHost> docs, std::vector<std::string> chat_ids) {
  // Chats are handled one at a time, each in the same order: ask for the stop, wait for the
  // session to end, then forget the document. Forgetting it earlier would let a session that is
  // still ending write to a document already removed. The arguments are taken by value because the
  // coroutine goes on after its caller has returned.
  for (const auto& chat_id : chat_ids) {
    sessions->request_stop(chat_id);
    auto ended = sessions->shut_down_runtime(chat_id);
    co_await std::move(ended);
    if (docs) {
      // Forgetting a chat may block on the store, so it runs as a blocking job, with its own
      // copies of the host pointer and the id.
      auto forget = [docs, chat_id] { docs->forget_chat(chat_id); };
      co_await rt::run_blocking(std::move(forget));
    }
  }
}

// The method table, filled by every domain, and the RPC service over it.
Result<void> open_rpc(EngineCore& core, EngineOpen& in) {
  // The builder collects rows from here down to the freeze near the end. Each registration returns
  // at its first error, which fails the whole open and leaves core.rpc unset.
  dispatch::MethodTableBuilder methods;
  dispatch::EngineFacts facts{.device_id = core.device_id,
                              .info = json::to_value(core.info),
                              .workspace_synced = core.workspace_scope == WorkspaceScope::Synced};
  if (auto r = dispatch::register_engine_methods(methods, std::move(facts)); !r) return r;
  if (auto r = auth::register_auth_methods(methods, core.auth()); !r) return r;
  if (auto r = dochost::register_doc_host_methods(methods, core.doc_host); !r) return r;
  if (auto r = dochost::register_queue_methods(methods, core.doc_host); !r) return r;
  if (auto r = credit::register_commit_credit_methods(methods, core.commit_credit); !r) return r;
  // Parts the engine may lack are guarded like this one: without an upload store its methods
  // simply don't enter the table, and the open goes on.
  if (core.uploads) {
    uploads::UploadServices upload_services{.uploads = std::make_shared<uploads::ChunkedUploads>(core.uploads),
                                            .chat_folders = {},
                                            .home = home_dir(in.env),
                                            .committed = {}};
    if (auto host = core.workspace)
      upload_services.chat_folders = [host] {
        // Lists the working folders of the chats in the registry at the time of the call. Chats
        // without a folder are skipped, and duplicates are kept: two chats in one folder give it
        // twice.
        return host->read([](const registry::RegistryDoc& doc) {
          std::vector<std::string> cwds;
          for (auto& chat : registry::chat_rows(doc))
            if (chat.cwd) cwds.push_back(std::move(*chat.cwd));
          return cwds;
        });
      };
    if (auto docs = core.doc_host) upload_services.committed = [docs] { uploads::kick_open_chats(docs); };
    if (auto r = uploads::register_upload_methods(methods, std::move(upload_services)); !r) return r;
  }
  if (core.files)
    if (auto r = files::register_files_methods(methods, core.files); !r) return r;
  if (core.diffs) {
    // The diff methods get a context of their own, built from the registry and repositories, so
    // they don't depend on the file service being present.
    auto targets = std::make_shared<files::TargetContext>();
    targets->registry = core.workspace;
    targets->repos = core.diffs_repos;
    if (auto r = diffs::register_diff_methods(methods, core.diffs, std::move(targets)); !r) return r;
  }
  // The two save functions differ in how much they replace. The first writes the whole preferences
  // it is given. The second changes only the disabled kinds: a file with titles T and disabled
  // {A}, called with {B}, ends up with T and {B}. The listing folders reuse the file service's
  // targets through an aliasing pointer, or get null without that service.
  if (auto r = commands::register_command_methods(
          methods, {.host = core.doc_host,
                    .registry = core.workspace,
                    .harnesses = core.harnesses,
                    .titles = core.titles,
                    .sessions = core.sessions,
                    .viewports = std::make_shared<commands::ViewportFocus>(rt::system_clock()),
                    .setup_records = core.setup_records,
                    .listing_folders = {.targets = core.files ? std::shared_ptr<const files::TargetContext>(
                                                                    core.files, &core.files->targets())
                                                              : nullptr},
                    .save_prefs = [dir = core.data_dir](const harness::HarnessPrefs& prefs) { save_harness_prefs(dir, prefs); },
                    .save_disabled =
                        [dir = core.data_dir](const std::vector<harness::HarnessKind>& disabled) {
                          // The file's title settings stay as they are.
                          update_harness_prefs(dir, [&](HarnessPrefs& prefs) { prefs.disabled = disabled; });
                        }});
      !r)
    return r;
  // The local profile's work, brought into a synced account.
  if (core.workspace_scope == WorkspaceScope::Synced && core.docs && core.workspace && core.journals) {
    // Import copies local work into the signed-in account, so it needs the store, the registry and
    // the journals together, and a synced scope. If one of these is absent, its methods are left
    // out.
    auto context = std::make_shared<local_import::LocalImportContext>();
    context->data_dir = core.data_dir;
    context->device_id = core.device_id;
    context->org_id = core.org_id;
    context->user_id = core.user_id;
    context->journal_dir = core.journals->dir();
    context->store = core.docs;
    context->host = core.workspace;
    // Lets an import make a further folder readable through the running store, without a restart.
    // Without uploads the function stays empty.
    if (auto uploads = core.uploads)
      context->add_upload_root = [uploads](const std::filesystem::path& root) { uploads->add_root(root); };
    if (auto r = local_import::register_local_import_methods(methods, std::move(context)); !r) return r;
  }
  workspace::MutateServices mutate;
  mutate.registry = core.workspace;
  if (auto docs = core.doc_host) mutate.forget_chat_doc = [docs](std::string_view chat_id) { docs->forget_chat(chat_id); };
  // The callbacks given to the workspace methods depend on what exists: without sessions neither
  // the running-turn check nor the teardown is set.
  if (auto sessions = core.sessions) {
    mutate.is_turn_running = [sessions](std::string_view chat_id) { return sessions->is_turn_running(chat_id); };
    // The teardown runs as a background task, which takes an executor; without one it isn't
    // offered.
    if (in.executor)
      mutate.start_space_teardown = [sessions, docs = core.doc_host, executor = in.executor](
                                        std::vector<std::string> chat_ids) {
        // The coroutine owns its pointers and the list of ids, so it can outlive both this call
        // and the request that deleted the space. The caller doesn't wait for it.
        auto teardown = tear_down_chats(sessions, docs, std::move(chat_ids));
        [[maybe_unused]] auto task = rt::spawn(executor, std::move(teardown));
      };
  }
  if (auto r = workspace::register_workspace_methods(methods, std::move(mutate)); !r) return r;
  // Both have to be there: the targets are set only when the file service was open before the
  // search.
  if (core.search && core.search_targets) {
    if (auto r = search::register_search_methods(methods, {.host = core.search, .targets = core.search_targets}); !r)
      return r;
  }
  // Given to the repository methods so that the diffs' watchers can be told of a change; it stays
  // empty when there are no diffs.
  std::function<void()> fetched;
  if (auto diffs = core.diffs) fetched = [diffs] { diffs->notify_all_watchers(); };
  repos::RepoServices repo_services{.context = core.repos, .fetched = std::move(fetched),
                                    .find_space = space_lookup(core), .find_chat = {},
                                    .project_actions = core.project_actions, .avatars = core.avatars};
  // The chat counterpart of space_lookup: it holds the host, reads the row at each call and
  // returns a copy, and is left empty without a workspace.
  if (auto host = core.workspace)
    repo_services.find_chat = [host](std::string_view id) {
      return host->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, id); });
    };
  if (auto r = repos::register_repo_methods(methods, std::move(repo_services)); !r) return r;
  dispatch::DispatchServices dispatch;
  dispatch.device_id = core.device_id;
  // Comes after the last registration, because the builder is used up here and the table takes no
  // more rows.
  dispatch.methods = std::move(methods).freeze();
  dispatch.registry = core.workspace;
  core.rpc = dispatch::RpcService::create(std::move(dispatch));
  return {};
}

// The order matters, because a step finds only what the ones above it stored. State files come
// before harnesses, which convert the preferences loaded there; the workspace before the chat
// documents; workspace files before search, which shares their targets; the journals, commit
// credit and chat documents before the sessions that use them; sessions before diffs, which hook
// into them; and rpc last, since it registers whatever exists by then. A null stop means the part
// has no stop step.
constexpr std::array services = {
    ServiceEntry{"folders", open_folders, nullptr},
    ServiceEntry{"uploads", open_uploads, nullptr},
    ServiceEntry{"state files", open_state_files, nullptr},
    ServiceEntry{"harnesses", open_harnesses, nullptr},
    ServiceEntry{"run journals", open_journals, nullptr},
    ServiceEntry{"commit credit", open_commit_credit, nullptr},
    ServiceEntry{"document store", open_docs_store, nullptr},
    ServiceEntry{"workspace", open_workspace, stop_workspace},
    ServiceEntry{"chat documents", open_doc_host, stop_doc_host},
    ServiceEntry{"spaces", open_spaces, stop_spaces},
    ServiceEntry{"workspace files", open_files, stop_files},
    ServiceEntry{"workspace search", open_search, nullptr},
    ServiceEntry{"sessions", open_sessions, stop_sessions},
    ServiceEntry{"checkout diffs", open_diffs, stop_diffs},
    ServiceEntry{"sign-in", open_sign_in, stop_sign_in},
    ServiceEntry{"rpc", open_rpc, nullptr},
};

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
std::span<const ServiceEntry> engine_services() { return services; }

}  // namespace tessarin::engine
