/*
 * Reads design files from a checkout and writes exports and the canvas back into it. Reading goes
 * through one opener that normalizes the path, resolves links, checks that the result is still a
 * design path inside the checkout, and reopens it beneath the root's descriptor. Writing walks
 * down from that descriptor folder by folder, creating what is missing, and saves beneath the last
 * one. The canvas adds a hash comparison under a process-wide lock, so a writer with an outdated
 * view gets the current hash instead of overwriting. Failures come back as values whose messages
 * name the path inside the checkout.
 */
#include "engine/design/design_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/save_beneath.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "engine/design/design_paths.hpp"

namespace tessarin::engine::design {

namespace {

constexpr std::size_t mib = 1024 * 1024;
constexpr std::string_view canvas_rel = "designs/canvas.json";

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

struct Root {
  fs::UniqueFd fd;
  std::filesystem::path canonical;  // the folder the descriptor holds
};

// The path is read back from the open descriptor through /proc, so it names the folder actually
// held, with links resolved. Comparing against `root_path` as given would fail for a checkout
// reached through a link.
DesignResult<Root> open_root(const std::filesystem::path& root) {
  auto fd = fs::open_folder(root, fs::FolderAccess::resolve_only);
  if (!fd) return io_error(fmt::format("The checkout is unavailable: {}", fd.error().message()));
  std::error_code ec;
  auto canonical = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd->get()), ec);
  if (ec) return io_error(fmt::format("The checkout is unavailable: {}", ec.message()));
  return Root{std::move(*fd), std::move(canonical)};
}

// `inner` relative to `outer`, compared component by component; none when
// it does not lie below.
std::optional<std::string> below(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  // Whole components are compared, not text: "/srv/a" contains "/srv/a/designs/x.png", giving
  // "designs/x.png", but not "/srv/ab/x.png". Equal paths give an empty string, not none.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i)
    if (o->empty()) continue;
    else if (i == inner.end() || *o != *i) return std::nullopt;
  std::string rel;
  for (; i != inner.end(); ++i) {
    if (i->empty()) continue;
    if (!rel.empty()) rel += '/';
    rel += i->native();
  }
  return rel;
}

// An open file with both of its names: `rel` goes into messages and results, `real_rel` decides
// the type, since a link may lead to a file with another ending.
struct OpenedDesignFile {
  std::string rel;       // as asked for
  std::string real_rel;  // where it lies in the checkout
  std::filesystem::path abs;
  fs::OpenedRegular file;
};

// Checks the path twice, as asked for and as resolved. With designs/logo.png linking to
// src/logo.png, the first check passes, `canonical` yields src/logo.png, and the second refuses
// it. Messages keep to the name the caller used.
DesignResult<OpenedDesignFile> open_design_file(const std::filesystem::path& root_path, std::string_view input) {
  auto norm = normalize_path(input);
  if (!norm) return std::unexpected(norm.error());
  const auto& rel = norm->rel;
  if (!is_design_path(rel)) return std::unexpected(outside_designs(rel));
  auto root = open_root(root_path);
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  // Follows every link, so the file has to exist at this point; a loop of links ends up in the
  // general failure below.
  auto canonical = std::filesystem::canonical(root->canonical / rel, ec);
  if (ec == std::errc::no_such_file_or_directory) return not_found(fmt::format("{} does not exist in the checkout", rel));
  if (ec) return io_error(fmt::format("{}: {}", rel, ec.message()));
  auto real_rel = below(root->canonical, canonical);
  if (!real_rel) return invalid(fmt::format("{} points outside the checkout", rel));
  if (!std::filesystem::is_regular_file(canonical, ec)) return not_found(fmt::format("{} is not a file", rel));
  if (!is_design_path(*real_rel)) return std::unexpected(outside_designs(rel));
  // Opened again beneath the root with no link on the way: what is read is
  // the file just checked, or nothing.
  auto opened = fs::open_regular_beneath(root->fd.get(), *real_rel);
  // `real_rel` came out of `canonical` without links, so a link or a missing file here means the
  // tree changed between the two steps.
  if (!opened) {
    switch (opened.error().kind) {
      case fs::RegularFailure::missing: return not_found(fmt::format("{} does not exist in the checkout", rel));
      case fs::RegularFailure::not_regular: return not_found(fmt::format("{} is not a file", rel));
      case fs::RegularFailure::link:
      case fs::RegularFailure::outside: return invalid(fmt::format("{} points outside the checkout", rel));
      default: return io_error(fmt::format("{}: {}", rel, opened.error().error.message()));
    }
  }
  return OpenedDesignFile{rel, std::move(*real_rel), std::move(canonical), std::move(*opened)};
}

