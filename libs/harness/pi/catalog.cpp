#include "harness/pi/catalog.hpp"

#include "base/json/codec.hpp"
#include "base/json/members.hpp"
#include "base/runtime/blocking.hpp"
#include "harness/launch/scratch.hpp"
#include "harness/pi/requests.hpp"

namespace tessarin::harness::pi {

namespace {

json::Object command(std::string_view type) {
  json::Object out;
  out.set("type", std::string(type));
  return out;
}

}  // namespace

Model catalog_model(const json::Value& listed, const json::Value& levels) {
  const std::string provider = json::string_member_or_empty(listed, "provider");
  const std::string id = json::string_member_or_empty(listed, "id");
  const auto* name = json::string_member(listed, "name");
  Model model{.id = provider + "/" + id, .label = name ? *name : id, .description = provider, .reasoning_levels = {},
              .options = {}};
  bool offers_off = false;
  if (levels.is_array()) {
    for (const auto& level : levels.as_array()) {
      if (!level.is_string()) continue;
      if (level.as_string() == "off") offers_off = true;
      if (auto known = json::read<doc::ReasoningLevel>(level)) model.reasoning_levels.push_back(*known);
    }
  }
  if (offers_off)
    model.options.push_back(ModelOption{.id = "pi_thinking",
                                        .label = "Thinking",
                                        .choices = {{"auto", "Use reasoning level"}, {"off", "Off"}},
                                        .default_choice = "auto"});
  return model;
}

rt::Awaitable<HarnessResult<json::Value>> catalog_work(PiProcess& process, PiCatalogQuery query) {
  std::vector<json::Value> ignored;
  if (query == PiCatalogQuery::commands) {
    auto asking = request(process, command("get_commands"), ignored);
    co_return co_await std::move(asking);
  }
  auto listing = request(process, command("get_available_models"), ignored);
  auto listed = co_await std::move(listing);
  if (!listed) co_return harness_fail(std::move(listed.error()));
  std::vector<Model> models;
  if (const auto* all = listed->find("models"); all && all->is_array()) {
    for (const auto& m : all->as_array()) {
      json::Object set = command("set_model");
      set.set("provider", json::string_member_or_empty(m, "provider"));
      set.set("modelId", json::string_member_or_empty(m, "id"));
      auto choosing = request(process, std::move(set), ignored);
      auto chosen = co_await std::move(choosing);
      if (!chosen) co_return harness_fail(std::move(chosen.error()));
      auto asking = request(process, command("get_available_thinking_levels"), ignored);
      auto levels = co_await std::move(asking);
      if (!levels) co_return harness_fail(std::move(levels.error()));
      const auto* offered = levels->find("levels");
      models.push_back(catalog_model(m, offered ? *offered : json::Value()));
      ignored.clear();
    }
  }
  co_return json::to_value(models);
}

namespace {

// The agent folder's own files (credentials, models, settings) in a private
// folder of the engine's own temporary folder, where no agent can rewrite
// them before Pi reads them; subfolders (sessions, extensions) are not
// copied.
HarnessResult<std::filesystem::path> agent_dir_copy(const std::filesystem::path& agent_dir, const env::Environment& env,
                                                    const rt::Clock& clock) {
  auto copy = scratch::create_dir("pi-catalog", env);
  if (!copy) return harness_fail(HarnessError::io(copy.error()));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(agent_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    std::filesystem::copy_file(it->path(), *copy / it->path().filename(), file_ec);
    if (file_ec) {
      scratch::remove_dir(*copy, clock);
      return harness_fail(HarnessError::io(Error("cannot copy " + it->path().string(), file_ec)));
    }
  }
  return *copy;
}

}  // namespace

rt::Awaitable<HarnessResult<json::Value>> catalog_request(const PiSettings& settings,
                                                          std::filesystem::path agent_dir,
                                                          std::filesystem::path cwd, PiCatalogQuery query,
                                                          bool project_settings) {
  PiLaunch launch{.cwd = std::move(cwd), .extra_args = {"--no-session"}, .mcp_server = {}, .env = {}, .hand_context = {},
                  .project_settings = project_settings};
  std::optional<std::filesystem::path> private_dir;
  if (query == PiCatalogQuery::models) {
    auto copying = [&agent_dir, &settings] { return agent_dir_copy(agent_dir, settings.env, settings.clock.get()); };
    auto copied = co_await rt::run_blocking(copying);
    if (!copied) co_return harness_fail(HarnessError::io(std::move(copied.error())));
    if (!*copied) co_return harness_fail(std::move(copied->error()));
    private_dir = **copied;
    launch.env["PI_CODING_AGENT_DIR"] = private_dir->string();
  }
  struct RemoveAfter {
    std::optional<std::filesystem::path> dir;
    const rt::Clock& clock;
    ~RemoveAfter() {
      if (dir) scratch::remove_dir(*dir, clock);
    }
  } remove_after{private_dir, settings.clock.get()};
  auto spawn = spawn_rpc(settings, std::move(launch));
  auto started = co_await std::move(spawn);
  if (!started) co_return harness_fail(std::move(started.error()));
  auto& process = **started;
  auto work = catalog_work(process, query);
  auto done = co_await rt::with_timeout(settings.clock.get(), catalog_limit, std::move(work));
  auto stopping = process.shutdown(settings.stop_grace);
  co_await std::move(stopping);
  if (!done) co_return harness_fail(HarnessError::protocol("Pi discovery timed out"));
  co_return std::move(*done);
}

}  // namespace tessarin::harness::pi
