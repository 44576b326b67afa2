/*
 * Reads git's NUL-separated status records, in which a rename or copy takes two records: the new
 * path, then its source. parse_git_status turns them into sorted, merged entries, and status_hash
 * reduces such entries to one comparable string. The other functions work on the raw output
 * without a full parse: they list untracked paths, drop temporary saves or check the encoding.
 * Each of them steps over source records, since a source path can look like a record itself.
 */
#include "base/bytes/sha256.hpp"
#include "engine/diffs/git_status.hpp"

#include <algorithm>
#include <optional>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/diffs/diff_files.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::diffs {

namespace {

using api::GitChangeKind;

// A letter outside this table gives no kind, which makes parse_git_status skip the record and call
// the result incomplete.
std::optional<GitChangeKind> kind_of(char letter) {
  switch (letter) {
    case ' ': return GitChangeKind::Unchanged;
    case 'A': return GitChangeKind::Added;
    case 'M': return GitChangeKind::Modified;
    case 'D': return GitChangeKind::Deleted;
    case 'R': return GitChangeKind::Renamed;
    case 'C': return GitChangeKind::Copied;
    case 'U': return GitChangeKind::Unmerged;
    case '?': return GitChangeKind::Untracked;
    case 'T': return GitChangeKind::TypeChanged;
    default: return std::nullopt;
  }
}

bool pairs_with_source(char a, char b) { return a == 'R' || a == 'C' || b == 'R' || b == 'C'; }

}  // namespace

ParsedStatus parse_git_status(std::string_view output, bool cut) {
  ParsedStatus parsed;
  // With -z every record ends in NUL, so a last byte that is anything else means the output stops
  // inside a record. Empty output is a whole one: nothing changed.
  parsed.complete = !cut && (output.empty() || output.back() == '\0');
  std::vector<GitStatusEntry> entries;
  std::size_t pos = 0;
  auto next_record = [&](std::string_view& record) {
    auto end = output.find('\0', pos);
    if (end == std::string_view::npos) end = output.size();
    record = output.substr(pos, end - pos);
    pos = end == output.size() ? end : end + 1;
  };
  while (pos < output.size()) {
    std::string_view record;
    next_record(record);
    // The shortest record has four bytes: two state letters, a space and a path of one byte.
    // Anything else means the position can no longer be trusted, so reading stops and keeps the
    // entries found so far.
    if (record.empty() || record.size() < 4 || record[2] != ' ') {
      parsed.complete = false;
      break;
    }
    const char x = record[0];
    const char y = record[1];
    auto path = record.substr(3);
    bool bad = false;
    std::optional<std::string_view> source;
    // "R  new", NUL, "old", NUL gives path "new" and old_path "old". The source is consumed even
    // when it is bad, so that the next turn starts at a real record.
    if (pairs_with_source(x, y)) {
      if (pos >= output.size()) {
        bad = true;
      } else {
        std::string_view src;
        next_record(src);
        source = src;
        if (src.empty() || !text::is_valid_utf8(src)) bad = true;
      }
    }
    auto index = kind_of(x);
    auto worktree = kind_of(y);
    if (!index || !worktree || !text::is_valid_utf8(path)) bad = true;
    // Here the record's bounds are known, so only this entry is lost and reading goes on.
    if (bad) {
      parsed.complete = false;
      continue;
    }
    GitStatusEntry entry;
    entry.path = std::string(path);
    if (source) entry.old_path = std::string(*source);
    entry.index = *index;
    entry.worktree = *worktree;
    entries.push_back(std::move(entry));
  }
  // Stable, so that entries of one path keep git's order and the merge below starts from the one
  // git wrote first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const GitStatusEntry& a, const GitStatusEntry& b) { return a.path < b.path; });
  for (auto& entry : entries) {
    if (!parsed.entries.empty() && parsed.entries.back().path == entry.path) {
      auto& first = parsed.entries.back();
      if (entry.index != GitChangeKind::Unchanged && entry.index != GitChangeKind::Untracked) first.index = entry.index;
      if (entry.worktree != GitChangeKind::Unchanged) first.worktree = entry.worktree;
      if (!first.old_path) first.old_path = std::move(entry.old_path);
      continue;
    }
    parsed.entries.push_back(std::move(entry));
  }
  return parsed;
}

std::string status_hash(const std::vector<GitStatusEntry>& entries, bool complete) {
  // The closing byte keeps a partial listing from hashing like a whole one with the same entries.
  return bytes::Sha256().update(json::write(entries)).update_byte(complete ? '\1' : '\0').hex();
}

std::vector<std::string> untracked_paths(std::string_view output) {
  auto records = split_nul(output);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = records[i];
    if (record.size() <= 2) continue;
    if (record[0] == 'R' || record[0] == 'C') {
      ++i;  // its source path
      continue;
    }
    if (record.substr(0, 2) == "??") {
      // A path that is not valid UTF-8 stays in this list in its decoded form, whereas
      // parse_git_status leaves such an entry out.
      auto path = text::decode_lossy(record.substr(2));
      std::size_t start = 0;
      while (start < path.size()) {
        auto cp = text::code_point_at(path, start);
        if (!text::is_white_space(cp.value)) break;
        start += cp.size;
      }
      paths.push_back(path.substr(start));
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string without_temp_saves(std::string output) {
  // Without the name anywhere in the output there is nothing to drop, and the string goes back
  // unscanned.
  if (output.find(".tessarin-save-") == std::string::npos) return output;
  std::string kept;
  kept.reserve(output.size());
  std::size_t pos = 0;
  bool source_next = false;  // the record after a rename or copy is its source path
  while (pos < output.size()) {
    auto end = output.find('\0', pos);
    const bool last = end == std::string::npos;
    if (last) end = output.size();
    std::string_view record(output.data() + pos, end - pos);
    const bool is_source = source_next;
    source_next = !is_source && record.size() > 2 && pairs_with_source(record[0], record[1]);
    const bool temp = !is_source && record.starts_with("?? ") && files::is_temp_save_file(record.substr(3));
    if (!temp) {
      kept.append(record);
      // The NUL is written only where one was read, so output cut inside its last record still
      // ends without one and still parses as incomplete.
      if (!last) kept += '\0';
    }
    pos = last ? end : end + 1;
  }
  return kept;
}

bool status_paths_valid(std::string_view output) {
  auto records = split_nul(output, true);
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto record = records[i];
    if (record.size() <= 2 || record[2] != ' ') continue;
    if (!text::is_valid_utf8(record.substr(3))) return false;
    if ((record[0] == 'R' || record[0] == 'C') && i + 1 < records.size()) {
      // The source path is shown as well, so it has to pass the same test; the step after it keeps
      // it from being read as a record.
      if (!text::is_valid_utf8(records[i + 1])) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace tessarin::engine::diffs
