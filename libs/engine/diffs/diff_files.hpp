// Reading git's diff outputs into the changed-file list, and the pieces every
// diff of a checkout shares: the files' JSON, the checksum, the cut patch.
//
// Pure functions over bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/diffs/diff_forms.hpp"
#include "base/error.hpp"

namespace tessarin::engine::diffs {

using api::DiffFile;

// The id of git's empty tree: the base of a repository without commits and
// the parent of a root commit.
inline constexpr std::string_view empty_tree_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

inline constexpr std::size_t names_cap = 2 * 1024 * 1024;
inline constexpr std::size_t patch_cap = 3 * 1024 * 1024;
inline constexpr std::size_t rev_cap = 256;

// The line that ends a patch cut at its cap.
inline constexpr std::string_view truncation_marker = "\n# Tessarin diff truncated\n";

// `diff --name-status -z --find-renames`: one file per entry, counts zero.
std::vector<DiffFile> parse_name_status(std::string_view output);

// `diff --numstat -z --find-renames`: sets the counts and the binary flag of
// the first file with each listed path.
void apply_numstat(std::vector<DiffFile>& files, std::string_view output);

// The compact JSON array of the files, as replies and checksums write it.
std::string files_json(const std::vector<DiffFile>& files);

// The patch as text (invalid UTF-8 replaced); when `cut`, ends at its last
// complete line followed by `marker`.
std::string finish_patch(std::string_view bytes, bool cut, std::string_view marker = truncation_marker);

// A diff's checksum: SHA-256 of the branch, NUL, the head, NUL, the patch,
// NUL, the files' JSON and "1" or "0" for truncation, as hex.
std::string diff_checksum(std::string_view branch, std::string_view head, std::string_view patch,
                          std::string_view files_json, bool truncated);

// A path for a synthetic diff header: unchanged, or as a JSON string when it
// holds white space, a double quote or a backslash.
std::string quote_diff_path(std::string_view path);

// Splits at NUL bytes; empty fields are dropped unless `keep_empty`.
std::vector<std::string_view> split_nul(std::string_view bytes, bool keep_empty = false);

// Sums of the files' counts (wrapping).
std::uint32_t total_additions(const std::vector<DiffFile>& files);
std::uint32_t total_deletions(const std::vector<DiffFile>& files);

}  // namespace tessarin::engine::diffs
