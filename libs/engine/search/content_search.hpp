// Content search over the files of a folder's index, with RE2.
//
// Query syntax: the query is an RE2 regular expression when it compiles as
// one, else it is searched as literal text; it is case-insensitive unless it
// holds an upper-case letter. `^` and `$` match at line ends. A match is one
// line: `line` counts from 1, `column` is the byte offset of the line's first
// match counted from 1, and `ranges` are the matched spans as byte offsets
// into `preview` (the line without its leading white space; a line longer
// than 2 KiB is cut to a window around its first match).
//
// Files are read beneath the folder's handle without following any link
// (fs::open_regular_beneath), only when they are regular files no larger than the cap,
// and never past the size they had when opened; files holding a NUL byte are
// taken as binary and skipped. The files are searched in index order on
// several threads started for the search, each opening them in a table of
// descriptors of its own (fs::own_descriptor_table); matches come back in
// that order, at most `per_file` per file and `limit` in all. The search stops at the limit, when its time budget
// runs out, or when `cancel` is set; every thread has ended when it returns.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "engine/search/path_table.hpp"

namespace tessarin::engine::search {

struct ContentOptions {
  std::size_t limit = 100;
  std::size_t per_file = 3;
  std::uint64_t max_file_bytes = 10 * 1024 * 1024;
  std::chrono::milliseconds budget{2000};
  std::reference_wrapper<const rt::Clock> clock;  // times the budget
  const std::atomic<bool>* cancel = nullptr;
  unsigned threads = 0;  // 0: search_threads()
};

struct ContentMatch {
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string preview;
  std::vector<std::array<std::uint32_t, 2>> ranges;
};

struct ContentResult {
  std::vector<ContentMatch> matches;
  bool truncated = false;  // stopped before every file was searched, or more matches than `limit`
  bool cancelled = false;
};

// Searches the live files of `table`, whose paths are below `root`.
Result<ContentResult> search_content(const std::string& root, const PathTable& table, std::string_view query,
                                     const ContentOptions& options);

}  // namespace tessarin::engine::search
