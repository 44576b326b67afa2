/*
 * Stores all paths end to end in one string, with a lowered copy beside it, and describes each by
 * a row of offsets. A row's offset is used for both strings, so they must grow and be rebuilt
 * together. Removal only marks rows dead; their bytes stay until compaction.
 */
#include "engine/search/path_table.hpp"

#include <algorithm>
#include <numeric>

#include "base/text/unicode.hpp"

namespace tessarin::engine::search {

void PathTable::add(std::string_view path, EntryKind kind) {
  auto slash = path.rfind('/');
  // The name offset counts from the start of the path, 4 for "src/main.rs", so it stays right when
  // compaction moves the bytes.
  PathRow row{static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(path.size()),
              static_cast<std::uint32_t>(slash == std::string_view::npos ? 0 : slash + 1), kind, true};
  arena_.append(path);
  for (char c : path) lower_.push_back(text::ascii_lower(c));
  rows_.push_back(row);
  ++live_;
  if (kind == EntryKind::File) ++files_;
}

std::size_t PathTable::remove_tree(std::string_view path) {
  std::size_t gone = 0;
  for (auto& r : rows_) {
    if (!r.live) continue;
    auto p = this->path(r);
    // The slash test keeps siblings apart: removing "src" takes "src/main.rs" but leaves "src2/a".
    if (p == path || (p.size() > path.size() && p[path.size()] == '/' && p.starts_with(path))) {
      r.live = false;
      --live_;
      if (r.kind == EntryKind::File) --files_;
      ++gone;
    }
  }
  return gone;
}

bool PathTable::contains(std::string_view path) const {
  return std::any_of(rows_.begin(), rows_.end(), [&](const PathRow& r) { return r.live && this->path(r) == path; });
}

void PathTable::sort_and_compact() {
  std::vector<PathRow> live;
  live.reserve(live_);
  for (auto& r : rows_)
    if (r.live) live.push_back(r);
  std::sort(live.begin(), live.end(), [&](const PathRow& a, const PathRow& b) { return path(a) < path(b); });
  // A change applied while a scan runs may have added what the scan adds too.
  live.erase(std::unique(live.begin(), live.end(), [&](const PathRow& a, const PathRow& b) { return path(a) == path(b); }),
             live.end());
  files_ = static_cast<std::size_t>(std::count_if(live.begin(), live.end(), [](const PathRow& r) { return r.kind == EntryKind::File; }));
  live_ = live.size();
  std::string arena, lower;
  std::size_t total = 0;
  for (auto& r : live) total += r.length;
  arena.reserve(total);
  lower.reserve(total);
  for (auto& r : live) {
    auto at = static_cast<std::uint32_t>(arena.size());
    arena.append(path(r));
    lower.append(this->lower(r));
    // Set only after both copies, which still find the old bytes through the old offset.
    r.offset = at;
  }
  arena_ = std::move(arena);
  lower_ = std::move(lower);
  // Row indexes and views taken before this call no longer hold.
  rows_ = std::move(live);
}

}  // namespace tessarin::engine::search
