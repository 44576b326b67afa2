// WriteWorkspaceFile: an optimistic save. The file is replaced only while
// its content still has the hash the editor read; the new bytes go to a
// temporary file beside it, are checked once more, renamed over it and
// read back.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/fs/write_all.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

// Counted in bytes as stored on disk, BOM and carriage returns included: 1,048,576 bytes pass and
// 1,048,577 are refused, for the file being replaced as well as for the text to be saved.
constexpr std::size_t editable_limit = 1024 * 1024;

// `bytes` is the raw content with any BOM, so its hash covers the BOM too; `meta` is the state
// taken after the read.
struct Editable {
  struct stat meta {};
  std::string bytes;
};

FileResult<Editable> read_editable_file(const std::filesystem::path& root, const WorkspacePath& rel) {
  auto opened = open_regular_file(root, rel);
  if (!opened) return std::unexpected(opened.error());
  if (static_cast<std::size_t>(opened->meta.st_size) > editable_limit)
    return file_fail(FileErrorKind::Unsupported, "file exceeds the editable limit");
  auto bytes = read_up_to(opened->fd.get(), editable_limit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  struct stat after {};
  if (::fstat(opened->fd.get(), &after) != 0) return io_fail(errno);
  // The read counts only if the file's state is the same before and after it and the length
  // agrees. Were 500 bytes read of a file that is 620 long by now, hashing them would describe
  // content the file never settled on.
  if (!same_file_state(opened->meta, after) || bytes->size() != static_cast<std::size_t>(after.st_size))
    return file_fail(FileErrorKind::Io, "file changed while preparing write; retry");
  return Editable{after, std::move(*bytes)};
}

// The view is taken by value, so dropping the BOM here leaves the caller's bytes, and the hash
// made of them, as they were.
FileResult<void> check_editable_text(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos)
    return file_fail(FileErrorKind::Unsupported, "binary files are not writable");
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!text::is_valid_utf8(bytes))
    return file_fail(FileErrorKind::Unsupported, "unsupported text encoding is not writable");
  if (classify_line_endings(bytes) == api::LineEnding::Mixed)
    return file_fail(FileErrorKind::Unsupported, "mixed line endings are not writable");
  return {};
}

// A current file that cannot be edited as a conflict, where it is one.
FileResult<api::WriteOutcome> conflict_of(const WorkspaceFileError& e) {
  using R = api::WriteConflictReason;
  auto conflict = [](R reason) { return api::WriteOutcome(api::write_outcome::Conflict{reason, {}, {}}); };
  if (e.kind == FileErrorKind::NotFound) return conflict(R::Deleted);
  if (e.kind == FileErrorKind::Unsupported) {
    // The reason is picked by words of the error message. "editable limit" is the wording of
    // `read_editable_file`, so rewording it there would turn a file that grew too large from
    // Changed into NotRegularFile.
    if (e.message.find("symlink") != std::string::npos) return conflict(R::Replaced);
    if (e.message.find("editable limit") != std::string::npos) return conflict(R::Changed);
    return conflict(R::NotRegularFile);
  }
  // Other kinds, such as an I/O failure, say nothing about what became of the file and stay
  // errors.
  return std::unexpected(e);
}

api::WriteOutcome changed(const Editable& current, std::string hash) {
  return api::write_outcome::Conflict{api::WriteConflictReason::Changed, std::move(hash), modified_at(current.meta)};
}

struct WriteJob {
  std::filesystem::path root;
  WorkspacePath rel;
  std::string expected_hash;
  std::string bytes;
  CancelFlag cancel;
};

// Removes the temporary file unless the rename took it.
struct TempFile {
  // Borrowed, not owned: the descriptor must stay open until this object is destroyed. In
  // `write_text_file` the parent is declared first and therefore closed last.
  int dir_fd;
  std::string name;
  bool armed = true;
  ~TempFile() {
    if (armed) ::unlinkat(dir_fd, name.c_str(), 0);
  }
};

