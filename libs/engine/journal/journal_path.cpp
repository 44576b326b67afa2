/*
 * Builds file names from chat ids, byte by byte for the escaped form and character by character
 * for the older one, with one shared test for what stays as it is. Nothing here creates a file, so
 * a returned path may not exist yet.
 */
#include "engine/journal/journal_path.hpp"

#include <system_error>

#include "base/text/utf8.hpp"

namespace tessarin::engine::journal {

namespace {

constexpr std::string_view extension = ".jsonl";

// "_" is not kept, since it starts an escape: the id "a_2eb" becomes "a_5f2eb" and stays apart
// from "a.b".
bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_file(const std::filesystem::path& path) {
  // With the error code, a failed look-up counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::filesystem::path journals_dir(const std::filesystem::path& data_dir) { return data_dir / "journals"; }

std::filesystem::path run_journal_path(const std::filesystem::path& dir, std::string_view chat_id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  name.reserve(chat_id.size() + extension.size());
  for (unsigned char c : chat_id) {
    if (kept(c)) {
      name += static_cast<char>(c);
    } else {
      name += '_';
      name += hex[c >> 4];
      name += hex[c & 0xF];
    }
  }
  name += extension;
  return dir / name;
}

std::filesystem::path legacy_journal_path(const std::filesystem::path& dir, std::string_view chat_id) {
  std::string name;
  for (std::size_t pos = 0; pos < chat_id.size();) {
    auto cp = text::code_point_at(chat_id, pos);
    name += cp.size == 1 && kept(static_cast<unsigned char>(chat_id[pos])) ? chat_id[pos] : '_';
    pos += cp.size;
  }
  name += extension;
  return dir / name;
}

std::filesystem::path resolve_journal_path(const std::filesystem::path& dir, std::string_view chat_id) {
  auto path = run_journal_path(dir, chat_id);
  if (is_file(path)) return path;
  auto legacy = legacy_journal_path(dir, chat_id);
  // Ids that need no escape have equal names, which saves a second look-up.
  if (legacy != path && is_file(legacy)) return legacy;
  return path;
}

std::filesystem::path journal_marker_path(const std::filesystem::path& journal, std::string_view extension) {
  auto marker = journal;
  marker.replace_extension(std::filesystem::path(std::string(extension)));
  return marker;
}

}  // namespace tessarin::engine::journal
