// What older engines left of git's frozen copies (frozen_config.hpp), which
// a start removes: the folder they made them in, `<data>/git-config`, and
// the copies they made in the system's temporary folder when the data
// folder's disk was full, each noted by its exact path in
// `<data>/git-config.elsewhere`. No engine makes a copy in either place any
// more. A git an older engine left to finish alone may still read its copy
// in the first (never in the second: such a git was refused a copy there),
// so that folder goes only at a start with none of them running.
//
// Blocking; for the start, before the first copy a git of it judges.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessarin::engine::git {

inline constexpr std::string_view older_copies_folder = "git-config";
inline constexpr std::string_view older_copies_elsewhere_note = "git-config.elsewhere";

// `gits_left_running`: whether a git an earlier run left still runs.
void remove_older_copies(const std::filesystem::path& data_dir, bool gits_left_running);

}  // namespace tessarin::engine::git
