// ListWorkspaceDirectory: one folder level of a checkout, in a fixed order,
// in pages of 500 tied together by a cursor that carries a fingerprint of
// the whole folder.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/files/beneath.hpp"
#include "engine/files/file_facts.hpp"
#include "engine/files/file_ops.hpp"
#include "engine/files/ignore_rules.hpp"
#include "engine/files/workspace_files.hpp"

namespace tessarin::engine::files {

namespace {

constexpr std::size_t page_size = 500;
constexpr std::size_t max_entries = 50000;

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

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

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

int kind_rank(api::EntryKind k) {
  switch (k) {
    case api::EntryKind::Directory: return 0;
    case api::EntryKind::File: return 1;
    case api::EntryKind::Symlink: return 2;
  }
  return 1;
}

struct Kept {
  api::DirectoryEntry entry;
  std::string sort_name;
  std::int64_t mtime_ns = 0;
};

std::string fingerprint(const std::vector<Kept>& kept, const std::vector<std::uint32_t>& order) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (auto index : order) {
    const auto& k = kept[index];
    const auto& e = k.entry;
    EVP_DigestUpdate(ctx, e.path.data(), e.path.size());
    unsigned char head[2] = {0, static_cast<unsigned char>(kind_rank(e.kind))};
    EVP_DigestUpdate(ctx, head, 2);
    unsigned char tail[16];
    std::uint64_t size = e.size.value_or(0);
    std::int64_t mtime = k.mtime_ns;
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(size >> (8 * i));
    for (int i = 0; i < 8; ++i) tail[8 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(mtime) >> (8 * i));
    EVP_DigestUpdate(ctx, tail, 16);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return to_hex(std::string_view(reinterpret_cast<char*>(digest), n));
}

std::int64_t mtime_ns(const struct stat& st) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(st.st_mtim.tv_nsec), &ns))
    return 0;
  return ns;
}

constexpr std::size_t batch_size = 4096;
constexpr std::size_t entries_per_thread = 512;

struct Looked {
  int err = 0;
  Kept kept;
};

void look_at(int dir_fd, const std::string& name, Looked& out) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    out.err = errno;
    return;
  }
  out.err = 0;
  auto& e = out.kept.entry;
  e = api::DirectoryEntry{};
  e.kind = entry_kind(st);
  if (S_ISREG(st.st_mode)) e.size = static_cast<std::uint64_t>(st.st_size);
  e.modified_at = modified_at(st);
  e.read_only = !S_ISREG(st.st_mode);
  if (e.kind != api::EntryKind::Symlink) e.mutation_revision = entry_revision(st);
  out.kept.sort_name = text::lower_full(name);
  out.kept.mtime_ns = mtime_ns(st);
}

// Metadata and revisions of a batch of names, split over a few threads
// when the batch is large (the system calls dominate a big folder).
void look_at_entries(int dir_fd, const std::vector<std::string>& names, std::vector<Looked>& looked,
                     const CancelFlag& cancel) {
  looked.assign(names.size(), Looked{});
  auto run = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && !cancel->load(); ++i) look_at(dir_fd, names[i], looked[i]);
  };
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({8, hw, (names.size() + entries_per_thread - 1) / entries_per_thread});
  if (threads <= 1) {
    run(0, names.size());
    return;
  }
  std::vector<std::thread> helpers;
  const std::size_t slice = (names.size() + threads - 1) / threads;
  try {
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back(run, t * slice, std::min(names.size(), (t + 1) * slice));
  } catch (const std::system_error&) {
    // No thread to spare: the rest is done here.
    for (auto& h : helpers) h.join();
    run(0, names.size());
    return;
  }
  run(0, std::min(names.size(), slice));
  for (auto& h : helpers) h.join();
}

}  // namespace

