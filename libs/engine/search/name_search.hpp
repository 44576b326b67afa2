// File-name search over a folder's index: the best `limit` entries for a
// fuzzy query (fuzzy.hpp), best first; ties go to the shorter path, then to
// byte order. Without a query it lists files, shallowest first.
//
// Blocking; the caller holds the index's read lock for the call. Large
// tables are scored on several threads, all ended before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/path_table.hpp"

namespace tessarin::engine::search {

enum class FileMatchKind : std::uint8_t { Any = 0, FilesOnly = 1, Directories = 2 };

struct NameHit {
  std::string path;
  int score = 0;
  EntryKind kind = EntryKind::File;
};

std::vector<NameHit> search_names(const PathTable& table, std::string_view query, FileMatchKind kind,
                                  std::size_t limit);

}  // namespace tessarin::engine::search
