/*
 * Serves one base64 chunk of a file, provided its path passes a chain of checks against a list of
 * root folders. Callers build that list from the store and the chat folders, or from one folder
 * already found, and the reader takes the first root that holds the resolved file. That root
 * decides which file types are allowed and is the folder the file is opened from. Paths are
 * compared as lists of components, not as strings. Checks made by path come before the open, and
 * the size is checked again on the opened file.
 */
#include "engine/uploads/attachment_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/bytes/base64.hpp"
#include "base/fs/regular_file.hpp"
#include "engine/uploads/store_files.hpp"
#include "engine/uploads/upload_names.hpp"

namespace tessarin::engine::uploads {

namespace {

using Components = std::vector<std::string>;

// The components of an absolute path, "." dropped and ".." taking the one
// before away, without looking at the file system; none when relative.
std::optional<Components> lexical_components(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  Components out;
  for (const auto& part : path.relative_path()) {
    auto name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the top there is nothing to take away, so "/../a" gives just "a", while "/a/b/../c"
      // gives "a", "c".
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Whether `path` lies below `root`, not at it.
bool strictly_below(const Components& root, const Components& path) {
  // The size test comes first because std::equal reads as many components from `path` as `root`
  // has. Whole components are compared, so "/data/up" does not hold "/data/upload/x".
  return path.size() > root.size() && std::equal(root.begin(), root.end(), path.begin());
}

bool below_or_at(const Components& root, const Components& path) {
  return path.size() >= root.size() && std::equal(root.begin(), root.end(), path.begin());
}

// The canonical form needs every component to exist, so a missing file or folder gives nothing
// here.
std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

// A path that does not resolve gets the same text as one outside the roots.
std::unexpected<Error> outside() { return fail(std::string(outside_upload_cache)); }

}  // namespace

std::vector<std::filesystem::path> chat_image_roots(const std::vector<std::string>& cwds,
                                                    const std::filesystem::path& home) {
  std::optional<Components> home_parts;
  if (!home.empty()) {
    // A home that does not resolve is compared as written.
    auto real_home = resolved(home).value_or(home);
    home_parts = lexical_components(real_home);
  }
  std::vector<std::filesystem::path> out;
  for (const auto& cwd : cwds) {
    if (cwd.empty()) continue;
    auto real = resolved(cwd).value_or(std::filesystem::path(cwd));
    auto parts = lexical_components(real);
    // The file-system root has an empty component list; an unresolved relative folder has none at
    // all. Neither becomes a root.
    if (!parts || parts->empty()) continue;
    // With home "/home/u", the folders "/home" and "/home/u" are dropped and "/home/u/proj" stays.
    // An empty home skips this test.
    if (home_parts && below_or_at(*parts, *home_parts)) continue;
    out.emplace_back(cwd);
  }
  return out;
}

std::vector<AttachmentRoot> attachment_roots(const UploadStore& store,
                                             const std::vector<std::filesystem::path>& chat_roots) {
  // Store folders go in ahead of chat folders, and the reader stops at the first match, so a file
  // below both is served under the store's rule, whatever its type.
  std::vector<AttachmentRoot> roots{{store.primary(), true}};
  for (auto& extra : store.extra_roots()) roots.push_back({std::move(extra), true});
  for (const auto& chat : chat_roots) roots.push_back({chat, false});
  return roots;
}

std::vector<AttachmentRoot> found_attachment_root(const UploadStore& store, const std::filesystem::path& folder,
                                                  const std::filesystem::path& home) {
  // A relative folder has no components; without the test on `parts` below, it would compare equal
  // to a relative root.
  const auto parts = lexical_components(folder);
  for (const auto& root : attachment_roots(store, {}))
    if (parts && lexical_components(root.folder) == parts) return {{folder, true}};
  if (chat_image_roots({folder.string()}, home).empty()) return {};
  return {{folder, false}};
}

Result<api::AttachmentChunk> read_attachment_chunk_blocking(std::string_view path_text, std::uint64_t offset,
                                                            const UploadStore& store,
                                                            const std::vector<std::filesystem::path>& chat_roots) {
  return read_attachment_beneath(path_text, offset, store, attachment_roots(store, chat_roots));
}

Result<api::AttachmentChunk> read_attachment_beneath(std::string_view path_text, std::uint64_t offset,
                                                     const UploadStore& store, const std::vector<AttachmentRoot>& roots) {
  std::filesystem::path path{std::string(path_text)};
  if (is_pending_ref(path_text)) {
    auto ref = parse_pending_ref(path_text);
    if (!ref) return outside();
    // From here on a pending reference is an ordinary path and passes the same root checks as any
    // other.
    path = pending_upload_path(store.primary(), ref->upload_id, ref->file_name);
    struct stat st {};
    // lstat does not follow a link, so a link standing at the staging path is refused.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return outside();
  }

  // As written: below a root, in its resolved or its configured form.
  auto wanted = lexical_components(path);
  if (!wanted) return outside();
  const bool lexically_inside = std::any_of(roots.begin(), roots.end(), [&](const AttachmentRoot& root) {
    if (auto real = resolved(root.folder))
      if (auto parts = lexical_components(*real); parts && strictly_below(*parts, *wanted)) return true;
    auto parts = lexical_components(root.folder);
    return parts && strictly_below(*parts, *wanted);
  });
  if (!lexically_inside) return outside();

  // Resolved: below the first root that holds it.
  auto real = resolved(path);
  // A file that does not exist ends here.
  if (!real) return outside();
  auto real_parts = lexical_components(*real);
  if (!real_parts) return outside();
  std::optional<std::filesystem::path> accepted_root;
  bool cache = false;
  Components root_parts;
  for (const auto& root : roots) {
    auto real_root = resolved(root.folder);
    // A root that does not resolve is skipped, so one missing folder does not block the others.
    if (!real_root) continue;
    auto parts = lexical_components(*real_root);
    if (!parts || !strictly_below(*parts, *real_parts)) continue;
    accepted_root = *real_root;
    cache = root.cache;
    root_parts = std::move(*parts);
    break;
  }
  if (!accepted_root) return outside();
  // Chunks in transit and files still being written are not attachments.
  if (auto tmp = resolved(store.temp_dir()))
    if (auto parts = lexical_components(*tmp); parts && below_or_at(*parts, *real_parts)) return outside();

  struct stat st {};
  if (::lstat(real->c_str(), &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(not_a_file));
  // Refuses early by path; the size is tested again on the opened file, which may differ from the
  // one seen here.
  if (static_cast<std::uint64_t>(st.st_size) > largest_attachment_bytes) return fail(std::string(attachment_too_large));
  auto mime = image_mime_for_extension(*real);
  if (!mime) {
    // An unknown extension is fine below a cache root and goes out as plain bytes; below a chat
    // folder it is refused.
    if (!cache) return fail(std::string(not_an_image));
    mime = "application/octet-stream";
  }

  std::string rel;
  // Joins the components past the root: root "/data/up" and file "/data/up/a/b.png" give
  // "a/b.png", the name opened beneath the root's handle.
  for (std::size_t i = root_parts.size(); i < real_parts->size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel += (*real_parts)[i];
  }
  auto root_fd = fs::open_folder(*accepted_root, fs::FolderAccess::resolve_only);
  if (!root_fd) return std::unexpected(io_error(root_fd.error()));
  auto opened = fs::open_regular_beneath(root_fd->get(), rel);
  // A link or another file put in its place since the checks above.
  if (!opened) return outside();
  const fs::UniqueFd fd = std::move(opened->fd);
  const auto size = static_cast<std::uint64_t>(opened->meta.st_size);
  if (size > largest_attachment_bytes) return fail(std::string(attachment_too_large));

  // An offset past the end is pulled back to the size, which gives an empty chunk marked done. For
  // 100000 bytes, offset 45000 ends at 90000 with more to come, and offset 90000 ends at 100000
  // and is done.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(size, start + attachment_chunk_bytes);
  std::string bytes(end - start, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error(errno));
    // The file can shrink after its size was taken; the loop then stops at the new end instead of
    // spinning.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts off the zero fill that no read replaced.
  bytes.resize(got);
  // A full chunk of 45000 bytes divides by 3, so it encodes to 60000 characters without padding.
  return api::AttachmentChunk{.name = attachment_name_or_default(file_name_lossy(*real)),
                              .mime_type = std::move(*mime),
                              .data = bytes::base64_encode(bytes),
                              .next_offset = end,
                              .done = start + attachment_chunk_bytes >= size};
}

}  // namespace tessarin::engine::uploads
