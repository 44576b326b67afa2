/*
 * Turns path text into checked component names, and places absolute paths inside or outside a
 * workspace root. The helpers here split text with pieces() and then differ in what they do with
 * empty, dotted, non-UTF-8 and .git pieces. WorkspacePath::parse() works on text alone, while
 * locate_absolute_path() asks the file system for the canonical path, converts what lies below the
 * root and passes it through parse(). locate_chat_read_path() narrows that result to paths in the
 * workspace.
 */
#include "engine/files/workspace_path.hpp"

#include <cerrno>
#include <system_error>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::size_t max_path_bytes = 4096;
constexpr std::size_t max_components = 256;
// Larger than max_path_bytes because the text includes the root's own path; the part below the
// root must still pass parse().
constexpr std::size_t max_absolute_bytes = 16384;

// Keeps empty pieces, so callers decide about them: "a//b/" gives "a", "", "b", "", and empty text
// gives one empty piece. The views point into the text, which must outlive them.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Finds the control characters below 0x20 and from 0x7f to 0x9f. It steps by code point, not byte:
// "É" is the bytes C3 89, and the 89 alone would look like a control.
bool has_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto cp = text::code_point_at(text, pos);
    if (cp.value < 0x20 || (cp.value >= 0x7f && cp.value <= 0x9f)) return true;
    pos += cp.size;
  }
  return false;
}

// The names below a folder as workspace text (the conversion of located
// absolute paths).
FileResult<std::string> convert_below(std::string_view below) {
  std::string out;
  std::size_t taken = 0;
  for (auto piece : pieces(below)) {
    if (piece.empty()) continue;
    // Tested before the name is added, so 256 names pass and the 257th is refused.
    if (taken == max_components) return file_fail(FileErrorKind::Invalid, "path has too many components");
    if (piece == "." || piece == "..") return file_fail(FileErrorKind::Invalid, "path must be workspace-relative");
    if (!text::is_valid_utf8(piece)) return file_fail(FileErrorKind::Invalid, "path must be UTF-8");
    if (is_git_name(piece)) return file_fail(FileErrorKind::Invalid, ".git paths are not accessible");
    if (!out.empty()) out += '/';
    out += piece;
    ++taken;
  }
  // Reached with nothing but slashes or no text, as when the path is the root itself.
  if (taken == 0) return file_fail(FileErrorKind::Invalid, "path must not be empty");
  return out;
}

}  // namespace

// Compares the whole name: ".GIT" matches, ".gitignore" does not.
bool is_git_name(std::string_view name) { return text::equals_ignoring_ascii_case(name, ".git"); }

FileResult<WorkspacePath> WorkspacePath::parse(std::string_view text, bool allow_root) {
  WorkspacePath out;
  if (text.empty()) {
    if (allow_root) return out;
    return file_fail(FileErrorKind::Invalid, "path must not be empty");
  }
  if (text.size() > max_path_bytes) return file_fail(FileErrorKind::Invalid, "path is too long");
  // The length is given because the literal starts with a NUL, which would otherwise end it.
  if (text.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos)
    return file_fail(FileErrorKind::Invalid, "path contains an invalid character");
  // With a leading slash refused, the first piece is never empty, so only the empty text can give
  // a path without names.
  if (text.front() == '/') return file_fail(FileErrorKind::Invalid, "path must be workspace-relative");
  auto split = pieces(text);
  // A pass of its own, so a dotted piece anywhere is reported before any other fault of a
  // component.
  for (auto piece : split)
    if (piece == "." || piece == "..") return file_fail(FileErrorKind::Invalid, "path must not contain . or ..");
  for (auto piece : split) {
    if (piece.empty()) continue;
    if (out.names_.size() == max_components) return file_fail(FileErrorKind::Invalid, "path has too many components");
    if (!text::is_valid_utf8(piece)) return file_fail(FileErrorKind::Invalid, "path must be UTF-8");
    if (is_git_name(piece)) return file_fail(FileErrorKind::Invalid, ".git paths are not accessible");
    out.names_.emplace_back(piece);
  }
  out.text_ = std::string(text);
  return out;
}

