// ReadWorkspaceFile: a workspace file's text for the editor, or its facts
// and why it is read-only.
#include <unistd.h>

#include "base/runtime/blocking.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

// Together the two limits make three cases: up to 1 MiB the size does not restrict editing, up to
// 8 MiB the text is returned but read-only, and above that only the facts are returned.
constexpr std::uint64_t max_read_bytes = 8 * 1024 * 1024;
constexpr std::uint64_t max_editable_bytes = 1024 * 1024;

// The answer for an entry that is not read: a link or a special file.
FileResult<api::WorkspaceFileText> unread_entry(const std::filesystem::path& root, const WorkspacePath& rel,
                                                api::ReadOnlyReason reason) {
  // The file itself could not be opened, so the facts are read through its name in the parent
  // folder. The answer carries no text and no content hash.
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(root_fd.error());
  auto parent = open_parent_of_file(root_fd->get(), rel.names());
  if (!parent) return std::unexpected(parent.error());
  auto meta = lstat_at(parent->get(), rel.names().back());
  if (!meta) return std::unexpected(meta.error());
  api::WorkspaceFileText out;
  out.path = rel.joined();
  out.size = static_cast<std::uint64_t>(meta->st_size);
  out.modified_at = modified_at(*meta);
  out.encoding = api::TextEncoding::Unsupported;
  out.read_only_reason = reason;
  return out;
}

// Tests run from the raw bytes inwards: a zero byte, the byte order mark, valid UTF-8, then line
// endings. Each of the two early returns leaves the text unset and gives the reason. ASCII text
// stored as UTF-16 contains zero bytes and so ends up as Binary.
void decode_into(api::WorkspaceFileText& out, std::string bytes) {
  // Taken first because bytes may be moved away below. It counts the byte order mark and the
  // carriage returns that the returned text lacks.
  const std::size_t total = bytes.size();
  if (bytes.find('\0') != std::string::npos) {
    out.encoding = api::TextEncoding::Binary;
    out.read_only_reason = api::ReadOnlyReason::Binary;
    return;
  }
  std::string_view body = bytes;
  out.encoding = api::TextEncoding::Utf8;
  if (body.starts_with("\xEF\xBB\xBF")) {
    // The mark is not part of the returned text; only the encoding tells that the file has one.
    body.remove_prefix(3);
    out.encoding = api::TextEncoding::Utf8Bom;
  }
  if (!text::is_valid_utf8(body)) {
    out.encoding = api::TextEncoding::Unsupported;
    out.read_only_reason = api::ReadOnlyReason::UnsupportedEncoding;
    return;
  }
  auto endings = classify_line_endings(body);
  out.line_ending = endings;
  // A carriage return is dropped only when a line feed follows: "a\r\nb" becomes "a\nb", and
  // line_ending records what was removed. Mixed endings are passed on unchanged.
  if (endings == api::LineEnding::Crlf) {
    std::string text;
    text.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i)
      if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) text += body[i];
    out.text = std::move(text);
  } else if (out.encoding == api::TextEncoding::Utf8) {
    out.text = std::move(bytes);  // `body` is not read after this
  } else {
    out.text = std::string(body);
  }
  // Size is tested first, so a large file with mixed endings reports TooLarge. In both cases the
  // text stays in the answer.
  if (total > max_editable_bytes) out.read_only_reason = api::ReadOnlyReason::TooLarge;
  else if (endings == api::LineEnding::Mixed) out.read_only_reason = api::ReadOnlyReason::MixedLineEndings;
}

}  // namespace