// A folder of the checkout that the engine writes into, created when
// missing, opened without following a link. `shown` names it in the
// not-a-folder message, `context` prefixes the other failures.
DesignResult<fs::UniqueFd> enter_folder(int parent, const char* name, std::string_view shown,
                                        std::string_view context) {
  const std::string names[] = {name};
  // Two rounds are enough: the first may find the folder missing and create it, the second opens
  // it. If it vanishes again in between, the loop runs out and the missing-folder error below is
  // returned.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto folder = fs::open_folder_beneath(parent, names);
    if (folder) return std::move(*folder);
    switch (folder.error().kind) {
      case fs::FolderFailure::missing:
        // EEXIST is no failure, as someone else may have created the folder first; the next round
        // checks what it is. The process's umask still narrows the mode.
        if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST)
          return io_error(fmt::format("{}: {}", context, os_text(errno)));
        continue;
      case fs::FolderFailure::link:
      case fs::FolderFailure::not_folder: return invalid(fmt::format("{} is not a folder in the checkout", shown));
      case fs::FolderFailure::failed:
        return io_error(fmt::format("{}: {}", context, os_text(folder.error().error.code().value())));
    }
  }
  return io_error(fmt::format("{}: {}", context, os_text(ENOENT)));
}

// One lock for the whole process, whatever the checkout, so canvas writes to different checkouts
// also wait for each other. It does not hold back other processes.
std::mutex& canvas_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string content_hash(std::string_view bytes) { return bytes::sha256_hex(bytes); }

// Opens the file for the sake of the checks; the descriptor is closed on return and just the two
// paths are handed out.
DesignResult<ResolvedDesignFile> resolve_file(const std::filesystem::path& root, std::string_view input) {
  auto opened = open_design_file(root, input);
  if (!opened) return std::unexpected(opened.error());
  return ResolvedDesignFile{std::move(opened->abs), std::move(opened->rel)};
}

DesignResult<DesignAsset> read_asset(const std::filesystem::path& root, std::string_view input) {
  auto opened = open_design_file(root, input);
  if (!opened) return std::unexpected(opened.error());
  const auto& rel = opened->rel;
  std::string mime(mime_for(opened->real_rel));
  const auto limit = asset_limit(mime);
  // Refuses by the recorded size before anything is read into memory.
  if (static_cast<std::uint64_t>(opened->file.meta.st_size) > limit) return too_large(rel, limit / mib);
  // One byte more than allowed is asked for, since the file may have grown after its size was
  // taken. Exactly `limit` bytes pass; limit + 1 bytes show that it is too large.
  auto bytes = fs::read_up_to(opened->file.fd.get(), limit + 1);
  if (!bytes) return io_error(fmt::format("{}: {}", rel, bytes.error().message()));
  if (bytes->size() > limit) return too_large(rel, limit / mib);
  return DesignAsset{std::move(*bytes), std::move(mime)};
}

// Gives true once the announced size has been handed on in full, false when the file turned out
// longer or shorter than announced, and an error when reading failed. After false or a read error
// the sink may already hold some pieces, which the caller has to discard.
DesignResult<bool> stream_asset(const std::filesystem::path& root, std::string_view input, const AssetSizeSink& sized,
                                const AssetPieceSink& piece) {
  auto opened = open_design_file(root, input);
  if (!opened) return std::unexpected(opened.error());
  const auto& rel = opened->rel;
  const std::string mime(mime_for(opened->real_rel));
  const auto limit = asset_limit(mime);
  // st_size is signed; a negative value would become a huge number in the cast.
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(opened->file.meta.st_size, 0));
  if (size > limit) return too_large(rel, limit / mib);
  // Called once, after the checks that can refuse the file and before the first piece.
  sized(mime, static_cast<std::size_t>(size));
  // One small buffer, reused for every piece: the file is never held whole.
  std::string buffer(asset_piece_bytes, '\0');
  const int fd = opened->file.fd.get();
  std::uint64_t handed = 0;
  for (;;) {
    // Filled whole before it is handed on, so that every piece but the last
    // is a multiple of three bytes; never more asked for than the size and
    // one byte, which tells a file that grew meanwhile.
    std::size_t filled = 0;
    bool ended = false;
    while (filled < buffer.size()) {
      // Can't go below zero, since no read gets past size + 1 in total. For a size of 10 and a
      // larger buffer, the first read asks for 11 and gets 10, the next asks for 1 and gets 0,
      // which ends the file. If that byte does arrive, nothing remains allowed and the result is
      // false before the piece is handed on.
      const std::uint64_t allowed = size + 1 - handed - filled;
      if (allowed == 0) return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, allowed));
      const ssize_t n = ::read(fd, buffer.data() + filled, want);
      // A signal interrupted the read before any data came; it is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return io_error(fmt::format("{}: {}", rel, os_text(errno)));
      if (n == 0) {
        ended = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    // Reached when the extra byte exactly fills the buffer, so the inner loop stops before it sees
    // the allowance at zero.
    if (handed + filled > size) return false;
    if (filled > 0) piece(std::string_view(buffer.data(), filled));
    handed += filled;
    // A file that shrank ends early with less handed on than announced. When the size is a
    // multiple of the buffer, this takes one more round that reads nothing and hands on no piece.
    if (ended) return handed == size;
  }
}

