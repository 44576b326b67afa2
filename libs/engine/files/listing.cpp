// ListWorkspaceDirectory: one folder level of a checkout, in a fixed order,
// in pages of 500 tied together by a cursor that carries a fingerprint of
// the whole folder.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>


#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/folder_scan.hpp"
#include "engine/files/ignore_rules.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::size_t page_size = 500;
// Counts entries that are kept, so ignored ones that were filtered out do not use it up.
constexpr std::size_t max_entries = 50000;

// The whole paging state, handed to the client as the hex of its JSON. Nothing is remembered here
// between pages: each request scans the folder again and accepts the offset only if the other
// fields still match.
struct DirectoryCursor {
  std::uint8_t version = 1;
  std::string directory;
  bool include_ignored = false;
  std::uint64_t offset = 0;
  std::string fingerprint;
};
TESSARIN_JSON_RECORD(DirectoryCursor, "DirectoryCursor", (version, "version", required),
                     (directory, "directory", required), (include_ignored, "includeIgnored", required),
                     (offset, "offset", required), (fingerprint, "fingerprint", required));

std::string to_hex(std::string_view text) {
  return bytes::lower_hex(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// Gives none for an odd length or a character that is not a hex digit. "7b" becomes "{", since 7 *
// 16 + 11 is 123.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Folders come first, links last, and everything else, special files included, in between. The
// rank goes into the sort key and into the fingerprint, so changing it reorders listings and makes
// cursors already handed out fail.
int kind_rank(mode_t mode) {
  if (S_ISDIR(mode)) return 0;
  if (S_ISLNK(mode)) return 2;
  return 1;
}

// A time that does not fit in 64 bits of nanoseconds counts as 0, because signed overflow would be
// undefined. Times before 1970 are negative.
std::int64_t mtime_ns(const struct stat& st) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns))
    return 0;
  return ns;
}

// What a kept entry is sorted by: its kind, then its full lower-case name
// as bytes (kept in one arena; the kind and the first seven bytes also in
// `head`, which settles most comparisons), then its own name as bytes (the
// folder's prefix of both paths is the same).
struct SortKey {
  std::uint64_t head = 0;
  // An offset and not a view, because the arena may move its bytes while names are still being
  // added.
  std::uint32_t key_at = 0;
  std::uint32_t key_size = 0;
  // Points into a round owned by the FolderScan, which must therefore outlive the keys.
  const ScannedEntry* entry = nullptr;
  const struct stat* meta = nullptr;
};

struct SortKeys {
  std::string arena;
  std::vector<SortKey> keys;

  void add(const ScanRound& round, std::size_t index) {
    const auto& e = round.entries[index];
    SortKey k;
    k.entry = &e;
    k.meta = &round.metas[index];
    // 32 bits are enough: 50000 names of at most 255 bytes each stay far below 4 GiB, even where
    // lower-casing lengthens them.
    k.key_at = static_cast<std::uint32_t>(arena.size());
    if (e.ascii) {
      for (char c : e.name_view()) arena += text::ascii_lower(c);
    } else {
      arena += round.lowered_of(e);
    }
    k.key_size = static_cast<std::uint32_t>(arena.size() - k.key_at);
    // The rank fills the top byte and the name follows from bit 48 downwards, so comparing two
    // heads as numbers compares rank, then bytes. A regular file "Ab" gives 0x0161620000000000.
    // The cast through unsigned char matters: a byte from 0x80 up would otherwise be sign-extended
    // over the rank.
    k.head = static_cast<std::uint64_t>(kind_rank(k.meta->st_mode)) << 56;
    for (std::uint32_t i = 0; i < 7 && i < k.key_size; ++i)
      k.head |= static_cast<std::uint64_t>(static_cast<unsigned char>(arena[k.key_at + i])) << (48 - 8 * i);
    keys.push_back(k);
  }

  // Names are unique in a folder, so no two entries compare equal.
  void sort() {
    std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.head != b.head) return a.head < b.head;
      // Equal heads mean the same rank and the same first seven bytes. Shorter names are padded
      // with zeros, which no file name contains, so the full key has to decide only from here on.
      const std::string_view ka(arena.data() + a.key_at, a.key_size), kb(arena.data() + b.key_at, b.key_size);
      if (int c = ka.compare(kb); c != 0) return c < 0;
      // "README" and "readme" share one lower-case key; their own bytes put "README" first.
      return a.entry->name_view() < b.entry->name_view();
    });
  }
};

