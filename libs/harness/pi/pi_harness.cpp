/*
 * Connects Pi to the shared harness interface: locating the program, listing models, commands and
 * skills, and running sessions. run first plans a resume if one is asked for, then spawns the RPC
 * process and hands it to a session task that feeds the returned event stream through a channel.
 * The model and command listings ask Pi through catalog_request and go through caches held by the
 * harness, with the fingerprint as context for the models. pi_factory builds fresh settings for
 * each harness around one shared executable cache.
 */
#include "harness/pi/pi_harness.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/blocking.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/credentials/credential_fingerprint.hpp"
#include "harness/pi/catalog.hpp"
#include "harness/pi/command_skills.hpp"
#include "harness/pi/commands.hpp"
#include "harness/pi/requests.hpp"
#include "harness/pi/session_records.hpp"
#include "harness/skills/discover.hpp"

namespace tessarin::harness::pi {

namespace {

// Bounds what is read from each file during a search. A first line longer than this is cut short
// and no longer parses, so that file does not count as a session.
constexpr std::size_t session_header_limit = 64 * 1024;

// The receiving end of a session. Destroying it cancels the token that the session task also
// holds, so a caller ends the session by letting the stream go.
class PiEventStream final : public EventStream {
public:
  PiEventStream(rt::Receiver<AgentEvent> events, rt::CancellationToken dropped)
      : events_(std::move(events)), dropped_(std::move(dropped)) {}
  ~PiEventStream() override { dropped_.cancel(); }
  rt::Awaitable<std::optional<AgentEvent>> next() override { co_return co_await events_.recv(); }

private:
  rt::Receiver<AgentEvent> events_;
  rt::CancellationToken dropped_;
};

std::optional<std::string> settings_session_dir(const std::filesystem::path& settings_file) {
  auto settings = read_json_file(settings_file);
  const auto* dir = json::string_member(settings, "sessionDir");
  return dir ? std::optional(*dir) : std::nullopt;
}

// With home /home/u and cwd /w, ~/pi gives /home/u/pi and logs gives /w/logs. An absolute value
// stays as it is, because joining with an absolute path replaces the left side. A lone ~ is taken
// as a folder name under cwd.
std::filesystem::path resolve_session_dir(const std::string& value, const std::filesystem::path& home,
                                          const std::filesystem::path& cwd) {
  if (value.size() >= 2 && value.starts_with("~/")) return home / value.substr(2);
  return cwd / value;
}

}  // namespace

// Accepts a file by its first line, which must be a JSON object with type session and the wanted
// id; the file name plays no part. An unreadable file counts as no match, so a search goes on.
bool is_session_file(const std::filesystem::path& path, const std::string& id) {
  auto head = fs::read_file_head(path, session_header_limit);
  if (!head) return false;
  std::string_view line(*head);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  auto header = json::parse(line);
  if (!header || !header->is_object()) return false;
  return json::string_member_or_empty(*header, "type") == "session" && json::string_member(*header, "id") && *json::string_member(*header, "id") == id;
}

// Walks each folder depth first with an explicit stack and returns the first match. Earlier
// folders win, but the order inside one folder follows the directory listing and is not fixed.
HarnessResult<std::filesystem::path> find_session_file(const std::vector<std::filesystem::path>& folders,
                                                       const std::string& id) {
  for (const auto& root : folders) {
    std::vector<std::pair<std::filesystem::path, int>> stack{{root, 0}};
    // Counted anew for each root. Passing the limit fails the entire search, so later folders are
    // not tried.
    std::size_t seen = 0;
    while (!stack.empty()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      std::filesystem::directory_iterator it(dir, ec);
      // A folder that is missing or unreadable is skipped, so the others still get their turn.
      if (ec) continue;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (++seen > session_search_limit)
          return harness_fail(HarnessError::protocol("Pi session search exceeded 20000 entries"));
        std::error_code status_ec;
        // Follows symbolic links, so linked folders are searched too; the depth bound keeps a link
        // cycle finite.
        auto status = it->status(status_ec);
        if (status_ec) continue;
        if (std::filesystem::is_directory(status)) {
          // The root has depth 0, so root/a/b/x.jsonl is still found while root/a/b/c is not
          // entered.
          if (depth < 2) stack.emplace_back(it->path(), depth + 1);
        } else if (std::filesystem::is_regular_file(status) && it->path().extension() == ".jsonl" &&
                   is_session_file(it->path(), id)) {
          return it->path();
        }
      }
    }
  }
  return harness_fail(HarnessError::protocol(fmt::format("native session file for {} was not found", id)));
}