// Blocking, and run with the caller's locks held. The file is read twice, once before any work and
// once just before the rename; each read can end the save as a conflict, while text that cannot be
// edited is an error. Every early return after the temporary file exists removes it through
// `TempFile`.
FileResult<api::WriteOutcome> write_text_file(const WriteJob& job) {
  auto c1 = read_editable_file(job.root, job.rel);
  if (!c1) return conflict_of(c1.error());
  if (auto ok = check_editable_text(c1->bytes); !ok) return std::unexpected(ok.error());
  auto h1 = content_hash(c1->bytes);
  // If the editor read hash A and the file now hashes to B, the save ends here with B in the
  // conflict and nothing created on disk.
  if (h1 != job.expected_hash) return changed(*c1, std::move(h1));
  if (job.cancel->load()) return file_fail(FileErrorKind::Io, "file write cancelled");

  auto root_fd = open_root(job.root);
  if (!root_fd) return std::unexpected(root_fd.error());
  // The temporary file is created and renamed through this one descriptor, so both steps act in
  // the same directory even if its path is renamed meanwhile.
  auto parent = open_parent_of_file(root_fd->get(), job.rel.names());
  if (!parent) return conflict_of(parent.error());
  const std::string& name = job.rel.names().back();
  TempFile temp{parent->get(), temp_save_name()};
  int fd = ::openat(parent->get(), temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // Nothing was created by this call; if the name was already taken, unlinking it would delete
    // someone else's file.
    temp.armed = false;
    return io_fail(errno);
  }
  fs::UniqueFd out(fd);
  // The umask trims the mode given to `openat` but not this one: under umask 022 a script of mode
  // 0755 would otherwise come back as 0644.
  if (::fchmod(fd, c1->meta.st_mode & 07777) != 0) return io_fail(errno);
  if (auto put = fs::write_all(fd, job.bytes); !put) return io_fail(put.error().code().value());
  // The data must reach the disk before the rename does, or a crash could leave the real name on
  // an incomplete file.
  if (::fsync(fd) != 0) return io_fail(errno);
  out.reset();
  // The last look at the flag: a cancel that comes later no longer stops the save.
  if (job.cancel->load()) return file_fail(FileErrorKind::Io, "file write cancelled");

  auto c2 = read_editable_file(job.root, job.rel);
  if (!c2) return conflict_of(c2.error());
  if (auto ok = check_editable_text(c2->bytes); !ok) return std::unexpected(ok.error());
  auto h2 = content_hash(c2->bytes);
  // Equal content is not enough. A file whose state changed since the first read is a conflict
  // even when its hash is still the expected one.
  if (h2 != job.expected_hash || !same_file_state(c1->meta, c2->meta)) return changed(*c2, std::move(h2));

  // The rename swaps the directory entry in one step, so a reader opening the name gets the old
  // content or the new, never a part.
  if (::renameat(parent->get(), temp.name.c_str(), parent->get(), name.c_str()) != 0) return io_fail(errno);
  temp.armed = false;
  (void)::fsync(parent->get());

  // From here on the file is already replaced: an error returned below does not mean that the old
  // content is still there.
  auto back = open_regular_file(job.root, job.rel);
  if (!back) return std::unexpected(back.error());
  auto read_back = read_up_to(back->fd.get(), editable_limit + 1);
  if (!read_back) return std::unexpected(read_back.error());
  auto hash = content_hash(*read_back);
  if (hash != content_hash(job.bytes)) return file_fail(FileErrorKind::Io, "published file verification failed");
  return api::write_outcome::Written{
      api::WrittenFile{job.rel.joined(), std::move(hash), static_cast<std::uint64_t>(back->meta.st_size),
                       modified_at(back->meta)}};
}

}  // namespace