// SHA-256 over path, 0, kind rank, size and modification time of every
// kept entry in listing order, fed to the digest in large blocks.
std::string fingerprint(const std::vector<SortKey>& order, std::string_view prefix) {
  bytes::Sha256 sha;
  constexpr std::size_t block_size = 64 * 1024;
  std::vector<unsigned char> block(block_size);
  std::size_t used = 0;
  auto put = [&](const void* data, std::size_t size) {
    // What is buffered goes to the digest before the new piece is stored or, when larger than a
    // block, hashed directly. The digest thus sees the bytes in the order of the calls, wherever
    // the block boundaries fall.
    if (used + size > block_size) {
      sha.update(block.data(), used);
      used = 0;
      if (size > block_size) {
        sha.update(data, size);
        return;
      }
    }
    std::memcpy(block.data() + used, data, size);
    used += size;
  };
  for (const auto& key : order) {
    const auto& meta = *key.meta;
    const auto name = key.entry->name_view();
    put(prefix.data(), prefix.size());
    put(name.data(), name.size());
    // 18 bytes: the zero that ends the path, the rank, eight bytes of size and eight of time. The
    // numbers are written lowest byte first by shifting, so the result does not depend on the
    // machine's byte order.
    unsigned char tail[18] = {0, static_cast<unsigned char>(kind_rank(meta.st_mode))};
    // Only a regular file's size counts, matching entry_of, which reports a size for no other
    // kind.
    const std::uint64_t size = S_ISREG(meta.st_mode) ? static_cast<std::uint64_t>(meta.st_size) : 0;
    const auto mtime = static_cast<std::uint64_t>(mtime_ns(meta));
    for (int i = 0; i < 8; ++i) tail[2 + i] = static_cast<unsigned char>(size >> (8 * i));
    for (int i = 0; i < 8; ++i) tail[10 + i] = static_cast<unsigned char>(mtime >> (8 * i));
    put(tail, sizeof tail);
  }
  sha.update(block.data(), used);
  return sha.hex();
}

api::DirectoryEntry entry_of(const SortKey& key, const std::string& prefix) {
  const auto& meta = *key.meta;
  api::DirectoryEntry out;
  out.name = std::string(key.entry->name_view());
  out.path = prefix + out.name;
  out.kind = entry_kind(meta);
  if (S_ISREG(meta.st_mode)) out.size = static_cast<std::uint64_t>(meta.st_size);
  out.modified_at = modified_at(meta);
  out.ignored = key.entry->ignored;
  // True for folders as well as for links and special files.
  out.read_only = !S_ISREG(meta.st_mode);
  if (out.kind != api::EntryKind::Symlink) out.mutation_revision = entry_revision(meta);
  return out;
}

}  // namespace