// Finds the arguments that make Pi continue session start.resume, which must be set. It tries, in
// order, the recorded file paths, a search of the session folders, and a restart of an empty
// session under its own id. If all fail, the plan has no arguments but a notice, which run takes
// as the sign to start afresh.
ResumePlan plan_resume(const std::filesystem::path& agent_dir, const std::filesystem::path& sessions_dir,
                       const std::filesystem::path& home, const SessionStart& start) {
  const std::string& id = *start.resume;
  const std::filesystem::path cwd = start.cwd;
  const auto record_path = session_record_path(sessions_dir, id);
  const auto record = read_json_file(record_path);
  std::vector<std::filesystem::path> candidates;
  if (const auto* file = json::string_member(record, "sessionFile")) candidates.emplace_back(*file);
  const auto map = read_json_file(home / ".pi/pi-acp/session-map.json");
  if (const auto* sessions = map.find("sessions"))
    if (const auto* entry = sessions->find(id))
      if (const auto* file = json::string_member(*entry, "sessionFile")) candidates.emplace_back(*file);
  // A recorded path is a hint: the file may be gone or belong to another session, so its header is
  // checked before use.
  for (const auto& candidate : candidates)
    if (is_session_file(candidate, id)) return ResumePlan{{"--session", candidate.string()}, std::nullopt};

  std::vector<std::filesystem::path> folders{agent_dir / "sessions"};
  if (auto dir = settings_session_dir(agent_dir / "settings.json")) folders.push_back(resolve_session_dir(*dir, home, cwd));
  if (auto dir = settings_session_dir(cwd / ".pi/settings.json")) folders.push_back(resolve_session_dir(*dir, home, cwd));
  auto found = find_session_file(folders, id);
  if (found) return ResumePlan{{"--session", found->string()}, std::nullopt};

  // A session Pi never wrote a file for: start it again under its own id
  // (the record is read again: the search may have taken a while).
  const auto again = read_json_file(record_path);
  const auto* empty = again.find("emptyState");
  const auto* recorded_cwd = again.find("cwd");
  const auto* file = json::string_member(again, "sessionFile");
  // Restarting needs a non-null emptyState, the same cwd, and an absolute sessionFile that is
  // missing. This is also tried after a search that failed on its entry limit.
  if (empty && !empty->is_null() && recorded_cwd && *recorded_cwd == json::Value(start.cwd) && file &&
      file->starts_with('/') && session_file_missing(*file)) {
    // For a recorded /s/p/1.jsonl the session folder passed is /s/p. The model and thinking level
    // of the empty state follow as flags, each left out if missing.
    ResumePlan plan{{"--session-id", id, "--session-dir", std::filesystem::path(*file).parent_path().string()},
                    std::nullopt};
    const auto* model = empty->find("model");
    if (model) {
      if (const auto* provider = json::string_member(*model, "provider")) plan.args.insert(plan.args.end(), {"--provider", *provider});
      if (const auto* model_id = json::string_member(*model, "id")) plan.args.insert(plan.args.end(), {"--model", *model_id});
    }
    if (const auto* level = json::string_member(*empty, "thinkingLevel")) plan.args.insert(plan.args.end(), {"--thinking", *level});
    return plan;
  }
  return ResumePlan{{}, fmt::format("Pi could not restore session {}; starting a new session without the previous "
                                    "context: {}",
                                    id, found.error().text())};
}

std::optional<std::filesystem::path> PiHarness::resolve_executable() const {
  // The pi:: qualifier is needed: inside the class the plain name means this method. The reason
  // for a failure is dropped here; fingerprint keeps it.
  auto found = pi::resolve_executable(settings_);
  if (!found) return std::nullopt;
  return *found;
}

