// The git status of a checkout: git's porcelain v1 status (-z) read into
// one entry per path with its index and working-tree states, and the hash
// that tells two statuses apart.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/replies/embedded.hpp"

namespace tessarin::engine::diffs {

using GitStatusEntry = api::GitFileStatus;

struct ParsedStatus {
  std::vector<GitStatusEntry> entries;  // by path, entries of one path merged
  bool complete = true;                 // every record of a whole output was read
};

// `output` is the status output; `cut` when it was cut at its cap.
ParsedStatus parse_git_status(std::string_view output, bool cut);

// SHA-256 of the entries' JSON and one byte, 1 when complete, as hex.
std::string status_hash(const std::vector<GitStatusEntry>& entries, bool complete);

// The untracked paths ("??" records) of a status output, in ascending byte
// order; the source path of a rename or copy is never taken for a record.
std::vector<std::string> untracked_paths(std::string_view output);

// The output without the untracked records of saves' temporary files
// (".tessarin-save-*.tmp", which the listings hide too); git shows one
// only when a save was cut short.
std::string without_temp_saves(std::string output);

// Whether every path of the output is valid UTF-8 (a path that is not
// cannot be shown whole, so the diff counts as cut).
bool status_paths_valid(std::string_view output);

}  // namespace tessarin::engine::diffs