// Built from the names, so "a//b/" comes out as "a/b".
std::string WorkspacePath::joined() const {
  std::string out;
  for (const auto& n : names_) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

FileResult<LocatedPath> locate_absolute_path(const std::filesystem::path& root, std::string_view path) {
  auto refuse = [] { return file_fail(FileErrorKind::Invalid, "path must be workspace-relative"); };
  if (path.size() > max_absolute_bytes || path.size() == 1 || path.starts_with("//") || path.ends_with("/") ||
      path.find_first_of("\\?") != std::string_view::npos || has_control(path))
    return refuse();
  // Looked for before canonical() runs, since that would fold the dots away.
  for (auto piece : pieces(path))
    if (piece == "." || piece == "..") return refuse();
  std::error_code ec;
  // Follows links, so the place is judged by where the path really leads; the entry has to exist.
  auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return file_fail(FileErrorKind::NotFound, "file not found");
    return io_fail(ec.value());
  }
  auto canonical_root = std::filesystem::canonical(root, ec);
  // A root that cannot be made canonical is compared as it was given.
  if (ec) canonical_root = root;
  if (path_is_under(canonical, canonical_root)) {
    auto rel = canonical.lexically_relative(canonical_root).native();
    // The root itself has the relative path ".", which becomes empty text and is refused.
    auto text = convert_below(rel == "." ? std::string() : rel);
    if (!text) return std::unexpected(text.error());
    // Adds the rules convert_below() does not check: the byte limit, backslash and colon.
    auto parsed = WorkspacePath::parse(*text, false);
    if (!parsed) return std::unexpected(parsed.error());
    return InWorkspace{std::move(*parsed)};
  }
  // The leading slash gives an empty piece that is dropped: "/srv/a" becomes "srv/a" below "/".
  auto below = convert_below(canonical.native());
  if (!below) return std::unexpected(below.error());
  return OnHost{"/", std::move(*below)};
}

FileResult<WorkspacePath> locate_chat_read_path(const std::filesystem::path& root, std::string_view path) {
  auto located = locate_absolute_path(root, path);
  if (located && std::holds_alternative<InWorkspace>(*located)) return std::get<InWorkspace>(std::move(*located)).path;
  // Failures are told only for paths written below the root: of any other
  // path the caller learns nothing, not even whether it exists.
  const bool written_below = path_is_under(std::filesystem::path(std::string(path)).lexically_normal(), root);
  if (!located && written_below) return std::unexpected(located.error());
  // With root /w, a missing /w/a keeps its "not found", while a missing /x/a, or a link /w/l that
  // leads to /x, ends here.
  return file_fail(FileErrorKind::Outside, "path is outside the workspace");
}

// Unlike WorkspacePath::parse(), this sets no limits on length or count and lets .git through. An
// empty path gives no names.
FileResult<std::vector<std::string>> relative_path_names(const std::filesystem::path& relative) {
  const auto& text = relative.native();
  if (!text.empty() && text.front() == '/') return file_fail(FileErrorKind::Invalid, "invalid relative path");
  std::vector<std::string> out;
  for (auto piece : pieces(text)) {
    if (piece.empty()) continue;
    if (piece == "." || piece == "..") return file_fail(FileErrorKind::Invalid, "invalid relative path");
    if (!text::is_valid_utf8(piece)) return file_fail(FileErrorKind::Unsupported, "path is not UTF-8");
    out.emplace_back(piece);
  }
  return out;
}

FileResult<std::string> workspace_path_text(const std::filesystem::path& relative) {
  auto names = relative_path_names(relative);
  if (!names) return std::unexpected(names.error());
  std::string out;
  for (const auto& n : *names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// Never fails but may lose components: "a/../b" gives "a/b", so the text need not name the same
// entry as the path.
std::string joined_path_text(const std::filesystem::path& relative) {
  std::string out;
  for (auto piece : pieces(relative.native())) {
    if (piece.empty() || piece == "." || piece == ".." || !text::is_valid_utf8(piece)) continue;
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

bool path_has_git_component(const std::filesystem::path& relative) {
  for (auto piece : pieces(relative.native()))
    if (is_git_name(piece)) return true;
  return false;
}

}  // namespace tessarin::engine::files
