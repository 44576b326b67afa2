#include "engine/sessions/project_settings.hpp"

#include <algorithm>

#include "api/harness/harness_params.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/repos/data_folder.hpp"

namespace tessarin::engine::sessions {

bool reads_project_settings(const std::vector<std::string>& folders, const std::filesystem::path& cwd) {
  if (folders.empty()) return false;
  // Judged where the folder leads, so that a link inside a project the user
  // chose does not carry the choice to a folder of another.
  std::error_code ec;
  auto place = std::filesystem::canonical(cwd, ec);
  if (ec) return false;
  return std::ranges::any_of(folders, [&](const std::string& folder) {
    return !folder.empty() && git::path_is_under(place, folder);
  });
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
                                                                    api::SetProjectAgentSettingsParams params) {
  auto resolve = [path = params.path] { return project_folder(path); };
  auto folder = co_await rt::run_blocking(std::move(resolve));
  // A folder gone from disk can still be turned off by the name it was kept under.
  if (!folder && params.enabled) co_return std::unexpected(std::move(folder.error()));
  const std::string kept = folder ? *folder : params.path;
  co_return harnesses.change_project_settings([&](std::vector<std::string>& on) {
    std::erase(on, kept);
    if (params.enabled) on.push_back(kept);
  });
}

Result<void> register_project_settings_methods(dispatch::MethodTableBuilder& table, ProjectSettingsServices services) {
  using dispatch::make_arm;
  auto s = std::make_shared<ProjectSettingsServices>(std::move(services));

  auto get = make_arm([s] { return api::ProjectAgentSettings{s->harnesses->prefs().project_settings}; });
  if (auto r = table.add(api::Method::GetProjectAgentSettings, std::move(get)); !r) return r;

  auto set = make_arm<api::SetProjectAgentSettingsParams>(
      [s](api::SetProjectAgentSettingsParams params) -> rt::Awaitable<Result<api::ProjectAgentSettings>> {
        auto changed = co_await set_project_settings(*s->harnesses, std::move(params));
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        if (s->update_prefs) {
          // The newest list is read under the file's lock: of two changes
          // at once, the file keeps the later.
          auto save = [update = s->update_prefs, harnesses = s->harnesses] {
            update([&](harness::HarnessPrefs& prefs) { prefs.project_settings = harnesses->prefs().project_settings; });
          };
          [[maybe_unused]] auto saved = co_await rt::run_blocking(std::move(save));
        }
        co_return api::ProjectAgentSettings{std::move(*changed)};
      });
  return table.add(api::Method::SetProjectAgentSettings, std::move(set));
}

}  // namespace tessarin::engine::sessions