FileResult<api::DirectoryListing> list_directory_page(const std::filesystem::path& root, const WorkspacePath& directory,
                                                      bool include_ignored, const std::optional<std::string>& cursor,
                                                      const CancelFlag& cancel) {
  auto dir_fd = open_directory(root, directory);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return io_fail(ec.value());
  const auto folder = directory.is_root() ? canonical_root : canonical_root / directory.joined();
  const std::string prefix = directory.is_root() ? std::string() : directory.joined() + "/";

  int fd = ::openat(dir_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int e = errno;
    ::close(fd);
    return io_fail(e);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  IgnoreRules rules(folder);

  api::DirectoryListing out;
  out.directory = directory.joined();
  std::vector<Kept> kept;
  // Names are read in batches whose entries are looked at (metadata,
  // revision) on several threads, then kept in the order read.
  std::vector<std::string> names;
  std::vector<Looked> looked;
  bool more = true;
  while (more && !out.truncated) {
    names.clear();
    while (names.size() < batch_size) {
      if (cancel->load()) return file_fail(FileErrorKind::Io, "directory listing cancelled");
      errno = 0;
      auto* ent = ::readdir(dir);
      if (!ent) {
        if (errno != 0 && kept.empty() && names.empty()) return io_fail(errno);
        more = false;
        break;
      }
      std::string_view name = ent->d_name;
      if (name == "." || name == ".." || is_git_name(name)) continue;
      names.emplace_back(name);
    }
    look_at_entries(dir_fd->get(), names, looked, cancel);
    if (cancel->load()) return file_fail(FileErrorKind::Io, "directory listing cancelled");
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto& name = names[i];
      // The folder's own path is already checked text; only the name is new.
      const bool utf8 = text::is_valid_utf8(name);
      if (utf8 && is_temp_save_file(name)) continue;
      if (kept.size() == max_entries) {
        out.truncated = true;
        break;
      }
      auto& l = looked[i];
      if (l.err == ENOENT) continue;
      if (l.err != 0) return io_fail(l.err);
      if (!utf8) return file_fail(FileErrorKind::Unsupported, "path is not UTF-8");
      const bool ignored = rules.active() && rules.ignored(folder / name);
      if (ignored && !include_ignored) continue;
      l.kept.entry.path = prefix + name;
      l.kept.entry.name = name;
      l.kept.entry.ignored = ignored;
      kept.push_back(std::move(l.kept));
    }
  }
  std::vector<std::uint32_t> order(kept.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const auto& a = kept[x];
    const auto& b = kept[y];
    int ra = kind_rank(a.entry.kind), rb = kind_rank(b.entry.kind);
    if (ra != rb) return ra < rb;
    if (int c = a.sort_name.compare(b.sort_name); c != 0) return c < 0;
    return a.entry.path < b.entry.path;
  });
  const auto print = fingerprint(kept, order);
  const std::size_t n = kept.size();
  std::size_t start = 0;
  if (cursor) {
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
  const std::size_t end = std::min(start + page_size, n);
  out.entries.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) out.entries.push_back(std::move(kept[order[i]].entry));
  if (end < n)
    out.next_cursor = to_hex(json::write(DirectoryCursor{1, out.directory, include_ignored, end, print}));
  return out;
}

rt::Awaitable<FileResult<api::DirectoryListing>> WorkspaceFiles::list_directory(
    api::ListWorkspaceDirectoryRequest request, CancelFlag cancel) {
  auto resolved = co_await resolve_target(targets(), request.target);
  if (!resolved) co_return std::unexpected(resolved.error());
  auto directory = WorkspacePath::parse(request.directory, true);
  if (!directory) co_return std::unexpected(directory.error());
  auto job = [root = resolved->root, directory = std::move(*directory), include = request.include_ignored,
              cursor = std::move(request.cursor)](const CancelFlag& flag) {
    return list_directory_page(root, directory, include, cursor, flag);
  };
  auto listing = co_await run_file_job<api::DirectoryListing>("directory worker failed: ", std::move(job), cancel);
  if (!listing) co_return std::unexpected(listing.error());
  listing->checkout_id = resolved->checkout_id;
  listing->mutation_capabilities = api::MutationCapabilities{true, true};
  co_return std::move(*listing);
}

}  // namespace tessarin::engine::files
