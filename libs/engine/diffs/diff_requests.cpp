// The checkout diff requests of DiffSync: GetCheckoutDiff,
// GetCheckoutFileDiffText and DiscardWorkingTree.
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes/sha256.hpp"
#include "base/fs/regular_file.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/text/utf8.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/diffs/discard.hpp"
#include "engine/diffs/tree_diff.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::diffs {

namespace {

constexpr std::size_t side_cap = 2 * 1024 * 1024;

// Compares spelling without touching the disk: "/a/./b/" equals "/a/b", since empty and "."
// components are dropped. Links are not followed and ".." is not folded.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a.native() == b.native()) return true;
  auto clean = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p)
      if (!part.empty() && part != ".") parts.push_back(part.native());
    return parts;
  };
  return clean(a) == clean(b);
}

// A path from a diff list that is read from the checkout: relative, and no
// component that climbs out.
Result<std::string> check_diff_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return fail("diff path escapes checkout");
  std::filesystem::path p(path);
  bool first = true;
  for (const auto& part : p) {
    const auto& n = part.native();
    // Judged on the text alone: "a/../b" is refused although it would end up inside, while "a/./b"
    // passes because "." matters just as the first component. Where links lead is left to
    // read_working_file.
    if (n == ".." || (first && n == ".")) return fail("diff path escapes checkout");
    first = false;
  }
  return path;
}

// One side of a file's diff. A `cut` side counts as too large to show, and its bytes are not sent;
// read_working_file leaves them empty.
struct Side {
  std::string bytes;
  bool cut = false;
};