FileResult<api::WorkspaceFileText> read_text_file(const std::filesystem::path& root, const WorkspacePath& rel,
                                                  const CancelFlag& cancel) {
  auto opened = open_regular_file(root, rel);
  if (!opened) {
    const auto& e = opened.error();
    // The error kind alone does not tell a link from a special file, so the message text decides.
    // These strings must match those of open_regular_file; if the wording differs, the caller gets
    // a plain error instead of the entry's facts.
    if (e.kind == FileErrorKind::Unsupported && e.message == "path is a symlink")
      return unread_entry(root, rel, api::ReadOnlyReason::Symlink);
    if (e.kind == FileErrorKind::Unsupported && e.message == "path is not a regular file")
      return unread_entry(root, rel, api::ReadOnlyReason::NotRegularFile);
    return std::unexpected(e);
  }
  api::WorkspaceFileText out;
  out.path = rel.joined();
  if (static_cast<std::uint64_t>(opened->meta.st_size) > max_read_bytes) {
    out.size = static_cast<std::uint64_t>(opened->meta.st_size);
    out.modified_at = modified_at(opened->meta);
    out.encoding = api::TextEncoding::Unsupported;
    out.read_only_reason = api::ReadOnlyReason::TooLarge;
    out.truncated = true;
    return out;
  }
  if (cancel->load()) return file_fail(FileErrorKind::Io, "file read cancelled");
  // Makes at most two attempts. A read counts only if the metadata is the same before and after it
  // and the number of bytes equals the file's size. The second attempt opens the path again, so a
  // file replaced by a rename is read in its new form.
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (cancel->load()) return file_fail(FileErrorKind::Io, "file read cancelled");
      opened = open_regular_file(root, rel);
      // Here a path that has meanwhile become a link gives the error itself, not the facts from
      // unread_entry.
      if (!opened) return std::unexpected(opened.error());
    }
    const struct stat before = opened->meta;
    // Bounds the memory used even if the file has grown since the size test above. A file longer
    // than this bound fails the size comparison below.
    auto bytes = read_up_to(opened->fd.get(), max_read_bytes + 1);
    if (!bytes) return std::unexpected(bytes.error());
    struct stat after {};
    if (::fstat(opened->fd.get(), &after) != 0) return io_fail(errno);
    if (same_file_state(before, after) && bytes->size() == static_cast<std::uint64_t>(after.st_size)) {
      // The hash and size describe the bytes on disk, not the decoded text, and must be taken
      // before bytes is moved into decode_into.
      out.content_hash = content_hash(*bytes);
      out.size = bytes->size();
      out.modified_at = modified_at(after);
      decode_into(out, std::move(*bytes));
      return out;
    }
    if (attempt == 1) return file_fail(FileErrorKind::Io, "file changed while it was being read; retry");
  }
}

rt::Awaitable<FileResult<api::WorkspaceFileText>> WorkspaceFiles::read_file(api::ReadWorkspaceFileRequest request,
                                                                            CancelFlag cancel) {
  auto resolved = co_await resolve(request.target);
  if (!resolved) co_return std::unexpected(resolved.error());
  // A leading "/" has this meaning only for a chat target; other requests go through
  // WorkspacePath::parse whatever their first character.
  const bool absolute = request.target.chat_id && !request.path.empty() && request.path.front() == '/';
  auto job = [workspace = std::move(*resolved), path = std::move(request.path),
              absolute](const CancelFlag& flag) -> FileResult<api::WorkspaceFileText> {
    const auto& root = workspace.root;
    // An absolute path is checked twice, first as the client gave it and then as the workspace
    // path it was resolved to. Relative paths need only the second check.
    if (absolute)
      if (auto fenced = check_request_path(workspace, path); !fenced) return std::unexpected(fenced.error());
    auto rel = absolute ? locate_chat_read_path(root, path) : WorkspacePath::parse(path, false);
    if (!rel) return std::unexpected(rel.error());
    if (auto fenced = check_request_path(workspace, *rel); !fenced) return std::unexpected(fenced.error());
    auto text = read_text_file(root, *rel, flag);
    if (text) text->checkout_id = workspace.checkout_id;
    return text;
  };
  co_return co_await run_file_job<api::WorkspaceFileText>("file read worker failed: ", std::move(job), cancel);
}

}  // namespace tessarin::engine::files
