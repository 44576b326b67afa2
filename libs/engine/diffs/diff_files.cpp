/*
 * Turns the NUL-separated listings of `git diff` into DiffFile rows, and a captured diff into
 * text, JSON and a checksum. parse_name_status has to run first, since it creates the rows with
 * status and paths; apply_numstat then looks its counts up by the new path and fills them into
 * those rows. Both cut their input with split_nul, whose fields are views into the caller's bytes.
 */
#include "base/bytes/sha256.hpp"
#include "engine/diffs/diff_files.hpp"

#include <charconv>

#include "base/json/codec.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::engine::diffs {

namespace {

std::string status_name(char letter) {
  switch (letter) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'R': return "renamed";
    case 'U': return "unmerged";
    default: return "modified";
  }
}

// A numstat count: an unsigned 32-bit decimal with one optional "+"; 0 when
// it does not read as one ("-" for binary files).
std::uint32_t read_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not a digit, so "12x" leaves `end` short of
  // the text, and 4294967296 sets an out-of-range error. Both count as 0.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  return n;
}

}  // namespace

std::vector<std::string_view> split_nul(std::string_view bytes, bool keep_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // `<=` allows one more round at the very end: "a\0" gives "a" and then an empty field at the
  // end, which the pop below removes again. An empty input with `keep_empty` yields one empty
  // field.
  while (start <= bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    auto field = bytes.substr(start, end - start);
    if (keep_empty || !field.empty()) out.push_back(field);
    if (end == bytes.size()) break;
    start = end + 1;
  }
  // A trailing NUL leaves no field after it.
  if (keep_empty && !bytes.empty() && bytes.back() == '\0' && !out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<DiffFile> parse_name_status(std::string_view output) {
  auto fields = split_nul(output);
  std::vector<DiffFile> files;
  std::size_t i = 0;
  while (i + 1 < fields.size()) {
    auto status = text::decode_lossy(fields[i]);
    const char letter = status.empty() ? ' ' : status.front();
    DiffFile file;
    file.status = status_name(letter);
    // An entry is a status and one path, or two paths for C and R: R087, old, new, M, x moves `i`
    // from 0 to 3 to 5. With a single path left, a rename takes the short form and has no old
    // path.
    if ((letter == 'C' || letter == 'R') && i + 2 < fields.size()) {
      file.old_path = text::decode_lossy(fields[i + 1]);
      file.path = text::decode_lossy(fields[i + 2]);
      i += 3;
    } else {
      file.path = text::decode_lossy(fields[i + 1]);
      i += 2;
    }
    files.push_back(std::move(file));
  }
  return files;
}

void apply_numstat(std::vector<DiffFile>& files, std::string_view output) {
  auto fields = split_nul(output, true);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = fields[i];
    if (field.empty()) continue;
    auto tab1 = field.find('\t');
    if (tab1 == std::string_view::npos) continue;
    auto tab2 = field.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    auto added = field.substr(0, tab1);
    auto deleted = field.substr(tab1 + 1, tab2 - tab1 - 1);
    // Taken whole after the second tab, so a path that itself holds tabs stays in one piece.
    auto rest = field.substr(tab2 + 1);
    std::string path;
    if (rest.empty()) {
      // A rename or copy: the old path and the new path follow.
      if (i + 2 >= fields.size()) break;
      path = text::decode_lossy(fields[i + 2]);
      i += 2;
    } else {
      path = text::decode_lossy(rest);
    }
    for (auto& file : files) {
      // Both sides went through the same lossy decoding, so a path with invalid UTF-8 still finds
      // its row. A path without a row changes nothing.
      if (file.path != path) continue;
      file.additions = read_count(text::decode_lossy(added));
      file.deletions = read_count(text::decode_lossy(deleted));
      file.binary = added == "-" || deleted == "-";
      break;
    }
  }
}

std::string files_json(const std::vector<DiffFile>& files) { return json::write(files); }

std::string finish_patch(std::string_view bytes, bool cut, std::string_view marker) {
  auto patch = text::decode_lossy(bytes);
  if (!cut) return patch;
  auto last = patch.rfind('\n');
  // The last newline goes too, as the default marker brings its own: "a\nb\npar" becomes "a\nb"
  // plus the marker. Without a newline the marker alone remains. A character split by the cut lies
  // after the last newline and is dropped with it.
  patch.resize(last == std::string::npos ? 0 : last);
  patch += marker;
  return patch;
}

std::string diff_checksum(std::string_view branch, std::string_view head, std::string_view patch,
                          std::string_view files_json, bool truncated) {
  bytes::Sha256 sha;
  // The NULs keep neighbours apart: branch "ab" with head "c" feeds other bytes than "a" with
  // "bc".
  sha.update(branch).update_byte('\0').update(head).update_byte('\0').update(patch).update_byte('\0');
  sha.update(files_json).update(truncated ? "1" : "0");
  return sha.hex();
}

std::string quote_diff_path(std::string_view path) {
  bool quote = false;
  for (std::size_t pos = 0; pos < path.size() && !quote;) {
    auto cp = text::code_point_at(path, pos);
    if (cp.value == '"' || cp.value == '\\' || text::is_white_space(cp.value)) quote = true;
    pos += cp.size;
  }
  if (!quote) return std::string(path);
  return json::write(json::Value(std::string(path)));
}

std::uint32_t total_additions(const std::vector<DiffFile>& files) {
  std::uint32_t n = 0;
  for (const auto& f : files) n += f.additions;
  return n;
}

std::uint32_t total_deletions(const std::vector<DiffFile>& files) {
  std::uint32_t n = 0;
  for (const auto& f : files) n += f.deletions;
  return n;
}

}  // namespace tessarin::engine::diffs
