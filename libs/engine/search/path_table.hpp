// The entries of one folder's search index, packed for fast scans: every
// path in one arena, an ASCII lower-case copy beside it, and a row per entry
// with the offsets of its path and of its last name.
//
// A plain value: the finder guards it with its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/tree_walk.hpp"

namespace tessarin::engine::search {

struct PathRow {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t name = 0;  // where the last name begins, from `offset`
  EntryKind kind = EntryKind::File;
  bool live = true;  // false: removed, waiting for the next compaction
};

class PathTable {
public:
  void add(std::string_view path, EntryKind kind);
  // Marks `path` and everything below it removed; how many rows went.
  std::size_t remove_tree(std::string_view path);
  bool contains(std::string_view path) const;
  // Rows in path order, removed rows dropped, arenas rebuilt.
  void sort_and_compact();

  std::string_view path(const PathRow& r) const { return {arena_.data() + r.offset, r.length}; }
  std::string_view lower(const PathRow& r) const { return {lower_.data() + r.offset, r.length}; }
  const std::vector<PathRow>& rows() const { return rows_; }
  std::size_t files() const { return files_; }
  std::size_t live() const { return live_; }
  std::size_t arena_bytes() const { return arena_.capacity() + lower_.capacity(); }

private:
  std::string arena_;
  std::string lower_;
  std::vector<PathRow> rows_;
  std::size_t files_ = 0;
  std::size_t live_ = 0;
};

}  // namespace tessarin::engine::search
