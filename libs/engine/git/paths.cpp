/*
 * Compares paths as written, component by component, so /a/bc is not under /a/b, and falls back to
 * the given path when resolving fails.
 */
#include "engine/git/paths.hpp"

#include <system_error>

#include "base/text/utf8.hpp"

namespace tessarin::engine::git {

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    // A path shorter than the root, such as /a against /a/b, runs out here.
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::string path_text(const std::filesystem::path& path) { return text::decode_lossy(path.native()); }

}  // namespace tessarin::engine::git
