/*
 * Turns a listing call into a folder on this device and asks the harness registry what it offers
 * there. Both arms come from one template, which resolves the folder, has it judged against the
 * project settings preference, starts the listing and turns an agent error into text. Resolution
 * goes by an explicit space or path first, then by the home folder when no chat is named, and last
 * by the chat's registry row. The two arms share one services object, which no step here writes
 * to.
 */
#include "engine/sessions/listing.hpp"

#include <optional>
#include <string>

#include "base/runtime/blocking.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/sessions/project_settings.hpp"
#include "engine/workspace/workspace_host.hpp"

namespace tessarin::engine::sessions {

namespace {

// The parts of a chat's row that decide its folder, held as copies, so that nothing points into
// the registry document once the read has returned and the awaits begin.
struct ChatPlace {
  std::string device_id;
  std::optional<std::string> space_id;
  std::optional<std::string> cwd;
};

// The folder of a workspace target, its errors as the resolution gives them.
rt::Awaitable<Result<std::filesystem::path>> target_folder(const files::TargetContext& targets,
                                                           api::WorkspaceTarget target) {
  auto resolved = co_await files::resolve_target(targets, target);
  if (!resolved) co_return fail(files::to_error(resolved.error()));
  co_return std::move(resolved->root);
}

struct ListingServices {
  std::shared_ptr<harness::HarnessRegistry> harnesses;
  ListingFolders listing_folders;
};

// Tests the targets on every call because `resolve_listing_folder` dereferences them untested.
// Registration without targets therefore succeeds, and it is the single call that fails.
rt::Awaitable<Result<std::filesystem::path>> listing_folder(const ListingServices& s,
                                                           const api::ListSkillsParams& params) {
  if (!s.listing_folders.targets) co_return fail("workspace host not wired");
  co_return co_await resolve_listing_folder(s.listing_folders, params);
}

// The arm of a listing: the folder of the call's target, then `list` there,
// resolved and judged as a chat's start judges its folder, so that a chosen
// project's listing shows what its chats load.
template <class List>
dispatch::Arm listing_arm(std::shared_ptr<ListingServices> s, List list) {
  using Listed = typename std::invoke_result_t<List&, harness::HarnessRegistry&, harness::HarnessKind,
                                               harness::ListingPlace>::value_type::value_type;
  return dispatch::make_arm<api::ListSkillsParams>(
      [s, list](api::ListSkillsParams params) -> rt::Awaitable<Result<Listed>> {
        auto folder = co_await listing_folder(*s, params);
        if (!folder) co_return std::unexpected(std::move(folder.error()));
        // The targets cannot be null here: `listing_folder` has already ended the call with an
        // error if they were.
        const auto& repos = *s->listing_folders.targets->repos;
        auto judged = co_await judge_folder(s->harnesses->prefs().project_settings, std::move(*folder), repos.clock,
                                            repos.env);
        auto listing = list(*s->harnesses, params.harness,
                            harness::ListingPlace{std::move(judged.folder), judged.project_settings});
        co_return listing_error_text(co_await std::move(listing));
      });
}

}  // namespace

rt::Awaitable<Result<std::filesystem::path>> resolve_listing_folder(const ListingFolders& folders,
                                                                   const api::ListSkillsParams& params) {
  const auto& targets = *folders.targets;
  // The lookup given, else the home folder of the targets' environment.
  auto home_lookup = [&] { return folders.home ? folders.home : repos::home_lookup(targets.repos->env); };
  // A space or path wins even when a chat is named too. With a chat id and the path "src", both go
  // into the target and the chat's row is not looked up in this function.
  if (params.space_id || params.path) {
    api::WorkspaceTarget target{params.chat_id, params.space_id, params.path};
    co_return co_await target_folder(targets, std::move(target));
  }
  // The first call picks the lookup, the second runs it.
  if (!params.chat_id) co_return home_lookup()();
  if (!targets.registry) co_return fail("workspace host not wired");
  const auto& chat_id = *params.chat_id;
  auto place = targets.registry->read([&](const registry::RegistryDoc& doc) -> std::optional<ChatPlace> {
    auto row = registry::chat_row(doc, chat_id);
    if (!row) return std::nullopt;
    return ChatPlace{row->device_id, row->space_id, row->cwd};
  });
  if (!place) co_return fail(Error::bad_params("chat not found"));
  // Must stay ahead of the folder steps: a cwd from another device's row says nothing about this
  // disk, and the last step could create a folder for it here.
  if (place->device_id != targets.repos->device_id) co_return fail(Error::bad_params("chat belongs to another device"));
  if (place->space_id) {
    api::WorkspaceTarget target{chat_id, std::nullopt, std::nullopt};
    co_return co_await target_folder(targets, std::move(target));
  }
  // Owns its text, scratch path and lookup because it runs on the blocking pool, where making the
  // folder may wait for the disk. A row without a cwd yields "~".
  auto ensure = [text = place->cwd.value_or("~"), scratch = targets.repos->scratch_root(), home = home_lookup()] {
    return repos::ensure_chat_folder(text, scratch, home);
  };
  auto folder = co_await rt::run_blocking(std::move(ensure));
  if (!folder) co_return fail(std::move(folder.error()));
  co_return std::filesystem::path(*folder);
}

Result<void> register_listing_methods(dispatch::MethodTableBuilder& table,
                                      std::shared_ptr<harness::HarnessRegistry> harnesses, ListingFolders folders) {
  auto s = std::make_shared<ListingServices>(std::move(harnesses), std::move(folders));
  auto skills = listing_arm(s, [](harness::HarnessRegistry& harnesses, harness::HarnessKind kind,
                                   harness::ListingPlace place) { return harnesses.list_skills(kind, std::move(place)); });
  // A refused entry ends the registration at once, so `ListCommands` is not added after it.
  if (auto r = table.add(api::Method::ListSkills, std::move(skills)); !r) return r;
  auto commands = listing_arm(s, [](harness::HarnessRegistry& harnesses, harness::HarnessKind kind,
                                     harness::ListingPlace place) {
    return harnesses.list_commands(kind, std::move(place));
  });
  return table.add(api::Method::ListCommands, std::move(commands));
}

}  // namespace tessarin::engine::sessions
