// MoveWorkspaceEntry and DeleteWorkspaceEntry: optimistic changes of the
// file tree, checked against the revision and kind the window last saw,
// made through folder descriptors opened without following links, kept
// out of a branch switch or discard of their checkout (as a save is), and
// announced to the checkout's watch streams.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include "base/fs/remove_tree.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

using Reason = api::RejectionReason;

MutationRejection reject(Reason reason, std::string message) { return {reason, std::move(message)}; }

// The folders above an entry, from the root down: {"a", "b", "c"} gives {"a", "b"}. The root has
// no names, so nothing is subtracted for it and the result is empty; stepping back from an empty
// range would be undefined.
std::vector<std::string> parent_names(const WorkspacePath& p) {
  return {p.names().begin(), p.names().end() - (p.names().empty() ? 0 : 1)};
}

// Zero, or the errno of the failed rename. RENAME_NOREPLACE makes the kernel refuse a taken name
// with EEXIST in the same step as the rename, so a file created a moment earlier is not
// overwritten, as it could be after a separate existence test.
int rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  return ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// A rename that only changes letter case, on a file system that ignores
// case: both names are the same entry and nothing else holds the new name.
bool case_only_rename(int dir, const std::string& from, const std::string& to, bool same_parent) {
  // Only names that differ but fold to the same lower case qualify, such as "Readme.md" and
  // "README.md". The parents must be the same because `dir` is used to look up both names.
  if (!same_parent || from == to || text::lower_full(from) != text::lower_full(to)) return false;
  // Where case is ignored, both lookups reach one inode. Hard links named "a" and "A" do so too on
  // a file system that tells case apart, so this test alone is not enough and the folder is read
  // below.
  auto a = lstat_at(dir, from), b = lstat_at(dir, to);
  if (!a || !b || a->st_dev != b->st_dev || a->st_ino != b->st_ino || S_ISLNK(a->st_mode) || S_ISLNK(b->st_mode))
    return false;
  // Opened anew through "." because closedir closes the descriptor its stream was made from, and
  // `dir` still belongs to the caller. A duplicate would also share its read position with `dir`.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // From here the stream owns `fd` and closedir closes it; only when fdopendir fails does `fd`
  // still need its own close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  // The listing shows names as they are stored. If the new spelling is listed, it is an entry of
  // its own and must be kept; if it is not, the lookup above found the old entry under another
  // spelling.
  bool taken = false;
  while (auto* e = ::readdir(d)) taken = taken || to == e->d_name;
  ::closedir(d);
  return !taken;
}

}  // namespace

// The switch has no default, so the compiler can warn about a kind added later. `Io` has no reason
// of its own here and leaves the switch for the general InvalidDestination.
MutationRejection rejection_of(const WorkspaceFileError& e) {
  switch (e.kind) {
    case FileErrorKind::Invalid: return reject(Reason::InvalidPath, e.message);
    case FileErrorKind::Outside: return reject(Reason::WorkspaceChanged, e.message);
    case FileErrorKind::NotFound: return reject(Reason::SourceMissing, e.message);
    case FileErrorKind::Unsupported: return reject(Reason::Unsupported, e.message);
    case FileErrorKind::Io: break;
  }
  return reject(Reason::InvalidDestination, e.message);
}

// The message keeps the system's exact text while the reason is coarser. EXDEV (the two folders
// lie on different file systems) counts as Unsupported, because a move here is a rename and is not
// replaced by a copy and delete.
MutationRejection rejection_of_errno(int err) {
  auto text = system_text(err);
  switch (err) {
    case ENOENT: return reject(Reason::SourceMissing, text);
    case EACCES:
    case EPERM: return reject(Reason::PermissionDenied, text);
    case EEXIST: return reject(Reason::DestinationExists, text);
    case EXDEV:
    case ENOSYS: return reject(Reason::Unsupported, text);
    default: return reject(Reason::InvalidDestination, text);
  }
}

