#include "engine/diffs/diff_methods.hpp"

#include <limits>

#include "api/replies/serialize.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs {

namespace {

// WatchCheckoutDiffStats: the current totals at once, then only when a
// checkout's totals, folder or identity changed (a republished diff with the
// same totals sends nothing).
class DiffStatsStream final : public rpc::ReplyStream {
public:
  DiffStatsStream(rt::WatchReceiver<DiffTable> receiver, std::string device_id)
      : receiver_(std::move(receiver)), device_id_(std::move(device_id)) {}

  rt::Awaitable<rpc::StreamStep> next() override {
    for (;;) {
      DiffTable table;
      if (!last_) {
        table = receiver_.get();
      } else {
        auto next = co_await receiver_.next();
        if (!next) co_return std::optional<json::Value>{};
        table = std::move(*next);
      }
      auto items = diff_stats_items(*table, device_id_);
      if (last_ && *last_ == items) continue;
      auto value = api::serialize_response(items);
      if (!value) co_return std::optional<json::Value>{};
      last_ = std::move(items);
      co_return std::optional<json::Value>(std::move(*value));
    }
  }

private:
  rt::WatchReceiver<DiffTable> receiver_;
  std::string device_id_;
  std::optional<std::vector<api::DiffStatsEntry>> last_;
};

// WatchWorkspaceGitStatus: the status of one checkout ({"status": null}
// while it has none) at once, then only when it changed. It keeps the
// checkout followed while it lives.
class GitStatusStream final : public rpc::ReplyStream {
public:
  GitStatusStream(rt::WatchReceiver<StatusTable> receiver, std::string checkout_id, std::shared_ptr<void> follow)
      : receiver_(std::move(receiver)), checkout_id_(std::move(checkout_id)), follow_(std::move(follow)) {}

  rt::Awaitable<rpc::StreamStep> next() override {
    for (;;) {
      StatusTable table;
      if (!sent_) {
        table = receiver_.get();
      } else {
        auto next = co_await receiver_.next();
        if (!next) co_return std::optional<json::Value>{};
        table = std::move(*next);
      }
      auto item = status_item(*table, checkout_id_);
      if (sent_ && last_ == item.status) continue;
      auto value = api::serialize_response(item);
      if (!value) co_return std::optional<json::Value>{};
      sent_ = true;
      last_ = std::move(item.status);
      co_return std::optional<json::Value>(std::move(*value));
    }
  }

private:
  rt::WatchReceiver<StatusTable> receiver_;
  std::string checkout_id_;
  std::shared_ptr<void> follow_;
  bool sent_ = false;
  std::optional<api::GitStatusView> last_;
};

}  // namespace

api::GitStatusItem status_item(const std::vector<api::GitStatusView>& table, std::string_view checkout_id) {
  for (const auto& s : table)
    if (s.checkout_id == checkout_id) return api::GitStatusItem{s};
  return api::GitStatusItem{};
}

std::vector<api::CheckoutDiffReply> diff_items(const std::vector<PublishedDiff>& table, std::string_view device_id) {
  std::vector<api::CheckoutDiffReply> items;
  items.reserve(table.size());
  for (const auto& d : table)
    items.push_back(api::CheckoutDiffReply{d.checkout_id, std::string(device_id), d.cwd, d.diff.patch, d.diff.files,
                                           d.diff.additions, d.diff.deletions, d.diff.truncated, d.diff.checksum,
                                           d.updated_at});
  return items;
}

std::vector<api::DiffStatsEntry> diff_stats_items(const std::vector<PublishedDiff>& table, std::string_view device_id) {
  std::vector<api::DiffStatsEntry> items;
  items.reserve(table.size());
  for (const auto& d : table) {
    auto files = d.diff.files.size();
    items.push_back(api::DiffStatsEntry{
        d.checkout_id, std::string(device_id), d.cwd, d.diff.additions, d.diff.deletions,
        files > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(files)});
  }
  return items;
}

namespace {

rt::Awaitable<rpc::RpcResult<rpc::ReplyStreamPtr>> watch_git_status(std::shared_ptr<DiffSync> sync,
                                                                    std::shared_ptr<files::TargetContext> targets,
                                                                    api::WatchWorkspaceFilesRequest request) {
  auto resolved = co_await files::resolve_target(*targets, request.target);
  if (!resolved) co_return std::unexpected(files::to_rpc_error(resolved.error()));
  // The status is the git checkout's that holds the target's folder; a
  // folder outside git has none, and its stream stays at null.
  std::shared_ptr<void> follow;
  std::string key = resolved->checkout_id;
  auto checkout = co_await repos::git_root(*targets->repos, resolved->root);
  if (checkout) {
    key = checkout->checkout_id;
    follow = sync->follow(std::move(*checkout));
  }
  rpc::ReplyStreamPtr stream = std::make_unique<GitStatusStream>(sync->watch_statuses(), key, std::move(follow));
  co_return stream;
}

}  // namespace

Result<void> register_diff_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DiffSync> sync,
                                   std::shared_ptr<files::TargetContext> targets) {
  if (auto r = table.add(api::Method::GetCheckoutDiff, dispatch::make_arm<api::GetCheckoutDiffParams>(
                             [sync](api::GetCheckoutDiffParams p) { return sync->get_checkout_diff(std::move(p)); }));
      !r)
    return r;
  if (auto r = table.add(api::Method::GetCheckoutFileDiffText,
                         dispatch::make_arm<api::GetCheckoutFileDiffTextRequest>(
                             [sync](api::GetCheckoutFileDiffTextRequest p) {
                               return sync->get_file_diff_text(std::move(p));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::DiscardWorkingTree,
                         dispatch::make_arm<api::DiscardWorkingTreeParams>([sync](api::DiscardWorkingTreeParams p) {
                           return sync->discard_working_tree(std::move(p));
                         }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchCheckoutDiffs, dispatch::make_arm([sync]() -> rpc::ReplyStreamPtr {
                           std::string device = sync->device_id();
                           return dispatch::make_watch_stream(
                               sync->watch_diffs(), [device](const DiffTable& t) {
                                 return api::serialize_response(diff_items(*t, device));
                               });
                         }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchCheckoutDiffStats, dispatch::make_arm([sync]() -> rpc::ReplyStreamPtr {
                           return std::make_unique<DiffStatsStream>(sync->watch_diffs(), sync->device_id());
                         }));
      !r)
    return r;
  return table.add(api::Method::WatchWorkspaceGitStatus,
                   dispatch::make_arm<api::WatchWorkspaceFilesRequest>(
                       [sync, targets](api::WatchWorkspaceFilesRequest p) { return watch_git_status(sync, targets, p); }));
}

}  // namespace tessarin::engine::diffs
