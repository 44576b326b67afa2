// The engine's small JSON state files: a file that cannot be read, or whose
// record the codec refuses, is never silently replaced by the next save. It
// is renamed beside itself ("<name>" + suffix, replacing an older one) and
// the caller goes on with a fresh default; what happened is handed back for
// the caller to log in its own words.
//
// Blocking calls without shared state; safe from any thread. Callers that
// save the file hold their own lock around the load and the save.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"

namespace tessarin::fs {

// Renames `path` to `path` + `suffix` in its folder, replacing a file of
// that name; where it went, or the rename's error (its code() has the
// system's code).
Result<std::filesystem::path> set_aside(const std::filesystem::path& path, std::string_view suffix);

// A state file that could not be used and was set aside.
struct SetAside {
  Error reason;                         // the read's error, or the codec's
  bool unreadable = false;              // the read failed (not the record)
  Result<std::filesystem::path> aside;  // where it went, or why it stayed
};

template <class T>
struct StateFile {
  T value{};           // the record, or a fresh default
  bool found = false;  // the file was there and gave the record
  std::optional<SetAside> set_aside;
};

// Reads `path` and makes its record with `parse` (a Result<T> of the text).
// A missing file is no failure: the default, nothing set aside.
template <class T, class Parse>
StateFile<T> load_state_file(const std::filesystem::path& path, std::string_view aside_suffix, Parse&& parse) {
  StateFile<T> out;
  auto text = read_file_if_exists(path);
  if (!text) {
    out.set_aside = SetAside{std::move(text.error()), true, set_aside(path, aside_suffix)};
    return out;
  }
  if (!*text) return out;
  Result<T> record = parse(std::string_view(**text));
  if (!record) {
    out.set_aside = SetAside{std::move(record.error()), false, set_aside(path, aside_suffix)};
    return out;
  }
  out.value = std::move(*record);
  out.found = true;
  return out;
}

// The same with the codec's own reader of T, set aside as "<name>.unreadable".
template <class T>
StateFile<T> load_state_file(const std::filesystem::path& path, std::string_view aside_suffix = ".unreadable") {
  return load_state_file<T>(path, aside_suffix, [](std::string_view text) { return json::read<T>(text); });
}

}  // namespace tessarin::fs
