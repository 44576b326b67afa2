/*
 * Copies a chat's two journal files one after the other through copy_one, which reports whether it
 * created the target. A missing source or an occupied target is an ordinary "not copied", while
 * read, folder and write failures stop the chat's copy. Running it again after a partial copy
 * fills in just the file that is still absent.
 */
#include "engine/local_import/journal_copy.hpp"

#include <optional>
#include <string>

#include "base/fs/atomic_write.hpp"
#include "base/fs/private_folder.hpp"
#include "base/fs/regular_file.hpp"
#include "engine/journal/journal_path.hpp"

namespace tessarin::engine::local_import {

namespace {

Error io_failure(const Error& e) { return Error::io(e.message(), e.code()); }

// The file's bytes; none when it is absent, a link or not a regular file.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path) {
  auto bytes = fs::read_regular_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  switch (bytes.error().kind) {
    case fs::RegularFailure::missing:
    case fs::RegularFailure::link:
    case fs::RegularFailure::not_regular: return std::nullopt;
    default: return fail(io_failure(bytes.error().error));
  }
}

// Whether anything (a link included) is at `path`. When that cannot be
// told, the copy's own creation reports the failure.
bool occupied(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(st);
}

Result<bool> copy_one(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& to_dir) {
  // Spares reading the source when the account has the file. It is not the final word, since a
  // file can still appear before the creation below.
  if (occupied(to)) return false;
  auto bytes = read_regular_file(from);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return false;
  // Made only once there are bytes to write, so a chat without journals creates no folder.
  if (auto made = fs::create_private_folders(to_dir); !made)
    return fail(Error::io(made.error().code().message(), made.error().code()));
  // Decides in one step whether the target was absent; if another writer got there first, this
  // gives false and that file stays.
  auto created = fs::create_file_if_absent(to, **bytes);
  if (!created) return fail(io_failure(created.error()));
  return *created;
}

}  // namespace

Result<JournalCopy> copy_journal_files(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir,
                                       std::string_view chat_id) {
  const auto from = journal::resolve_journal_path(from_dir, chat_id);
  const auto to = journal::resolve_journal_path(to_dir, chat_id);
  JournalCopy copied;
  auto journal = copy_one(from, to, to_dir);
  if (!journal) return fail(journal.error());
  copied.journal = *journal;
  // Tried whatever the journal's result was, so a run that stopped between the two copies is
  // completed by the next one.
  auto resume = copy_one(journal::journal_marker_path(from, ".resume"), journal::journal_marker_path(to, ".resume"),
                         to_dir);
  if (!resume) return fail(resume.error());
  copied.resume = *resume;
  return copied;
}

}  // namespace tessarin::engine::local_import