DesignResult<std::string> write_export(const std::filesystem::path& root_path, std::string_view input, std::string_view bytes) {
  auto norm = normalize_path(input);
  if (!norm) return std::unexpected(norm.error());
  const auto& rel = norm->rel;
  const auto& names = norm->names;
  // Exactly one name below designs/exports: deeper folders and names starting with a dot are
  // refused.
  if (names.size() != 3 || names[0] != "designs" || names[1] != "exports" || names[2].starts_with('.'))
    return invalid(fmt::format("Exports go in {}/, not {}", "designs/exports", rel));
  const auto& name = names[2];
  const auto dot = name.rfind('.');
  // The last dot counts and case doesn't, so "a.b.PNG" is a png; a name without a dot gets an
  // empty ending and is refused below.
  const auto ext = dot == std::string::npos ? std::string() : text::ascii_lower(std::string_view(name).substr(dot + 1));
  if (ext != "png" && ext != "pdf") return invalid(fmt::format("{}: exports are .png or .pdf files", rel));
  // The 25 shown to the reader is not derived from `export_limit`, so a change of the limit has to
  // touch both.
  if (bytes.size() > export_limit) return too_large(rel, 25);
  auto root = open_root(root_path);
  if (!root) return std::unexpected(root.error());
  auto designs = enter_folder(root->fd.get(), "designs", "designs", rel);
  if (!designs) return std::unexpected(designs.error());
  auto exports = enter_folder(designs->get(), "exports", "designs/exports", rel);
  if (!exports) return std::unexpected(exports.error());
  struct stat st {};
  // Looks at the entry itself without following a link, so a link or folder under this name is
  // refused and not replaced. A name that doesn't exist yet fails the call and goes on to the
  // save.
  if (::fstatat(exports->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return invalid(fmt::format("{} is not a file", rel));
  if (auto saved = fs::save_file_beneath(exports->get(), name, bytes); !saved)
    return io_error(fmt::format("{}: {}", rel, saved.error().message()));
  return rel;
}

// Writes only if the file is still what the caller last saw: `expected_hash` names that content,
// and leaving it out means no file is expected. On a mismatch the result says not written and
// carries the current hash, if there is a file, so the caller can reread and try again.
DesignResult<CanvasWrite> write_canvas(const std::filesystem::path& root_path, std::string_view text,
                                       const std::optional<std::string>& expected_hash) {
  if (text.size() > canvas_text_limit) return invalid(fmt::format("{} is larger than 1 MiB", canvas_rel));
  // Parsed only as a check. The text is saved byte for byte, so the returned hash is that of
  // exactly what the caller sent.
  auto parsed = json::parse(text);
  if (!parsed) return invalid(fmt::format("{} isn't valid JSON: {}", canvas_rel, parsed.error().message()));
  if (!parsed->is_object()) return invalid(fmt::format("{} must be a JSON object", canvas_rel));
  auto root = open_root(root_path);
  if (!root) return std::unexpected(root.error());
  // Covers reading, comparing and saving together. Of two calls with the same expected hash, the
  // second then finds the first one's content and is turned down.
  std::lock_guard lock(canvas_lock());
  auto designs = enter_folder(root->fd.get(), "designs", "designs", canvas_rel);
  if (!designs) return std::unexpected(designs.error());
  auto write = [&]() -> DesignResult<CanvasWrite> {
    if (auto saved = fs::save_file_beneath(designs->get(), "canvas.json", text); !saved)
      return io_error(fmt::format("{}: {}", canvas_rel, saved.error().message()));
    return CanvasWrite{true, content_hash(text)};
  };
  struct stat st {};
  if (::fstatat(designs->get(), "canvas.json", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return io_error(fmt::format("{}: {}", canvas_rel, os_text(errno)));
    // The caller knew a file that is gone now; the empty hash tells it so.
    if (expected_hash) return CanvasWrite{false, std::nullopt};
    return write();
  }
  if (!S_ISREG(st.st_mode)) return invalid(fmt::format("{} is not a file", canvas_rel));
  // The file on disk may be larger than what this function accepts as new text, so a canvas that
  // grew by other means can still be compared and replaced.
  if (static_cast<std::uint64_t>(st.st_size) > canvas_read_limit) return too_large(std::string(canvas_rel), 4);
  auto current = fs::read_regular_beneath(designs->get(), "canvas.json", canvas_read_limit);
  if (!current) {
    // The size can have changed since the check above, so the read applies the limit again.
    if (current.error().kind == fs::RegularFailure::too_large) return too_large(std::string(canvas_rel), 4);
    if (current.error().kind == fs::RegularFailure::not_regular || current.error().kind == fs::RegularFailure::link)
      return invalid(fmt::format("{} is not a file", canvas_rel));
    return io_error(fmt::format("{}: {}", canvas_rel, current.error().error.message()));
  }
  auto current_hash = content_hash(*current);
  // A missing expected hash is a mismatch here, because a file does exist.
  if (!expected_hash || *expected_hash != current_hash) return CanvasWrite{false, std::move(current_hash)};
  return write();
}

}  // namespace tessarin::engine::design