FileResult<api::DirectoryListing> list_directory_page(const std::filesystem::path& root, const WorkspacePath& directory,
                                                      bool include_ignored, const std::optional<std::string>& cursor,
                                                      const CancelFlag& cancel, const FanOut& fan_out) {
  auto dir_fd = open_directory(root, directory);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  std::error_code ec;
  // folder_prefix compares path text with the work tree that libgit2 reports, so links in the root
  // are resolved first. An unresolved root could seem to lie outside the work tree, and its
  // entries would get no verdict.
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return io_fail(ec.value());
  const auto folder = directory.is_root() ? canonical_root : canonical_root / directory.joined();
  const std::string prefix = directory.is_root() ? std::string() : directory.joined() + "/";
  IgnoreRules rules(folder);
  const auto git_prefix = rules.folder_prefix(folder);
  const IgnoreRules* verdicts = git_prefix ? &rules : nullptr;

  api::DirectoryListing out;
  out.directory = directory.joined();
  auto cancelled = [] { return file_fail(FileErrorKind::Io, "directory listing cancelled"); };
  FolderScan scan(dir_fd->get(), verdicts, folder, git_prefix.value_or(std::string()), fan_out, cancel);
  SortKeys kept;
  // Names are read in rounds of as many as could still be kept, then taken
  // in the order the folder gave them.
  while (!out.truncated && !scan.at_end()) {
    if (cancel->load()) return cancelled();
    // Asks for one name more than there is room for, so that an entry beyond the limit can be
    // noticed: with 49990 kept it asks for 11. The request is at least 1, as the number kept does
    // not pass max_entries.
    const auto& round = scan.next_round(max_entries - kept.keys.size() + 1);
    if (cancel->load()) return cancelled();
    // A read error fails the listing only when nothing was gathered. Otherwise the entries of this
    // round are still taken, and the loop ends after them.
    if (round.read_error != 0 && kept.keys.empty() && round.entries.empty()) return io_fail(round.read_error);
    for (std::size_t i = 0; i < round.entries.size(); ++i) {
      const auto& e = round.entries[i];
      if (e.ignored && !include_ignored) continue;
      // Tested after the ignore filter, so a filtered entry cannot mark the listing as truncated.
      if (kept.keys.size() == max_entries) {
        out.truncated = true;
        break;
      }
      // The entry was removed between reading its name and reading its metadata, and is left out
      // as if it had not been there. Other metadata errors fail the whole listing.
      if (e.error == ENOENT) continue;
      if (e.error != 0) return io_fail(e.error);
      if (!e.utf8) return file_fail(FileErrorKind::Unsupported, "path is not UTF-8");
      kept.add(round, i);
    }
    if (round.read_error != 0) break;
  }
  kept.sort();
  const auto print = fingerprint(kept.keys, prefix);
  const std::size_t n = kept.keys.size();
  std::size_t start = 0;
  if (cursor) {
    // The cursor comes back from the client, so its form, its match with this request, its
    // fingerprint and its range are all checked before the offset is used.
    auto invalid = [] { return file_fail(FileErrorKind::Invalid, "invalid directory cursor"); };
    auto bytes = from_hex(*cursor);
    if (!bytes) return invalid();
    auto state = json::read<DirectoryCursor>(std::string_view(*bytes));
    if (!state) return invalid();
    if (state->version != 1 || state->directory != out.directory || state->include_ignored != include_ignored)
      return file_fail(FileErrorKind::Invalid, "directory cursor does not match this request; restart listing");
    if (state->fingerprint != print)
      return file_fail(FileErrorKind::Invalid, "directory changed between pages; restart listing");
    if (state->offset > n) return file_fail(FileErrorKind::Invalid, "directory cursor is out of range; restart listing");
    start = static_cast<std::size_t>(state->offset);
  }
  // With 1200 entries the pages start at 0, 500 and 1000; the last one ends at 1200, equal to n,
  // and gets no further cursor. An offset equal to n is accepted and gives an empty page.
  const std::size_t end = std::min(start + page_size, n);
  out.entries.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.entries.push_back(entry_of(kept.keys[i], prefix));
  if (end < n)
    out.next_cursor = to_hex(json::write(DirectoryCursor{1, out.directory, include_ignored, end, print}));
  return out;
}

rt::Awaitable<FileResult<api::DirectoryListing>> WorkspaceFiles::list_directory(
    api::ListWorkspaceDirectoryRequest request, CancelFlag cancel) {
  auto resolved = co_await resolve(request.target);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto directory = WorkspacePath::parse(request.directory, true);
  if (!directory) co_return std::unexpected(directory.error());
  if (auto fenced = check_request_path(*resolved, *directory); !fenced) co_return std::unexpected(fenced.error());
  // The job owns its own copies and captures no reference to this coroutine's locals. The root is
  // copied and not moved, and resolved stays here because its checkout_id is read once the job is
  // done.
  auto job = [root = resolved->root, directory = std::move(*directory), include = request.include_ignored,
              cursor = std::move(request.cursor), fan_out = FanOut(options_.executor)](const CancelFlag& flag) {
    return list_directory_page(root, directory, include, cursor, flag, fan_out);
  };
  auto listing = co_await run_file_job<api::DirectoryListing>("directory worker failed: ", std::move(job), cancel);
  if (!listing) co_return std::unexpected(listing.error());
  listing->checkout_id = resolved->checkout_id;
  listing->mutation_capabilities = api::MutationCapabilities{true, true};
  co_return std::move(*listing);
}

}  // namespace tessarin::engine::files
