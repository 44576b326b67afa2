// The checkout diff methods' arms: GetCheckoutDiff, GetCheckoutFileDiffText,
// DiscardWorkingTree, WatchCheckoutDiffs, WatchCheckoutDiffStats and
// WatchWorkspaceGitStatus, over one DiffSync. Registered once by the engine's open.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/dispatch/method_table.hpp"
#include "engine/files/workspace_target.hpp"

namespace tessarin::engine::diffs {

// `targets` resolves the target of WatchWorkspaceGitStatus.
Result<void> register_diff_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DiffSync> sync,
                                   std::shared_ptr<files::TargetContext> targets);

// The items of the two diff streams, from the published table.
std::vector<api::CheckoutDiffReply> diff_items(const std::vector<PublishedDiff>& table, std::string_view device_id);
api::GitStatusItem status_item(const std::vector<api::GitStatusView>& table, std::string_view checkout_id);
std::vector<api::DiffStatsEntry> diff_stats_items(const std::vector<PublishedDiff>& table, std::string_view device_id);

}  // namespace tessarin::engine::diffs