// Tests the spelling first, then the way to the parent folder, the entry's type, and last its kind
// and revision. It changes nothing and hands back the parsed path with the stat it judged, not a
// descriptor, so the callers open the parent again before they act.
std::variant<MutationSource, MutationRejection> check_mutation_source(const std::filesystem::path& root,
                                                                      std::string_view path,
                                                                      std::string_view expected_revision,
                                                                      api::EntryKind expected_kind) {
  auto parsed = WorkspacePath::parse(path, false);
  if (!parsed) return rejection_of(parsed.error());
  // One entry has one accepted spelling. The request's own text goes into the announced change
  // (`request.path` of a delete, `request.source_path` of a move), so it has to equal the joined
  // form.
  if (parsed->joined() != parsed->text())
    return reject(Reason::InvalidPath, "Path must use canonical workspace-relative spelling");
  auto root_fd = open_root(root);
  if (!root_fd) return rejection_of(root_fd.error());
  auto parent = open_directory_at(root_fd->get(), parent_names(*parsed));
  if (!parent) return rejection_of(parent.error());
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW the stat would describe a link's target, and the type test below
  // would let the link through.
  if (::fstatat(parent->get(), parsed->names().back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return rejection_of_errno(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return reject(Reason::Unsupported, "Links and special files cannot be mutated");
  // Links and special files were turned away above, so whatever is not a directory is a regular
  // file here.
  const bool kind_matches = expected_kind == (S_ISDIR(st.st_mode) ? api::EntryKind::Directory : api::EntryKind::File);
  // An empty revision is refused like a stale one, so the comparison cannot be skipped by leaving
  // it out. The revision covers inode, size, mtime and ctime, so an edit in place and another file
  // put under the same name both show up.
  if (expected_revision.empty() || !kind_matches || entry_revision(st) != expected_revision)
    return reject(Reason::SourceChanged, "Entry changed; refresh before trying again");
  return MutationSource{std::move(*parsed), st};
}

// Returns nothing on success. The direct rename is tried first; only EEXIST between two spellings
// of one entry leads to the detour through a temporary name.
std::optional<MutationRejection> rename_no_replace(const std::filesystem::path& root, const WorkspacePath& from,
                                                   const WorkspacePath& to) {
  // The root has no last name, and the `names().back()` calls below need one.
  if (from.is_root() || to.is_root()) return reject(Reason::InvalidDestination, "invalid rename path");
  auto root_fd = open_root(root);
  if (!root_fd) return rejection_of(root_fd.error());
  auto from_parent = open_directory_at(root_fd->get(), parent_names(from));
  if (!from_parent) return rejection_of(from_parent.error());
  auto to_parent = open_directory_at(root_fd->get(), parent_names(to));
  if (!to_parent) return rejection_of(to_parent.error());
  const auto& from_name = from.names().back();
  const auto& to_name = to.names().back();
  int err = rename_at(from_parent->get(), from_name, to_parent->get(), to_name);
  if (err == 0) return std::nullopt;
  if (err != EEXIST) return rejection_of_errno(err);
  // For any other pair of names EEXIST means that a different entry holds the destination, and it
  // is reported as DestinationExists.
  if (!case_only_rename(from_parent->get(), from_name, to_name, parent_names(from) == parent_names(to)))
    return rejection_of_errno(err);
  // "Readme.md" first moves to a temporary name in its own folder, which frees the name in every
  // spelling, and then to "README.md". Both steps refuse to replace, so an entry that takes the
  // name in between survives and the second step fails.
  const auto temp = temp_rename_name();
  if (int e = rename_at(from_parent->get(), from_name, from_parent->get(), temp); e != 0) return rejection_of_errno(e);
  int second = rename_at(from_parent->get(), temp, to_parent->get(), to_name);
  if (second == 0) return std::nullopt;
  // Puts the old name back after a failed second step. If that works, the caller gets the error of
  // the second step, since that is what stopped the rename.
  int back = rename_at(from_parent->get(), temp, from_parent->get(), from_name);
  if (back == 0) return rejection_of_errno(second);
  // The entry now exists only under its temporary name, so the message has to say where.
  // "src/lib/a.txt" gives "src/lib/" and then the temporary name; an entry directly below the root
  // gets no prefix.
  auto parent_text = from.names().size() > 1 ? from.joined().substr(0, from.joined().rfind('/') + 1) : std::string();
  return reject(Reason::PartialFailure, "Rename could not complete (" + system_text(second) +
                                            ") or restore its original name (" + system_text(back) +
                                            "); recover the entry at " + parent_text + temp);
}

namespace {

// The id is repeated in each outcome and in the announced change. The limit of 128 counts bytes,
// not characters.
bool operation_id_ok(const std::string& id) { return !id.empty() && id.size() <= 128; }

api::EntryOpOutcome rejected(const std::string& operation_id, MutationRejection r) {
  return api::entry_op::Rejected{operation_id, r.reason, std::move(r.message)};
}

// Checks the source, the confirmation for folders and the cancel flag, in that order, before
// anything is removed. Each refusal up to there leaves the tree as it was.
api::EntryOpOutcome apply_delete(const std::filesystem::path& root, const std::string& checkout_id,
                                 const api::DeleteWorkspaceEntryRequest& request, const CancelFlag& cancel) {
  if (!operation_id_ok(request.operation_id))
    return rejected(request.operation_id, reject(Reason::InvalidPath, "Invalid operation identity"));
  auto checked =
      check_mutation_source(root, request.path, request.expected_source_revision, request.expected_kind);
  if (auto* r = std::get_if<MutationRejection>(&checked)) return rejected(request.operation_id, std::move(*r));
  auto& source = std::get<MutationSource>(checked);
  const bool folder = S_ISDIR(source.meta.st_mode);
  // An empty folder needs the confirmation too, since its contents are not looked at.
  if (folder && !request.recursive)
    return rejected(request.operation_id,
                    reject(Reason::InvalidDestination, "Deleting a folder requires recursive confirmation"));
  // The last look at the flag: once removal begins, a cancel no longer stops it.
  if (cancel->load()) return rejected(request.operation_id, reject(Reason::Busy, "Delete cancelled before execution"));
  auto root_fd = open_root(root);
  if (!root_fd) return rejected(request.operation_id, rejection_of(root_fd.error()));
  auto parent = open_directory_at(root_fd->get(), parent_names(source.path));
  if (!parent) return rejected(request.operation_id, rejection_of(parent.error()));
  const auto& name = source.path.names().back();
  if (folder) {
    // Whatever the errno, this is a PartialFailure: some of the folder's contents may already be
    // gone, so a reason such as PermissionDenied would wrongly suggest an untouched tree.
    if (int err = fs::remove_tree_at(parent->get(), name); err != 0)
      return rejected(request.operation_id,
                      reject(Reason::PartialFailure,
                             "Folder deletion did not complete; refresh to see remaining files: " + system_text(err)));
  } else if (::unlinkat(parent->get(), name.c_str(), 0) != 0) {
    return rejected(request.operation_id, rejection_of_errno(errno));
  }
  return api::entry_op::Applied{
      request.operation_id, checkout_id,
      api::WorkspaceFileChange{request.operation_id, api::FileChangeKind::Removed, request.path, std::nullopt},
      std::nullopt};
}

// Checks the source, the destination and the cancel flag, leaves the rename to rename_no_replace,
// and then describes the entry under its new path so that the caller can go on working with it.
api::EntryOpOutcome apply_move(const std::filesystem::path& root, const std::string& checkout_id,
                               const api::MoveWorkspaceEntryRequest& request, const CancelFlag& cancel) {
  const auto& op = request.operation_id;
  if (!operation_id_ok(op)) return rejected(op, reject(Reason::InvalidPath, "Invalid operation identity"));
  auto checked =
      check_mutation_source(root, request.source_path, request.expected_source_revision, request.expected_kind);
  if (auto* r = std::get_if<MutationRejection>(&checked)) return rejected(op, std::move(*r));
  auto& source = std::get<MutationSource>(checked);
  auto destination = WorkspacePath::parse(request.destination_path, false);
  if (!destination) return rejected(op, rejection_of(destination.error()));
  if (destination->joined() != request.destination_path)
    return rejected(op, reject(Reason::InvalidPath, "Invalid destination spelling"));
  const auto& from = source.path.names();
  const auto& to = destination->names();
  // Moving folder "a/b" to "a/b/c" would put it inside itself. Whole names are compared, so "a/bc"
  // does not count as inside "a/b". The size test comes first because std::equal reads as many
  // names from `to` as `from` has.
  const bool inside = S_ISDIR(source.meta.st_mode) && to.size() > from.size() &&
                      std::equal(from.begin(), from.end(), to.begin());
  if (from == to || inside) return rejected(op, reject(Reason::InvalidDestination, "Cannot move an entry into itself"));
  auto root_fd = open_root(root);
  if (!root_fd) return rejected(op, rejection_of(root_fd.error()));
  // Opened before the rename and kept: a destination folder that cannot be opened is refused while
  // nothing has moved, and the stat afterwards needs no further open.
  auto to_parent = open_directory_at(root_fd->get(), parent_names(*destination));
  if (!to_parent) return rejected(op, rejection_of(to_parent.error()));
  if (cancel->load()) return rejected(op, reject(Reason::Busy, "Move cancelled before execution"));
  if (auto r = rename_no_replace(root, source.path, *destination)) return rejected(op, std::move(*r));
  // A rename can change the entry's ctime, which is part of its revision, so the revision is made
  // from a new stat; the old one could make the caller's next change fail as SourceChanged. If
  // this stat fails, the move still counts as done and the earlier facts are returned.
  auto after = lstat_at(to_parent->get(), to.back());
  const struct stat& meta = after ? *after : source.meta;
  api::DirectoryEntry entry;
  entry.mutation_revision = entry_revision(meta);
  entry.path = destination->joined();
  // Linux file names are bytes and need not be valid UTF-8, hence the lossy decoding for the
  // displayed name.
  entry.name = text::decode_lossy(to.back());
  entry.kind = request.expected_kind;
  // A folder's entry leaves the size unset, since st_size of a directory says nothing about its
  // contents.
  if (S_ISREG(meta.st_mode)) entry.size = static_cast<std::uint64_t>(meta.st_size);
  entry.modified_at = modified_at(meta);
  entry.read_only = !S_ISREG(meta.st_mode);
  return api::entry_op::Applied{
      op, checkout_id,
      api::WorkspaceFileChange{op, api::FileChangeKind::Renamed, destination->joined(), request.source_path},
      std::move(entry)};
}

// The refusal of a move or delete that reaches into the engine's data
// folder or takes it along; a path that does not parse is left to the
// operation's own checks.
std::optional<WorkspaceFileError> fenced_entry(const ResolvedWorkspace& workspace,
                                               std::initializer_list<std::string_view> paths) {
  // Both ends of a move are weighed, so an entry can be moved neither into the fenced part nor out
  // of it. The first refused path decides the error.
  for (auto text : paths) {
    auto parsed = WorkspacePath::parse(text, false);
    if (!parsed) continue;
    if (auto fenced = check_request_path(workspace, *parsed, true); !fenced) return fenced.error();
  }
  return std::nullopt;
}

// The absolute paths a move or delete writes, for its hold against the
// rewrites; one that does not parse is left to the operation's own checks.
std::vector<std::filesystem::path> written_paths(const ResolvedWorkspace& workspace,
                                                 std::initializer_list<std::string_view> paths) {
  // May end up shorter than `paths`, or empty, as unparsable paths are skipped.
  std::vector<std::filesystem::path> out;
  for (auto text : paths)
    if (auto parsed = WorkspacePath::parse(text, false)) out.push_back(workspace.root / parsed->joined());
  return out;
}

// Runs a move or delete on the blocking pool holding the checkout's lock
// exclusively and the folders above what it writes shared, and announces
// its outcome to the checkout's watch streams before the locks go.
template <class Apply>
rt::Awaitable<FileResult<api::EntryOpOutcome>> run_entry_op(std::string failed, std::shared_ptr<WorkspaceFiles> self,
                                                           ResolvedWorkspace resolved,
                                                           std::shared_ptr<std::vector<rt::ReadGuard>> folders,
                                                           std::shared_ptr<rt::WriteGuard> held, Apply apply) {
  // The job captures its own references to the service and to both sets of guards, so they outlive
  // the steps that use them on the pool thread.
  auto job = [self, resolved, folders, held, apply = std::move(apply)](const CancelFlag& cancel) mutable
      -> FileResult<api::EntryOpOutcome> {
    auto outcome = apply(resolved, cancel);
    self->publish_mutation_outcome(resolved.checkout_id, outcome);
    held.reset();
    folders.reset();
    return outcome;
  };
  co_return co_await run_file_job<api::EntryOpOutcome>(std::move(failed), std::move(job));
}

}  // namespace

// Resolves the target, keeps rewrites out, takes the checkout's lock, and resolves again before it
// acts. A busy or changed workspace is answered with a Rejected outcome, while a target that does
// not resolve or a path in the data folder is a file error.
rt::Awaitable<FileResult<api::EntryOpOutcome>> WorkspaceFiles::move_entry(api::MoveWorkspaceEntryRequest request) {
  // Fixed before the first resolve, so the time spent resolving counts towards the wait as well.
  const auto rewrite_deadline = clock().now() + rewrite_wait;
  auto first = co_await resolve(request.target);
  if (!first) co_return std::unexpected(first.error());
  // Neither end of the move runs beside a discard or a branch switch that
  // would undo it (see write_file).
  auto written = written_paths(*first, {request.source_path, request.destination_path});
  auto kept_out = co_await keep_rewrites_out(std::move(written), rewrite_deadline, "move again");
  if (!kept_out)
    co_return api::EntryOpOutcome(api::entry_op::Rejected{request.operation_id, Reason::Busy, std::move(kept_out.error())});
  // Shared pointers let the job and this coroutine refer to the same guards. The folder guards are
  // taken before the checkout's lock here and in delete_entry; taking them in opposite orders
  // could leave two operations waiting for each other.
  auto folders = std::make_shared<std::vector<rt::ReadGuard>>(std::move(*kept_out));
  auto lock = checkout_lock(first->checkout_id);
  auto write_guard = co_await lock->write();
  auto held = std::make_shared<rt::WriteGuard>(std::move(write_guard));
  // The target may have come to mean another folder or checkout while this call waited. The locks
  // were chosen from the first answer, so they protect the work only if the second one is equal.
  auto second = co_await resolve_target(targets(), request.target);
  if (!second) co_return std::unexpected(second.error());
  // An empty expected id is refused as well: the caller has to name the checkout it was looking
  // at.
  if (*second != *first || request.expected_checkout_id.empty() || request.expected_checkout_id != second->checkout_id)
    co_return api::EntryOpOutcome(api::entry_op::Rejected{request.operation_id, Reason::WorkspaceChanged,
                                                          "Workspace changed; refresh before moving"});
  // Weighed on the second answer, the one the job will run with.
  if (auto fenced = fenced_entry(*second, {request.source_path, request.destination_path}))
    co_return std::unexpected(std::move(*fenced));
  // Named: GCC 12 destroys a lambda built inside an awaited expression twice.
  auto apply = [request = std::move(request)](const ResolvedWorkspace& resolved, const CancelFlag& cancel) {
    return apply_move(resolved.root, resolved.checkout_id, request, cancel);
  };
  co_return co_await run_entry_op("move worker failed: ", shared_from_this(), *second, std::move(folders),
                                  std::move(held), std::move(apply));
}

// Takes the same steps and the same order of locks as move_entry, with a single path to protect.
rt::Awaitable<FileResult<api::EntryOpOutcome>> WorkspaceFiles::delete_entry(api::DeleteWorkspaceEntryRequest request) {
  const auto rewrite_deadline = clock().now() + rewrite_wait;
  auto first = co_await resolve(request.target);
  if (!first) co_return std::unexpected(first.error());
  auto written = written_paths(*first, {request.path});
  auto kept_out = co_await keep_rewrites_out(std::move(written), rewrite_deadline, "delete again");
  if (!kept_out)
    co_return api::EntryOpOutcome(api::entry_op::Rejected{request.operation_id, Reason::Busy, std::move(kept_out.error())});
  auto folders = std::make_shared<std::vector<rt::ReadGuard>>(std::move(*kept_out));
  auto lock = checkout_lock(first->checkout_id);
  auto write_guard = co_await lock->write();
  auto held = std::make_shared<rt::WriteGuard>(std::move(write_guard));
  // Built once for the two refusals below, while `request` still holds its operation id; it is
  // moved into the job later.
  auto changed = api::EntryOpOutcome(api::entry_op::Rejected{request.operation_id, Reason::WorkspaceChanged,
                                                             "Workspace changed; refresh before deleting"});
  // Without an expected id no answer of the second resolve could let the delete go on, so it is
  // not asked for.
  if (request.expected_checkout_id.empty()) co_return changed;
  auto second = co_await resolve_target(targets(), request.target);
  if (!second) co_return std::unexpected(second.error());
  // As in a move, the locks held belong to the first answer, so any difference ends the delete
  // before the tree is touched.
  if (*second != *first || request.expected_checkout_id != second->checkout_id) co_return changed;
  if (auto fenced = fenced_entry(*second, {request.path})) co_return std::unexpected(std::move(*fenced));
  // Named: GCC 12 destroys a lambda built inside an awaited expression twice.
  auto apply = [request = std::move(request)](const ResolvedWorkspace& resolved, const CancelFlag& cancel) {
    return apply_delete(resolved.root, resolved.checkout_id, request, cancel);
  };
  co_return co_await run_entry_op("delete worker failed: ", shared_from_this(), *second, std::move(folders),
                                  std::move(held), std::move(apply));
}

}  // namespace tessarin::engine::files
