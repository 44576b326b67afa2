/*
 * Derives from bytes and stat results the facts by which files are described and compared: hashes,
 * line endings, times, kinds and revisions. Nothing here opens a file.
 */
#include "engine/files/file_facts.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/bytes/sha256.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::engine::files {

namespace {

}  // namespace

std::string content_hash(std::string_view bytes) { return bytes::sha256_hex(bytes); }

// Leaves ctime out, so a mere chmod is no change here, although it changes entry_revision.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

api::LineEnding classify_line_endings(std::string_view text) {
  if (text.empty()) return api::LineEnding::None;
  if (text.find('\r') == std::string_view::npos)
    return text.find('\n') == std::string_view::npos ? api::LineEnding::None : api::LineEnding::Lf;
  std::size_t lone_lf = 0, crlf = 0, lone_cr = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      // A pair counts once and its '\n' is skipped: "a\r\nb\n" gives one crlf and one lone_lf,
      // hence Mixed.
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++crlf;
        ++i;
      } else {
        ++lone_cr;
      }
    } else if (text[i] == '\n') {
      ++lone_lf;
    }
  }
  if (crlf > 0) return lone_lf == 0 && lone_cr == 0 ? api::LineEnding::Crlf : api::LineEnding::Mixed;
  // Text with only lone '\r' is Mixed as well.
  if (lone_cr > 0) return api::LineEnding::Mixed;
  return lone_lf > 0 ? api::LineEnding::Lf : api::LineEnding::None;
}

std::optional<proto::UtcTime> modified_at(const struct stat& meta) {
  using namespace std::chrono;
  // Timestamp holds the years 1677 to 2262; other times are left out.
  constexpr std::int64_t limit = 9'000'000'000LL;
  // 9e9 seconds are 9e18 nanoseconds, just below the 9.22e18 a signed 64-bit count holds, so the
  // sum below cannot overflow.
  if (meta.st_mtim.tv_sec > limit || meta.st_mtim.tv_sec < -limit) return std::nullopt;
  return proto::UtcTime{Timestamp(seconds(meta.st_mtim.tv_sec) + nanoseconds(meta.st_mtim.tv_nsec))};
}

std::string temp_save_name() { return ".tessarin-save-" + harness::new_uuid_string() + ".tmp"; }

std::string temp_rename_name() { return ".tessarin-rename-" + harness::new_uuid_string() + ".tmp"; }

api::EntryKind entry_kind(const struct stat& meta) {
  if (S_ISDIR(meta.st_mode)) return api::EntryKind::Directory;
  if (S_ISLNK(meta.st_mode)) return api::EntryKind::Symlink;
  return api::EntryKind::File;
}

std::string entry_revision(const struct stat& meta) {
  const char* type = S_ISDIR(meta.st_mode) ? "dir" : S_ISLNK(meta.st_mode) ? "symlink" : "file";
  // True only when nobody has a write bit: 0444 is read-only, 0644 is not.
  const bool read_only = (meta.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // Linux's stat carries no creation time; a fixed marker stands for it.
  auto text = fmt::format("{}:{}.{:09}:none:{}:{}:{}:{}:{}:{}", type, meta.st_mtim.tv_sec, meta.st_mtim.tv_nsec,
                          meta.st_size, read_only ? "true" : "false", meta.st_dev, meta.st_ino, meta.st_ctim.tv_sec,
                          meta.st_ctim.tv_nsec);
  // Callers compare revisions for equality only, so changing the text's format makes every
  // revision handed out earlier stale.
  return bytes::sha256_hex(text);
}

}  // namespace tessarin::engine::files
