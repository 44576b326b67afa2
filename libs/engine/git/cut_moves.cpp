#include "engine/git/cut_moves.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/fs/regular_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/text/unicode.hpp"
#include "engine/git/git_folder_writes.hpp"
#include "engine/git/locked_ref_writes.hpp"
#include "engine/git/packed_refs_text.hpp"

namespace tessarin::engine::git {

namespace {

std::string ref_file(std::string_view branch) { return fmt::format("refs/heads/{}", branch); }
std::string log_file(std::string_view branch) { return fmt::format("logs/refs/heads/{}", branch); }

// The bytes of `file` below the common folder, no link followed; none where
// it is missing.
Result<std::optional<std::string>> read_below(const std::filesystem::path& common, const std::string& file) {
  auto root = fs::open_folder(common, fs::FolderAccess::resolve_only);
  if (!root) return fail(std::move(root.error()).context(fmt::format("cannot open {}", common.string())));
  return read_if_there(root->get(), file, common / file);
}

// One branch as the repository holds it now.
struct BranchNow {
  std::optional<std::string> loose;   // its loose ref's bytes
  std::optional<std::string> packed;  // the commit its packed line names
  std::optional<std::string> commit() const {
    if (loose) return std::string(text::trim(*loose));
    return packed;
  }
};

struct RepositoryNow {
  std::optional<std::string> packed_refs;
  BranchNow old_branch, new_branch;
};

Result<RepositoryNow> read_now(const BranchMoveNote& move) {
  const std::filesystem::path common(move.common);
  RepositoryNow now;
  auto packed = read_below(common, "packed-refs");
  auto old_loose = read_below(common, ref_file(move.old_branch));
  auto new_loose = read_below(common, ref_file(move.new_branch));
  if (!packed) return fail(std::move(packed.error()));
  if (!old_loose) return fail(std::move(old_loose.error()));
  if (!new_loose) return fail(std::move(new_loose.error()));
  now.packed_refs = std::move(*packed);
  now.old_branch.loose = std::move(*old_loose);
  now.new_branch.loose = std::move(*new_loose);
  if (now.packed_refs) {
    now.old_branch.packed = packed_ref_oid(*now.packed_refs, ref_file(move.old_branch));
    now.new_branch.packed = packed_ref_oid(*now.packed_refs, ref_file(move.new_branch));
  }
  return now;
}

// `branch` removed where it names `commit`: its loose ref, and its packed
// line (also where its loose ref was the move's, since the packed one would
// stand for the branch once the loose one is gone).
Result<void> remove_branch(const BranchMoveNote& move, const std::string& branch, const BranchNow& now,
                           const std::optional<std::string>& packed_refs, const std::string& commit) {
  const std::filesystem::path common(move.common);
  bool loose_ours = false;
  if (now.loose && text::trim(*now.loose) == commit) {
    auto removed = rewrite_common_file(common, ref_file(branch), *now.loose, std::nullopt);
    if (!removed) return fail(std::move(removed.error()));
    loose_ours = *removed;
  }
  if (!now.packed || !packed_refs || (!loose_ours && (now.loose || *now.packed != commit))) return {};
  auto rewritten = rewrite_common_file(common, "packed-refs", *packed_refs, packed_refs_without(*packed_refs, ref_file(branch)));
  if (!rewritten) return fail(std::move(rewritten.error()));
  return {};
}

// The reflog of `from` made `to`'s: renamed, or where `to` has one already
// (the user's commit since), its lines put before `to`'s own.
Result<void> carry_reflog(const std::filesystem::path& common, std::string_view from, std::string_view to) {
  auto renamed = rename_common_file(common, log_file(from), log_file(to));
  if (!renamed) return fail(std::move(renamed.error()));
  if (*renamed) return {};
  auto older = read_below(common, log_file(from));
  auto newer = read_below(common, log_file(to));
  if (!older) return fail(std::move(older.error()));
  if (!newer) return fail(std::move(newer.error()));
  if (!*older || !*newer) return {};
  auto joined = rewrite_common_file(common, log_file(to), **newer, **older + **newer);
  if (!joined) return fail(std::move(joined.error()));
  if (!*joined) return {};
  auto removed = rewrite_common_file(common, log_file(from), **older, std::nullopt);
  if (!removed) return fail(std::move(removed.error()));
  return {};
}

// Each noted HEAD that holds `from`'s side pointed at the other.
Result<void> move_heads(const BranchMoveNote& move, bool forward) {
  for (const auto& head : move.heads) {
    auto moved = rewrite_common_file(move.common, head.file, forward ? head.before : head.after,
                                     forward ? head.after : head.before);
    if (!moved) return fail(std::move(moved.error()));
  }
  return {};
}

// The branch the moved checkout's HEAD names now (the linked worktree's
// HEAD where the move noted one, else the main one): none where it names no
// branch or cannot be read.
std::optional<std::string> branch_on(const BranchMoveNote& move) {
  constexpr std::string_view prefix = "ref: refs/heads/";
  const MovedHeadNote* own = nullptr;
  for (const auto& head : move.heads)
    if (!own || head.file.starts_with("worktrees/")) own = &head;
  if (!own) return std::nullopt;
  auto held = read_below(move.common, own->file);
  if (!held || !*held) return std::nullopt;
  const auto text = text::trim(**held);
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return std::nullopt;
  return std::string(text.substr(prefix.size()));
}

// The branch the chat's row is to name: the one its checkout is on (the
// user may have renamed it, or made another, since the kill), else the one
// the move ended on.
std::string row_branch(const BranchMoveNote& move, std::string ended) {
  return branch_on(move).value_or(std::move(ended));
}

}  // namespace

Result<std::string> settle_branch_move(const BranchMoveNote& move) {
  const std::filesystem::path common(move.common);
  const std::string commit(text::trim(move.ref));
  auto now = read_now(move);
  if (!now) return fail(std::move(now.error()));
  const auto old_commit = now->old_branch.commit();
  const auto new_commit = now->new_branch.commit();
  if (new_commit && (!old_commit || *old_commit == commit)) {
    // Finished: the new name stands, and the old one goes with nothing of
    // the user's on it.
    if (auto heads = move_heads(move, /*forward=*/true); !heads) return fail(std::move(heads.error()));
    if (auto log = carry_reflog(common, move.old_branch, move.new_branch); !log) return fail(std::move(log.error()));
    if (auto removed = remove_branch(move, move.old_branch, now->old_branch, now->packed_refs, commit); !removed)
      return fail(std::move(removed.error()));
    return row_branch(move, move.new_branch);
  }
  if (!new_commit || *new_commit == commit) {
    // Undone: not begun, or the old branch moved on since.
    if (auto heads = move_heads(move, /*forward=*/false); !heads) return fail(std::move(heads.error()));
    if (auto log = carry_reflog(common, move.new_branch, move.old_branch); !log) return fail(std::move(log.error()));
    if (auto removed = remove_branch(move, move.new_branch, now->new_branch, now->packed_refs, commit); !removed)
      return fail(std::move(removed.error()));
    return row_branch(move, move.old_branch);
  }
  // Both names moved on since: both are the user's now.
  return row_branch(move, move.old_branch);
}

}  // namespace tessarin::engine::git