// The working tree's file at `path`: a regular file inside the checkout
// and outside the data folder's fenced part (after links are resolved), at
// most 2 MiB. Blocking.
Result<Side> read_working_file(const std::filesystem::path& folder, const std::string& path,
                               const repos::DataFolder& data_folder) {
  std::error_code ec;
  auto canonical_folder = std::filesystem::canonical(folder, ec);
  if (ec) return fail("canonical checkout: " + ec.message());
  auto joined = folder / path;
  // stat follows links, so a link to a regular file passes this test, and the canonical path below
  // decides whether its target may be read. Folders, pipes and devices are refused before anything
  // is opened.
  struct stat st{};
  if (::stat(joined.c_str(), &st) != 0) return fail(std::string("read diff file metadata: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("diff source is not a regular checkout file");
  auto canonical_file = std::filesystem::canonical(joined, ec);
  if (ec) return fail("canonical diff file: " + ec.message());
  // Both paths are canonical, so comparing their text is enough: from /w/repo, the file /w/other/x
  // becomes "../other/x" and is refused.
  auto rel = canonical_file.lexically_relative(canonical_folder);
  // By components: a root file named "..env" lies inside.
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return fail("diff source escapes checkout");
  if (data_folder.fences(canonical_file)) return fail(std::string(repos::data_folder_refusal));
  // A file known to be too large is answered without reading it; one of exactly 2097152 bytes is
  // still read. Growth after the stat is caught by the cap of the read, which gives the same cut
  // side.
  if (static_cast<std::uint64_t>(st.st_size) > side_cap) return Side{{}, true};
  // Read the file that was checked, not whatever the name points to now.
  auto bytes = fs::read_regular_file(canonical_file, {.cap = side_cap});
  if (bytes) return Side{std::move(*bytes), false};
  const auto& e = bytes.error();
  if (e.kind == fs::RegularFailure::too_large) return Side{{}, true};
  if (e.kind == fs::RegularFailure::not_regular) return fail("diff source is not a regular checkout file");
  // EIO stands in when the failure carries no error code.
  return fail(std::string("read diff file: ") + std::strerror(e.error.code() ? e.error.code().value() : EIO));
}

struct TextSide {
  bool binary = false;
  std::string text;
  std::string hash;
};

// A NUL byte or invalid UTF-8 makes a side binary, with no text and no hash. Empty content is
// text, and its hash is that of zero bytes.
TextSide text_side(const std::string& content) {
  if (content.find('\0') != std::string::npos || !text::is_valid_utf8(content)) return {true, {}, {}};
  return {false, content, bytes::sha256_hex(content)};
}

}  // namespace

// Uses the place already found for `cwd` when there is one, and looks the git root up otherwise.
// The parameters are references that must outlive the wait, so callers await the call at once.
rt::Awaitable<Result<git::GitCheckout>> DiffSync::call_checkout(const std::string& cwd, const api::DoorFindings& found) {
  if (const auto* place = found.place_of(cwd)) co_return git::checkout_at(options_.repos->device_id, cwd, *place);
  co_return co_await repos::git_root(*options_.repos, cwd);
}

// Captures one diff as `mode` asks: since the chat's turn began, since the merge base with a ref,
// of one commit, or, for any other mode, of the working tree with no base given.
rt::Awaitable<Result<api::CheckoutDiffReply>> DiffSync::get_checkout_diff(api::GetCheckoutDiffParams params,
                                                                         api::DoorFindings found) {
  auto checkout = co_await call_checkout(params.cwd, found);
  if (!checkout) co_return fail(std::move(checkout.error()));
  // Git works in the place found, whatever a `.git` on the way says by now.
  const auto env = git::pinned_env(options_.env, checkout->root, checkout->git_dir, checkout->common_dir);
  // turn_diff takes its environment from the place and not as an argument, so the pinned one has
  // to be put in here for turn mode to work on the same checkout as the others.
  auto pinned_place = snapshot_place();
  pinned_place.env = env;
  if (data_folder_.fences(checkout->root)) co_return fail(std::string(repos::data_folder_refusal));
  const auto& root = checkout->root;
  Result<CheckoutDiff> diff = fail("");
  if (params.mode == "turn") {
    if (!params.chat_id) co_return fail("chatId required");
    auto baseline = find_turn_snapshot(*params.chat_id);
    // The snapshot is found by chat, but it counts just for the checkout it was taken in. Set
    // against another root, its tree would list unrelated files as changes.
    if (!baseline || !same_path(baseline->root, root)) co_return fail("no turn recorded");
    auto turned = co_await turn_diff(pinned_place, root, baseline->snapshot);
    if (!turned) co_return fail(std::move(turned.error()));
    diff = std::move(turned->diff);
  } else if (params.mode == "branch") {
    if (!params.base_ref) co_return fail("baseRef required");
    auto base = co_await merge_base(*clock_, env, root, *params.base_ref);
    if (!base) co_return fail(std::move(base.error()));
    diff = co_await capture_checkout_diff(*clock_, env, root, std::move(*base), &data_folder_);
  } else if (params.mode == "commit") {
    if (!params.commit_sha) co_return fail("commitSha required");
    diff = co_await commit_diff(*clock_, env, root, *params.commit_sha, &data_folder_);
  } else {
    diff = co_await capture_checkout_diff(*clock_, env, root, std::nullopt, &data_folder_);
  }
  if (!diff) co_return fail(std::move(diff.error()));
  co_return api::CheckoutDiffReply{checkout->checkout_id,
                                   options_.device_id,
                                   git::path_text(root),
                                   std::move(diff->patch),
                                   std::move(diff->files),
                                   diff->additions,
                                   diff->deletions,
                                   diff->truncated,
                                   std::move(diff->checksum),
                                   proto::UtcTime{Timestamp(std::chrono::milliseconds(clock_->wall_ms()))}};
}

// Returns both texts of one file of a diff the caller already holds, named by its checksum. The
// diff is captured before and after the two sides are read, and the texts go out if both captures
// still have that checksum. A mismatch is answered with the `stale` reply, not with an error.
rt::Awaitable<Result<api::FileDiffTextReply>> DiffSync::get_file_diff_text(api::GetCheckoutFileDiffTextRequest params,
                                                                          api::DoorFindings found) {
  auto checkout = co_await call_checkout(params.cwd, found);
  if (!checkout) co_return fail(std::move(checkout.error()));
  const auto env = git::pinned_env(options_.env, checkout->root, checkout->git_dir, checkout->common_dir);
  auto pinned_place = snapshot_place();
  pinned_place.env = env;
  if (data_folder_.fences(checkout->root)) co_return fail(std::string(repos::data_folder_refusal));
  if (checkout->checkout_id != params.checkout_id) co_return fail("checkoutId does not match cwd");
  const auto root = checkout->root;
  const api::FileDiffTextReply stale{params.diff_checksum, {}, {}, {}, {}, false, false, true};

  // First phase: which diff, and is it still the one the window shows.
  std::string old_rev;
  std::optional<std::string> new_rev;  // a commit; none: the working tree
  std::optional<TurnBaseline> baseline;
  std::optional<std::string> merge;
  // Captures by reference, so it must be awaited while this call's locals live, and `merge` or
  // `baseline` must be set first for the modes that read them. Both runs use the same stored merge
  // base, so a base ref that moves in between does not alter the comparison.
  auto diff_now = [&]() -> rt::Awaitable<Result<CheckoutDiff>> {
    if (params.mode == "branch")
      co_return co_await capture_checkout_diff(*clock_, env, root, *merge, &data_folder_);
    if (params.mode == "commit")
      co_return co_await commit_diff(*clock_, env, root, *params.commit_sha, &data_folder_);
    if (params.mode == "turn") {
      auto turned = co_await turn_diff(pinned_place, root, baseline->snapshot);
      if (!turned) co_return fail(std::move(turned.error()));
      co_return std::move(turned->diff);
    }
    co_return co_await capture_checkout_diff(*clock_, env, root, std::nullopt, &data_folder_);
  };
  if (params.mode == "branch") {
    if (!params.base_ref) co_return fail("baseRef required");
    auto base = co_await merge_base(*clock_, env, root, *params.base_ref);
    if (!base) co_return fail(std::move(base.error()));
    merge = *base;
    old_rev = *base;
  } else if (params.mode == "commit") {
    if (!params.commit_sha) co_return fail("commitSha required");
    // parent_or_empty_tree yields a plain string with no room for an error, so the revision is
    // checked before it is used.
    if (auto ok = check_revision(*params.commit_sha); !ok) co_return fail(std::move(ok.error()));
    old_rev = co_await parent_or_empty_tree(*clock_, env, root, *params.commit_sha);
    new_rev = *params.commit_sha;
  } else if (params.mode == "turn") {
    if (!params.chat_id) co_return fail("chatId required");
    baseline = find_turn_snapshot(*params.chat_id);
    if (!baseline || !same_path(baseline->root, root)) co_return fail("no turn recorded");
    old_rev = baseline->snapshot.tree;
  } else {
    // HEAD is resolved to an id once, so the old side is read from that commit even if HEAD moves
    // meanwhile. When the call fails or prints nothing, as in a repository without commits, the
    // empty tree takes its place.
    auto args = git::git_args("rev-parse", "--verify", "HEAD");
    const GitCall call{*clock_, env};

    auto head = co_await run_git_capped(root, std::move(args), rev_cap, call);
    auto text = head ? git::git_text(head->bytes) : std::string();
    old_rev = text.empty() ? std::string(empty_tree_id) : text;
  }
  auto before = co_await diff_now();
  if (!before) co_return fail(std::move(before.error()));
  if (before->checksum != params.diff_checksum) co_return stale;
  // Files are found by their new path: a file renamed from a.txt to b.txt is asked for as b.txt.
  auto entry = std::find_if(before->files.begin(), before->files.end(),
                            [&](const DiffFile& f) { return f.path == params.path; });
  if (entry == before->files.end()) co_return fail("path is not part of diff snapshot");
  const DiffFile file = *entry;

  // Second phase: the two sides.
  auto new_path = check_diff_path(file.path);
  if (!new_path) co_return fail(std::move(new_path.error()));
  // A rename or copy has its old side under the old path; without one, both sides share the same
  // path.
  auto old_path = check_diff_path(file.old_path.value_or(file.path));
  if (!old_path) co_return fail(std::move(old_path.error()));
  std::optional<Side> old_side;
  std::optional<Side> new_side;
  // An added file has no old side and a deleted one no new side; every other status reads both.
  // For a rename from a.txt to b.txt that is a.txt at `old_rev` and b.txt on the new side.
  if (file.status != "added") {
    // In turn mode `old_rev` is the snapshot's tree, so the snapshot's store goes along with the
    // request. The raw pointer stays valid because `baseline` lives until this call ends.
    const SnapshotStore* store = baseline ? baseline->snapshot.store.get() : nullptr;
    auto blob = co_await cat_file_blob(*clock_, env, root, old_rev, *old_path, store);
    if (!blob) co_return fail(std::move(blob.error()));
    old_side = Side{std::move(blob->bytes), blob->truncated};
  }
  if (file.status != "deleted") {
    // Set in commit mode alone. The other modes compare against the working tree, so their new
    // side comes from the disk.
    if (new_rev) {
      auto blob = co_await cat_file_blob(*clock_, env, root, *new_rev, *new_path);
      if (!blob) co_return fail(std::move(blob.error()));
      new_side = Side{std::move(blob->bytes), blob->truncated};
    } else {
      // Root, path and fence are copied into the closure, so the blocking work does not reach into
      // this coroutine's locals.
      auto read = [root, path = *new_path, fence = data_folder_] { return read_working_file(root, path, fence); };
      auto side = co_await rt::run_blocking(std::move(read));
      if (!side) co_return fail(std::move(side.error()));
      new_side = std::move(*side);
    }
  }
  api::FileDiffTextReply reply{params.diff_checksum, {}, {}, {}, {}, false, false, false};
  // One cut side is enough to leave out both texts, as a diff between a whole file and a part of
  // one would show changes that do not exist.
  if ((old_side && old_side->cut) || (new_side && new_side->cut)) {
    reply.truncated = true;
  } else {
    std::optional<TextSide> old_text, new_text;
    if (old_side) old_text = text_side(old_side->bytes);
    if (new_side) new_text = text_side(new_side->bytes);
    // Numstat's flag or either side's content can mark the file as binary, and then neither text
    // is sent, even if the other side is readable.
    if (file.binary || (old_text && old_text->binary) || (new_text && new_text->binary)) {
      reply.binary = true;
    } else {
      if (old_text) {
        reply.old_text = std::move(old_text->text);
        reply.old_content_hash = std::move(old_text->hash);
      }
      if (new_text) {
        reply.new_text = std::move(new_text->text);
        reply.new_content_hash = std::move(new_text->hash);
      }
    }
  }

  // Third phase: the texts belong to the diff only if it is still the same.
  auto after = co_await diff_now();
  if (!after) co_return fail(std::move(after.error()));
  // An edit made while the sides were read changes the checksum, and the texts collected above are
  // dropped.
  if (after->checksum != params.diff_checksum) co_return stale;
  co_return reply;
}

// Puts the checkout of a chat back, provided it is still the one the user confirmed. The chat, its
// device, the checkout id and the data folder are checked first, then that no agent is at work
// there, and last the discard runs as its own task with the expected checksum.
rt::Awaitable<Result<api::DiscardReply>> DiffSync::discard_working_tree(api::DiscardWorkingTreeParams params) {
  if (!options_.workspace) co_return fail("chat not found");
  auto rows = workspace::chat_rows(*options_.workspace);
  auto chat = std::find_if(rows.begin(), rows.end(), [&](const registry::Chat& c) { return c.id == params.chat_id; });
  if (chat == rows.end()) co_return fail("chat not found");
  if (chat->device_id != options_.device_id) co_return fail("chat is not hosted by this device");
  if (!chat->cwd) co_return fail("chat has no checkout");
  auto checkout = co_await chat_checkout(*chat->cwd);
  if (!checkout) co_return fail(std::move(checkout.error()));
  if (checkout->checkout_id != params.checkout_id) co_return fail("chat checkout changed since the confirmation was opened");
  if (data_folder_.fences(checkout->root)) co_return fail(std::string(repos::data_folder_refusal));
  // No agent may be working in the checkout while it is discarded.
  for (const auto& row : rows) {
    if (row.device_id != options_.device_id) continue;
    bool shares = row.checkout_id == checkout->checkout_id;
    // The recorded id is the quick test. A row without a match there has its folder looked up,
    // since it may still lie in the same checkout; a folder that cannot be identified counts as
    // not sharing.
    if (!shares && row.cwd) {
      auto other = co_await identity(*row.cwd, false);
      shares = other && other->checkout_id == checkout->checkout_id;
    }
    // The asking chat is among the rows too, so an agent at work in that very chat also stops the
    // discard.
    if (shares && options_.active && options_.active(row.id)) co_return fail("an agent is active in this working tree");
  }
  auto watch = find_watch(checkout->checkout_id);
  // Its own task: the discard ends even when the caller goes away. The
  // checkout's folder, kept from saves, and then the git lock are held from
  // the checking capture to the restore's end: a save answered before the
  // capture changes the checksum, one after it waits and finds the file
  // restored.
  auto self = shared_from_this();
  // The lambda captures nothing and takes all it needs by value: the parameters are copied into
  // the coroutine, while the closure object is gone at the end of this statement, before the task
  // is spawned. Captures would dangle.
  auto task = [](std::shared_ptr<DiffSync> sync, std::shared_ptr<Watch> followed, std::filesystem::path root,
                 env::Environment env, std::string expected) -> rt::Awaitable<Result<CheckoutDiff>> {
    auto saves_held = co_await sync->hold_checkout(root);
    auto guard = co_await sync->git_lock_.lock();
    // A git that an earlier discard or switch left running still writes
    // the checkout: what it leaves is not what was confirmed.
    auto& context = *sync->options_.repos;
    if (auto refusal = context.left_git_refusal(co_await repos::resolved_folder(root)))
      co_return fail(std::move(*refusal));
    auto done = co_await discard_checkout_changes(*sync->clock_, env, context.alone_children, root, std::move(expected),
                                                  &sync->data_folder_);
    // Waiting saves may go on before the publish below; `guard` is held until the task ends.
    saves_held.reset();
    if (followed) {
      // Runs whether the discard succeeded or failed, so those who follow the checkout get its
      // present state in both cases. A checkout nobody follows has no watch and skips this.
      co_await sync->publish(*followed);
      followed->nudge.nudge();
    }
    co_return done;
  }(self, watch, checkout->root, git::pinned_env(options_.env, checkout->root, checkout->git_dir, checkout->common_dir),
    params.expected_checksum);
  auto ex = co_await boost::asio::this_coro::executor;
  auto joined = co_await rt::spawn(ex, std::move(task)).join();
  if (!joined) {
    // A cancelled or crashed task gets a prefix that names it. Errors that the discard itself
    // returned, such as a refusal, reach the caller unchanged.
    if (rt::is_cancelled(joined.error()) || joined.error().message().starts_with("task panicked"))
      co_return fail("discard task failed: " + joined.error().message());
    co_return fail(std::move(joined.error()));
  }
  co_return api::DiscardReply{true, joined->checksum};
}

}  // namespace tessarin::engine::diffs
