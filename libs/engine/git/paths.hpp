// Paths as the readers of git's folders compare, resolve and name them:
// by component, canonical where they can be, and as text with invalid
// UTF-8 replaced.
//
// Pure, but for `canonical_or_same`, which reads the file system
// (blocking). Safe from any thread.
#pragma once

#include <filesystem>
#include <string>

namespace tessarin::engine::git {

// Whether `path` lies at or below `root`, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The path with links, "." and ".." resolved; the path unchanged when that
// fails (it does not exist, say).
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// A path as text: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tessarin::engine::git
