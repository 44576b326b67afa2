// The Mutate operations on spaces, devices, preference rows, the sidebar
// and pull-request links. Every write has the row writers' shape (lock,
// queue, release, announce); refusals are the document errors "doc: schema:
// ..." ("Invalid session ID", "Invalid device ID", "Session no longer
// exists", "Not an idle period we offer", "Not a GitHub pull request URL"),
// bad params ("cannot remove this device", "takesWork needs a deviceId, and
// a deviceId needs takesWork") or plain messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "api/replies/sidebar_preferences.hpp"
#include "doc/registry/pull_requests.hpp"
#include "doc/registry/sidebar.hpp"
#include "engine/workspace/mutate_services.hpp"

namespace tessarin::engine::workspace {

// The idle periods of settling on offer, in days.
inline constexpr std::array<std::uint32_t, 5> idle_periods{0, 1, 3, 7, 14};
// Prefixes a repository identity built from a GitHub repository name.
inline constexpr std::string_view github_host = "github.com";

struct CreateSpaceArgs {
  std::string space_id{};
  std::string device_id{};
  std::string path{};
  std::optional<std::string> name{};
  bool git_detected = false;
  std::optional<std::string> github_repo{};
};

MutateResult create_space(const MutateServices& s, const CreateSpaceArgs& args);
MutateResult rename_space(const MutateServices& s, const std::string& space_id, std::optional<std::string> name);
MutateResult delete_space(const MutateServices& s, const std::string& space_id);
MutateResult rename_device(const MutateServices& s, const std::string& device_id, std::string name);
MutateResult remove_device(const MutateServices& s, const std::string& device_id);
MutateResult set_mesh(const MutateServices& s, std::optional<bool> agents, std::optional<std::string> device_id,
                      std::optional<bool> takes_work);
MutateResult set_chat_snooze(const MutateServices& s, const std::string& chat_id, std::optional<std::int64_t> until);
MutateResult set_settle_on_merge(const MutateServices& s, bool on);
MutateResult set_chat_settle_on_merge(const MutateServices& s, const std::string& chat_id, bool on);
MutateResult set_settle_idle_days(const MutateServices& s, std::uint32_t days);
MutateResult set_limit_resume(const MutateServices& s, bool on);
MutateResult set_chat_limit_resume(const MutateServices& s, const std::string& chat_id, bool on);
// Links a pull request to a chat with `source`: true when the row was
// written, false when a link stood already. Fails with "Not a GitHub pull
// request URL", "Invalid session ID" or "Session no longer exists".
Result<bool> link_pull_request(Registry& registry, const std::string& chat_id, const std::string& url,
                               registry::PreferenceSource source);
// Sets the summary of an existing link row; a link that is gone stays gone.
Result<void> save_pull_request_summary(Registry& registry, const std::string& chat_id, const std::string& url,
                                       const registry::ChangeRequestSummary& summary);
MutateResult link_chat_pull_request(const MutateServices& s, const std::string& chat_id, const std::string& url,
                                    bool by_agent);
MutateResult unlink_chat_pull_request(const MutateServices& s, const std::string& chat_id, const std::string& url);
// The sidebar preferences after the change.
Result<api::SidebarPreferences> change_sidebar_pin(const MutateServices& s,
                                                   const registry::SidebarPinChange& change);

// "mesh:" + the device id, under the row id rule; "Invalid device ID".
Result<void> set_takes_work(Registry& registry, const std::string& device_id, bool takes_work);

// The row id `prefix` + `id` when it follows the rule of per-chat and
// per-device preference rows: a non-empty id, at most 256 bytes in all, each
// byte an ASCII letter or digit or one of "_.:@/-".
std::optional<std::string> preference_row_id(std::string_view prefix, std::string_view id);

}  // namespace tessarin::engine::workspace