// An explicit setting beats PI_CODING_AGENT_DIR, which beats .pi/agent under home; an empty
// variable counts as unset.
std::filesystem::path PiHarness::agent_dir() const {
  if (settings_.agent_dir) return *settings_.agent_dir;
  if (auto dir = settings_.env.non_empty("PI_CODING_AGENT_DIR")) return *dir;
  return home_dir_or_dot(settings_.env) / ".pi/agent";
}

std::filesystem::path PiHarness::sessions_dir() const {
  return settings_.sessions_dir.value_or(agent_dir() / "tessarin-sessions");
}

// Compares a parked session with a request, and the test is not symmetric. Parked with model x and
// asked for default gives false, while parked on default and asked for x passes the model check.
// Thinking follows the same pattern: an explicit request passes, and an unspecified one passes if
// the parked session was unspecified too.
bool PiHarness::same_session_config(const SessionStart& parked, const SessionStart& requested) const {
  if (parked.cwd != requested.cwd || parked.project_settings != requested.project_settings) return false;
  const auto is_default = [](const std::optional<std::string>& m) { return !m || *m == "default"; };
  if (is_default(requested.model) && !is_default(parked.model)) return false;
  if (thinking_is_explicit(requested)) return true;
  return !thinking_is_explicit(parked);
}

// Identifies the setup by the program, models.json, settings.json and the environment.
// model_context and the catalog refresh both rely on it, so an input added here affects both.
HarnessResult<ModelContext> PiHarness::fingerprint() const {
  auto program = pi::resolve_executable(settings_);
  if (!program) return harness_fail(std::move(program.error()));
  const auto dir = agent_dir();
  return credential_fingerprint(HarnessKind::Pi, *program, {dir / "models.json", dir / "settings.json"}, settings_.env,
                                *settings_.executables);
}

HarnessResult<std::optional<ModelContext>> PiHarness::model_context() const {
  auto context = fingerprint();
  if (!context) return harness_fail(std::move(context.error()));
  return std::optional(std::move(*context));
}

// The id default is the value same_session_config treats like no model at all.
std::vector<Model> PiHarness::builtin_models() const {
  return {Model{.id = "default", .label = "Pi default", .description = "Model configured in Pi", .reasoning_levels = {},
                .options = {}}};
}

rt::Awaitable<HarnessResult<std::vector<Model>>> PiHarness::discover_models() {
  auto refresh = refresh_model_catalog(false);
  auto catalog = co_await std::move(refresh);
  if (!catalog) co_return harness_fail(std::move(catalog.error()));
  co_return std::move(catalog->models);
}

rt::Awaitable<HarnessResult<ModelCatalog>> PiHarness::refresh_model_catalog(bool force) {
  // The lambdas hold this, so the harness has to stay alive until the refresh ends.
  catalog::ContextSource context = [this] { return fingerprint(); };
  catalog::DiscoveryAttempt attempt = [this]() -> rt::Awaitable<HarnessResult<std::vector<Model>>> {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) co_return harness_fail(HarnessError::io(Error("cannot read the working folder", ec)));
    auto asked = catalog_request(settings_, agent_dir(), cwd, PiCatalogQuery::models);
    auto reply = co_await std::move(asked);
    if (!reply) co_return harness_fail(std::move(reply.error()));
    auto models = json::read<std::vector<Model>>(*reply);
    if (!models) co_return harness_fail(HarnessError::protocol(models.error().message()));
    co_return std::move(*models);
  };
  auto refresh = catalog::refresh_cached(model_catalog_cache_, std::move(context), force, catalog_refresh_deadline,
                                         std::move(attempt), settings_.clock.get());
  co_return co_await std::move(refresh);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> PiHarness::builtin_commands() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) co_return harness_fail(HarnessError::io(Error("cannot read the working folder", ec)));
  auto listing = list_commands(std::move(cwd));
  co_return co_await std::move(listing);
}

rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> PiHarness::list_commands(ListingPlace place) {
  const auto cwd = std::move(place.folder);
  const bool project_settings = place.project_settings;
  skills::CommandsProbe probe = [this, cwd,
                                 project_settings]() -> rt::Awaitable<HarnessResult<std::vector<doc::SlashCommand>>> {
    auto asked = catalog_request(settings_, agent_dir(), cwd, PiCatalogQuery::commands, project_settings);
    auto reply = co_await std::move(asked);
    if (!reply) co_return harness_fail(std::move(reply.error()));
    co_return command_list(*reply);
  };
  // The two listings of one folder, with and without the project's own
  // resources, are kept apart.
  const auto key = project_settings ? cwd : cwd / "";
  // For /w the key is /w with project settings and /w/ without; the trailing separator makes the
  // two paths compare unequal.
  auto op = skills::cached_commands(command_cache_, key, std::move(probe), settings_.clock.get());
  co_return co_await std::move(op);
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> PiHarness::list_skills(ListingPlace place) {
  const auto cwd = std::move(place.folder);
  auto discover = skills::discover_skills(HarnessKind::Pi, cwd, settings_.env);
  auto found = co_await std::move(discover);
  if (!found) co_return harness_fail(std::move(found.error()));
  // place.folder was moved from above, so the place is built again from cwd.
  auto listing = list_commands(ListingPlace(cwd, place.project_settings));
  auto commands = co_await std::move(listing);
  if (!commands) co_return harness_fail(std::move(commands.error()));
  merge_command_skills(HarnessKind::Pi, *found, *commands);
  co_return std::move(*found);
}

rt::Awaitable<HarnessResult<EventStreamPtr>> PiHarness::run(SessionStart start, EventSink sink) {
  const auto home = home_dir_or_dot(settings_.env);
  const auto agent = agent_dir();
  const auto sessions = sessions_dir();
  ResumePlan plan;
  if (start.resume) {
    // Planning reads many files, so it goes through run_blocking; the lambda owns copies and does
    // not refer to this frame.
    auto planning = [agent, sessions, home, start] { return plan_resume(agent, sessions, home, start); };
    auto planned = co_await rt::run_blocking(std::move(planning));
    if (!planned) co_return harness_fail(HarnessError::io(std::move(planned.error())));
    plan = std::move(*planned);
    // A notice means nothing could be restored, so the session task must not receive the old id in
    // start.
    if (plan.notice) start.resume.reset();
  }
  PiLaunch launch{.cwd = start.cwd, .extra_args = plan.args, .mcp_server = start.mcp_server, .env = start.env,
                  .hand_context = agent, .project_settings = start.project_settings};
  auto spawning = spawn_rpc(settings_, std::move(launch));
  auto process = co_await std::move(spawning);
  if (!process) co_return harness_fail(std::move(process.error()));

  auto channel = rt::channel<AgentEvent>(64);
  rt::CancellationToken dropped;
  PiSessionTimings timings;
  timings.abort_wait = settings_.abort_wait;
  timings.stop_grace = settings_.stop_grace;
  timings.idle_grace = settings_.idle_grace;
  PiSessionHandOver hand_over{std::move(*process), sessions, std::move(start), timings, std::move(sink),
                              std::move(channel.sender), dropped, std::move(plan.notice), settings_.clock};
  // The task ends with the session: when Pi stops, the engine stops the
  // session, or the stream is dropped.
  (void)rt::spawn(co_await boost::asio::this_coro::executor, session_task(std::move(hand_over)));
  co_return std::make_unique<PiEventStream>(std::move(channel.receiver), std::move(dropped));
}

namespace {

PiSettings settings_for(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  return PiSettings(std::move(env), clock, std::move(executables));
}

}  // namespace

// The clock is kept as a pointer and must outlive the factory and its harnesses. Both lambdas copy
// env on each call, so they can be called repeatedly.
HarnessFactory pi_factory(env::Environment env, const rt::Clock& clock, executable::ExecutableCachePtr executables) {
  HarnessInfo info;
  for (const auto& builtin : builtin_harness_infos())
    if (builtin.id == HarnessKind::Pi) info = builtin;
  return HarnessFactory{
      .info = std::move(info),
      .available = [env, clock = &clock, executables] {
        return pi::resolve_executable(settings_for(env, *clock, executables)).has_value();
      },
      .make = [env, clock = &clock, executables]() -> HarnessResult<HarnessPtr> {
        return std::make_shared<PiHarness>(settings_for(env, *clock, executables));
      }};
}

}  // namespace tessarin::harness::pi
