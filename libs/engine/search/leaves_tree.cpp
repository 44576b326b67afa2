/*
 * Checks a relative path one component at a time, growing the absolute path as it goes, and stops
 * at the first component that settles the answer.
 */
#include "engine/search/leaves_tree.hpp"

#include <sys/stat.h>

namespace tessarin::engine::search {

namespace {

bool plain_name(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

bool path_leaves_tree(const std::string& root, std::string_view rel, bool last_too) {
  std::string at = root;
  while (true) {
    auto slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    // An empty component is refused too, so an empty path, a leading or final slash and a doubled
    // slash all count as leaving.
    if (!plain_name(part)) return true;
    at.push_back('/');
    at.append(part);
    bool last = slash == std::string_view::npos;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return true;
    if (S_ISLNK(st.st_mode) && (!last || last_too)) return true;
    if (last) return false;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace tessarin::engine::search
