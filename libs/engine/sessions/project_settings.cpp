#include "engine/sessions/project_settings.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "api/harness/harness_params.hpp"
#include "base/fs/atomic_write.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::sessions {

namespace {

bool under_any(const std::vector<std::string>& folders, const std::filesystem::path& place) {
  return std::ranges::any_of(folders, [&](const std::string& folder) {
    return !folder.empty() && git::path_is_under(place, folder);
  });
}

// `folder` (resolved) when it lies in a checkout whose top encloses it as
// resolved: a place whose judged top does not hold the very path resolved
// was read through a name changed meanwhile, and counts as no checkout.
rt::Awaitable<std::optional<git::CheckoutPlace>> checkout_of(const std::filesystem::path& folder,
                                                             const rt::Clock& clock, const env::Environment& env) {
  auto place = co_await git::checkout_place(folder, clock, env);
  if (!place.is_checkout() || !place.common_dir || !git::path_is_under(folder, place.root)) co_return std::nullopt;
  co_return place;
}

}  // namespace

bool reads_project_settings(const std::vector<std::string>& folders, const std::filesystem::path& cwd) {
  if (folders.empty()) return false;
  // Judged where the folder leads, so that a link inside a project the user
  // chose does not carry the choice to a folder of another.
  std::error_code ec;
  auto place = std::filesystem::canonical(cwd, ec);
  if (ec) return false;
  return under_any(folders, place);
}

rt::Awaitable<JudgedFolder> judge_folder(std::vector<std::string> folders, std::filesystem::path cwd,
                                         const rt::Clock& clock, env::Environment env) {
  // With nothing chosen there is nothing to judge: every folder starts
  // without its project's settings, whatever it names by then.
  if (folders.empty()) co_return JudgedFolder{std::move(cwd), false};
  auto resolve = [cwd] {
    std::error_code ec;
    auto place = std::filesystem::canonical(cwd, ec);
    return ec ? std::optional<std::filesystem::path>() : std::optional(std::move(place));
  };
  auto resolved = co_await rt::run_blocking(std::move(resolve));
  if (!resolved || !*resolved) co_return JudgedFolder{std::move(cwd), false};
  JudgedFolder judged{std::move(**resolved), false};
  if (under_any(folders, judged.folder)) {
    judged.project_settings = true;
    co_return judged;
  }
  // Another checkout of a chosen repository: the same place below its top,
  // the repository known by the common folder each reading judged.
  auto here = co_await checkout_of(judged.folder, clock, env);
  if (!here) co_return judged;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const std::filesystem::path chosen(folder);
    auto there = co_await checkout_of(chosen, clock, env);
    if (!there || there->common_dir != here->common_dir) continue;
    // The chosen folder's place in this checkout.
    std::filesystem::path mapped = here->root;
    for (const auto& part : chosen.lexically_relative(there->root))
      if (part != ".") mapped /= part;
    if (git::path_is_under(judged.folder, mapped)) {
      judged.project_settings = true;
      break;
    }
  }
  co_return judged;
}

rt::Awaitable<void> pause_after_judging(const env::Environment& env, const std::filesystem::path& folder) {
  auto hook = env.non_empty("TESSARIN_TEST_FOLDER_JUDGED");
  if (!hook) co_return;
  auto pause = [hook = std::filesystem::path(*hook), folder] {
    [[maybe_unused]] auto told = fs::write_file_atomic(hook.string() + ".judged", folder.string());
    const std::filesystem::path go = hook.string() + ".go";
    std::error_code ec;
    for (int i = 0; i < 6000 && !std::filesystem::exists(go, ec); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  [[maybe_unused]] auto paused = co_await rt::run_blocking(std::move(pause));
}

std::optional<std::string> project_skill_file(const std::filesystem::path& folder, harness::HarnessKind kind,
                                              std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const std::string skill(name);
  std::vector<std::string> places;
  if (kind == harness::HarnessKind::ClaudeCode)
    places = {".claude/skills/" + skill + "/SKILL.md", ".claude/commands/" + skill + ".md"};
  else if (kind == harness::HarnessKind::Opencode)
    places = {".opencode/skills/" + skill + "/SKILL.md", ".opencode/command/" + skill + ".md"};
  for (const auto& place : places) {
    std::error_code ec;
    if (std::filesystem::exists(folder / place, ec)) return place;
  }
  return std::nullopt;
}

Result<std::string> project_folder(std::string_view path) {
  const std::filesystem::path named(path);
  if (!named.is_absolute()) return fail(Error::bad_params("the project folder must be an absolute path"));
  std::error_code ec;
  auto place = std::filesystem::canonical(named, ec);
  if (ec || !std::filesystem::is_directory(place, ec))
    return fail(Error::bad_params("no such folder: " + named.string()));
  return place.string();
}

rt::Awaitable<Result<std::vector<std::string>>> set_project_settings(harness::HarnessRegistry& harnesses,
                                                                    api::SetProjectAgentSettingsParams params,
                                                                    StoreProjectSettings store) {
  auto change = [&harnesses, params = std::move(params),
                 store = std::move(store)]() -> Result<std::vector<std::string>> {
    auto folder = project_folder(params.path);
    // A folder gone from disk can still be turned off by the name it was kept under.
    if (!folder && params.enabled) return std::unexpected(std::move(folder.error()));
    const std::string kept = folder ? *folder : params.path;
    // One change at a time, each stored before it holds, so that what the
    // file keeps is what starts judge by.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    auto on = harnesses.prefs().project_settings;
    std::erase(on, kept);
    if (params.enabled) on.push_back(kept);
    if (store)
      if (auto stored = store(on); !stored) return std::unexpected(std::move(stored.error()));
    return harnesses.change_project_settings([&](std::vector<std::string>& held) { held = on; });
  };
  auto changed = co_await rt::run_blocking(std::move(change));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return std::move(*changed);
}

Result<void> register_project_settings_methods(dispatch::MethodTableBuilder& table, ProjectSettingsServices services) {
  using dispatch::make_arm;
  auto s = std::make_shared<ProjectSettingsServices>(std::move(services));

  auto get = make_arm([s] { return api::ProjectAgentSettings{s->harnesses->prefs().project_settings}; });
  if (auto r = table.add(api::Method::GetProjectAgentSettings, std::move(get)); !r) return r;

  auto set = make_arm<api::SetProjectAgentSettingsParams>(
      [s](api::SetProjectAgentSettingsParams params) -> rt::Awaitable<Result<api::ProjectAgentSettings>> {
        StoreProjectSettings store;
        if (s->update_prefs)
          store = [update = s->update_prefs](const std::vector<std::string>& folders) {
            return update([&](harness::HarnessPrefs& prefs) { prefs.project_settings = folders; });
          };
        auto changed = co_await set_project_settings(*s->harnesses, std::move(params), std::move(store));
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        co_return api::ProjectAgentSettings{std::move(*changed)};
      });
  return table.add(api::Method::SetProjectAgentSettings, std::move(set));
}

}  // namespace tessarin::engine::sessions
