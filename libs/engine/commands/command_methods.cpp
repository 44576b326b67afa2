#include "engine/commands/command_methods.hpp"

#include "api/chats/chat_scoped_params.hpp"
#include "api/harness/harness_params.hpp"
#include "engine/dispatch/arms.hpp"

namespace tessarin::engine::commands {

namespace {

rt::Awaitable<Result<std::filesystem::path>> listing_folder(const CommandMethodServices& s,
                                                           const api::ListSkillsParams& params) {
  if (!s.listing_folders.targets) co_return fail("workspace host not wired");
  co_return co_await resolve_listing_folder(s.listing_folders, params);
}

// The arm of a listing: the folder of the call's target, then `list` there.
template <class List>
dispatch::Arm listing_arm(std::shared_ptr<CommandMethodServices> s, List list) {
  using Listed = typename std::invoke_result_t<List&, harness::HarnessRegistry&, harness::HarnessKind,
                                               std::filesystem::path>::value_type::value_type;
  return dispatch::make_arm<api::ListSkillsParams>(
      [s, list](api::ListSkillsParams params) -> rt::Awaitable<Result<Listed>> {
        auto folder = co_await listing_folder(*s, params);
        if (!folder) co_return std::unexpected(std::move(folder.error()));
        auto listing = list(*s->harnesses, params.harness, std::move(*folder));
        co_return listing_error_text(co_await std::move(listing));
      });
}

}  // namespace

void ViewportFocus::set(const std::string& viewport_id, bool focused) {
  std::lock_guard lock(mu_);
  if (focused) focused_.insert_or_assign(viewport_id, clock_.now());
  else focused_.erase(viewport_id);
}

std::map<std::string, rt::Instant> ViewportFocus::focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}

Result<void> register_command_methods(dispatch::MethodTableBuilder& table, CommandMethodServices services) {
  using dispatch::make_arm;
  auto s = std::make_shared<CommandMethodServices>(std::move(services));

  auto focus = make_arm<api::SetViewportFocusParams>([s](api::SetViewportFocusParams params) {
    if (s->viewports) s->viewports->set(params.viewport_id, params.focused);
    return json::Value(json::Object{});
  });
  if (auto r = table.add(api::Method::SetViewportFocus, std::move(focus)); !r) return r;

  auto skills = listing_arm(s, [](harness::HarnessRegistry& harnesses, harness::HarnessKind kind,
                                   std::filesystem::path folder) {
    return harnesses.list_skills(kind, std::move(folder));
  });
  if (auto r = table.add(api::Method::ListSkills, std::move(skills)); !r) return r;
  auto commands = listing_arm(s, [](harness::HarnessRegistry& harnesses, harness::HarnessKind kind,
                                     std::filesystem::path folder) {
    return harnesses.list_commands(kind, std::move(folder));
  });
  return table.add(api::Method::ListCommands, std::move(commands));
}

}  // namespace tessarin::engine::commands