// Checks the text before touching the disk, then takes its locks in a fixed order: rewrites kept
// out, the checkout's read lock, the file's own lock. The target is resolved before the waits, to
// know what to lock, and again after them.
rt::Awaitable<FileResult<api::WriteOutcome>> WorkspaceFiles::write_file(api::WriteWorkspaceFileRequest request,
                                                                        CancelFlag cancel) {
  // The rewrite's wait counts from the call, as the method's limit does.
  const auto rewrite_deadline = clock().now() + rewrite_wait;
  if (request.text.find('\0') != std::string::npos)
    co_return file_fail(FileErrorKind::Invalid, "write text must not contain NUL bytes");
  // A carriage return let through would be doubled by the conversion below, "\r\n" becoming
  // "\r\r\n".
  if (request.text.find('\r') != std::string::npos)
    co_return file_fail(FileErrorKind::Invalid, "write text must use normalized LF line endings");
  if (request.expected_content_hash.empty())
    co_return file_fail(FileErrorKind::Invalid, "expectedContentHash must not be empty");
  std::string bytes;
  if (request.encoding == api::WriteEncoding::Utf8Bom) bytes = "\xEF\xBB\xBF";
  // "a\nb\n" grows from 4 bytes to 6 here, which is why the limit is checked only after the
  // conversion.
  if (request.line_ending == api::WriteLineEnding::Crlf) {
    for (char c : request.text) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
  } else {
    bytes += request.text;
  }
  if (bytes.size() > editable_limit)
    co_return file_fail(FileErrorKind::Unsupported, fmt::format("write exceeds the {}-byte editable limit", editable_limit));

  auto first = co_await resolve(request.target);
  if (!first) co_return std::unexpected(first.error());
  // A target may lead to another checkout than when the editor opened the file; the same relative
  // path there would name a different file.
  if (request.expected_checkout_id.empty() || request.expected_checkout_id != first->checkout_id)
    co_return file_fail(FileErrorKind::Outside,
                        "Workspace changed since this file was opened. Switch back to save your edits.");
  auto rel = WorkspacePath::parse(request.path, false);
  if (!rel) co_return std::unexpected(rel.error());
  // No discard or branch switch of a checkout that holds the file runs
  // beside the save: one under way is waited for a while, and a git the
  // engine left writing the checkout refuses it.
  std::vector<std::filesystem::path> written{first->root / rel->joined()};
  auto kept_out = co_await keep_rewrites_out(std::move(written), rewrite_deadline, "save again");
  if (!kept_out) co_return file_fail(FileErrorKind::Io, std::move(kept_out.error()));
  auto folders = std::make_shared<std::vector<rt::ReadGuard>>(std::move(*kept_out));
  // Saves share this lock as readers, so two files of one checkout can be written side by side;
  // only the per-file lock below makes saves wait for each other.
  auto checkout = checkout_lock(first->checkout_id);
  auto read_guard = co_await checkout->read();
  auto shared = std::make_shared<rt::ReadGuard>(std::move(read_guard));
  // The waits above can be long. If the target now leads elsewhere, the locks held belong to the
  // wrong checkout and the save must stop.
  auto second = co_await resolve_target(targets(), request.target);
  if (!second) co_return std::unexpected(second.error());
  if (second->checkout_id != first->checkout_id || second->root != first->root)
    co_return file_fail(FileErrorKind::Outside, "Workspace changed while waiting to save");
  if (auto fenced = check_request_path(*second, *rel); !fenced) co_return std::unexpected(fenced.error());
  // Of two saves that start from the same hash, the second waits here, then finds the first one's
  // content and ends as a conflict instead of overwriting it.
  auto file_lock = file_write_lock(first->checkout_id, rel->joined());
  auto lock_guard = co_await file_lock->lock();
  auto exclusive = std::make_shared<rt::LockGuard>(std::move(lock_guard));

  // Each guard is shared by this coroutine and the job, and is released once both have let go of
  // it.
  auto job = [root = first->root, rel = std::move(*rel), expected = std::move(request.expected_content_hash),
              bytes = std::move(bytes), shared, folders, exclusive](const CancelFlag& flag) mutable {
    auto outcome = write_text_file(WriteJob{root, std::move(rel), std::move(expected), std::move(bytes), flag});
    // The locks go with the job: a save whose call was dropped still holds
    // them until its file work has ended.
    exclusive.reset();
    folders.reset();
    shared.reset();
    return outcome;
  };
  co_return co_await run_file_job<api::WriteOutcome>("file write worker failed: ", std::move(job), cancel);
}

}  // namespace tessarin::engine::files
