#include "engine/diffs/diff_methods.hpp"

#include <functional>
#include <limits>

#include "api/replies/serialize.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"
#include "engine/repos/repo_queries.hpp"

namespace tessarin::engine::diffs {

namespace {

// A stream of items built from a published table: the current item at
// once, then one whenever the item changed (a table republished with an
// equal item sends nothing). `follow` is held while the stream lives.
// `narrow`, when set, keeps only the rows the caller may see, at the first
// item and at every change.
template <class Table, class Item>
class ChangedItemStream final : public rpc::ReplyStream {
public:
  using Build = std::function<Item(const Table&)>;
  using Narrow = std::function<rt::Awaitable<Table>(Table)>;
  ChangedItemStream(rt::WatchReceiver<Table> receiver, Build build, std::shared_ptr<void> follow = nullptr,
                    Narrow narrow = nullptr)
      : receiver_(std::move(receiver)), build_(std::move(build)), follow_(std::move(follow)), narrow_(std::move(narrow)) {}

  rt::Awaitable<rpc::StreamStep> next() override {
    for (;;) {
      Table table;
      if (!last_) {
        table = receiver_.get();
      } else {
        auto next = co_await receiver_.next();
        if (!next) co_return std::optional<json::Value>{};
        table = std::move(*next);
      }
      if (narrow_) {
        auto narrowed = narrow_(std::move(table));
        table = co_await std::move(narrowed);
      }
      auto value = api::serialize_response(build_(table));
      if (!value) co_return std::optional<json::Value>{};
      if (last_ && *last_ == *value) continue;
      last_ = *value;
      co_return std::optional<json::Value>(std::move(*value));
    }
  }

private:
  rt::WatchReceiver<Table> receiver_;
  Build build_;
  std::shared_ptr<void> follow_;
  Narrow narrow_;
  std::optional<json::Value> last_;
};

using BoundsJudge = decltype(api::DoorFindings::within_bounds);

// The diffs of `table` whose place the door, reading and judging their
// folder as a checkout a call names, finds again within the caller's
// bounds: the very place each was captured from (its git folder and common
// folder included). A diff whose folder the door finds another place by
// now is left out: what it shows was read in the place it was captured from.
rt::Awaitable<DiffTable> diffs_within(BoundsJudge judge, DiffTable table) {
  auto kept = std::make_shared<std::vector<PublishedDiff>>();
  for (const auto& d : *table) {
    auto judged = judge(d.cwd);
    auto place = co_await std::move(judged);
    if (place && *place == d.captured_from) kept->push_back(d);
  }
  co_return kept;
}

// The filter of a bounded caller's diff streams; none for the window.
std::function<rt::Awaitable<DiffTable>(DiffTable)> checkouts_within(BoundsJudge judge) {
  if (!judge) return nullptr;
  return [judge = std::move(judge)](DiffTable table) { return diffs_within(judge, std::move(table)); };
}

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

rt::Awaitable<Result<rpc::ReplyStreamPtr>> watch_git_status(std::shared_ptr<DiffSync> sync,
                                                             std::shared_ptr<files::TargetContext> targets,
                                                             api::WatchWorkspaceFilesRequest request) {
  auto resolved = co_await files::resolve_target(*targets, request.target);
  if (!resolved) co_return std::unexpected(files::to_error(resolved.error()));
  // The status is that of the checkout the target resolved to, as read
  // there; of a target served as a plain folder (a chat outside every
  // space), that of the place the bound check read of it, else read here,
  // once. A folder outside git has none, and its stream stays at null.
  std::shared_ptr<void> follow;
  std::string key = resolved->checkout_id;
  Result<git::GitCheckout> checkout = fail("");
  if (resolved->git_dir) {
    // With the common folder judged there, which the watch's gits take
    // their objects and configuration from whatever `commondir` says since.
    checkout = git::GitCheckout{resolved->checkout_id, resolved->root, *resolved->git_dir,
                                resolved->common_dir.value_or(std::filesystem::path())};
  } else if (resolved->judged) {
    checkout = git::checkout_at(targets->repos->device_id, resolved->root, *resolved->judged);
  } else {
    auto read = repos::git_root(*targets->repos, resolved->root);
    checkout = co_await std::move(read);
  }
  if (checkout) {
    key = checkout->checkout_id;
    follow = sync->follow(std::move(*checkout));
  }
  // WatchWorkspaceGitStatus: {"status": null} while the checkout has none.
  rpc::ReplyStreamPtr stream = std::make_unique<ChangedItemStream<StatusTable, api::GitStatusItem>>(
      sync->watch_statuses(), [key](const StatusTable& t) { return status_item(*t, key); }, std::move(follow));
  co_return stream;
}

}  // namespace

Result<void> register_diff_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DiffSync> sync,
                                   std::shared_ptr<files::TargetContext> targets) {
  if (auto r = table.add(api::Method::GetCheckoutDiff,
                         dispatch::make_found_arm<api::GetCheckoutDiffParams>(
                             [sync](api::GetCheckoutDiffParams p, api::DoorFindings found) {
                               return sync->get_checkout_diff(std::move(p), std::move(found));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::GetCheckoutFileDiffText,
                         dispatch::make_found_arm<api::GetCheckoutFileDiffTextRequest>(
                             [sync](api::GetCheckoutFileDiffTextRequest p, api::DoorFindings found) {
                               return sync->get_file_diff_text(std::move(p), std::move(found));
                             }));
      !r)
    return r;
  if (auto r = table.add(api::Method::DiscardWorkingTree,
                         dispatch::make_arm<api::DiscardWorkingTreeParams>([sync](api::DiscardWorkingTreeParams p) {
                           return sync->discard_working_tree(std::move(p));
                         }));
      !r)
    return r;
  // The followed checkouts of every chat: a caller with bounds sees only
  // those within them.
  if (auto r = table.add(api::Method::WatchCheckoutDiffs,
                         dispatch::make_found_arm([sync](api::DoorFindings found) -> rpc::ReplyStreamPtr {
                           std::string device = sync->device_id();
                           using Stream = ChangedItemStream<DiffTable, std::vector<api::CheckoutDiffReply>>;
                           if (found.within_bounds)
                             return std::make_unique<Stream>(
                                 sync->watch_diffs(), [device](const DiffTable& t) { return diff_items(*t, device); },
                                 nullptr, checkouts_within(std::move(found.within_bounds)));
                           return dispatch::make_watch_stream(
                               sync->watch_diffs(), [device](const DiffTable& t) {
                                 return api::serialize_response(diff_items(*t, device));
                               });
                         }));
      !r)
    return r;
  if (auto r = table.add(api::Method::WatchCheckoutDiffStats,
                         dispatch::make_found_arm([sync](api::DoorFindings found) -> rpc::ReplyStreamPtr {
                           std::string device = sync->device_id();
                           using Stream = ChangedItemStream<DiffTable, std::vector<api::DiffStatsEntry>>;
                           return std::make_unique<Stream>(
                               sync->watch_diffs(), [device](const DiffTable& t) { return diff_stats_items(*t, device); },
                               nullptr, checkouts_within(std::move(found.within_bounds)));
                         }));
      !r)
    return r;
  return table.add(api::Method::WatchWorkspaceGitStatus,
                   dispatch::make_arm<api::WatchWorkspaceFilesRequest>(
                       [sync, targets](api::WatchWorkspaceFilesRequest p) { return watch_git_status(sync, targets, p); }));
}

}  // namespace tessarin::engine::diffs
