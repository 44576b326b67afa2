// The replies of the search methods.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/files/workspace_file_params.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

// One entry of SearchWorkspaceFiles, best first.
struct WorkspaceFileMatch {
  std::string path;
  std::string name;
  EntryKind kind = EntryKind::File;
  // Signed, so the type admits scores below zero; the initial 0 is not a lower bound.
  std::int64_t score = 0;
};
TESSARIN_JSON_RECORD(WorkspaceFileMatch, "WorkspaceFileMatch", (path, "path", required), (name, "name", required),
                     (kind, "kind", required), (score, "score", required));

// One matching line of SearchWorkspaceContent: `line` from 1, `column` the
// byte column of the first match from 1, `ranges` [start, end) byte offsets
// into `preview`.
struct ContentMatch {
  std::string path;
  // Counting starts at 1, so the initial 0 names no line and a producer has to set it. The same
  // holds for column.
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string preview;
  // Each inner list is one match as two numbers, start and end; the type itself does not enforce
  // that length. For the preview "foo bar foo" and the query "foo" the value is [[0,3],[8,11]].
  // These offsets count from 0 while column counts from 1, so in a preview that begins where its
  // line begins, offset 8 is column 9. Both count bytes, not characters.
  std::vector<std::vector<std::uint32_t>> ranges;
};
TESSARIN_JSON_RECORD(ContentMatch, "ContentMatch", (path, "path", required), (line, "line", required),
                     (column, "column", required), (preview, "preview", required), (ranges, "ranges", required));

struct ContentSearchResult {
  std::vector<ContentMatch> matches;
  bool truncated = false;
  bool indexing = false;
};
// Both flags are required, so a result without matches still states them and a client need not
// guess why the list is empty.
TESSARIN_JSON_RECORD(ContentSearchResult, "ContentSearchResult", (matches, "matches", required),
                     (truncated, "truncated", required), (indexing, "indexing", required));

enum class WarmSearchState { Building, Ready };
TESSARIN_JSON_ENUM(WarmSearchState, (Building, "building"), (Ready, "ready"));

struct WarmSearchReply {
  // Starts as Building, so a reply nobody filled in does not claim that the search is ready.
  WarmSearchState state = WarmSearchState::Building;
};
TESSARIN_JSON_RECORD(WarmSearchReply, "WarmSearchReply", (state, "state", required));

struct HomeFolderMatch {
  std::string path;
  std::string relative;
  bool is_repo = false;
};
TESSARIN_JSON_RECORD(HomeFolderMatch, "HomeFolderMatch", (path, "path", required), (relative, "relative", required),
                     (is_repo, "isRepo", required));

struct HomeFolderSearch {
  std::vector<HomeFolderMatch> matches;
  bool indexing = false;
};
TESSARIN_JSON_RECORD(HomeFolderSearch, "HomeFolderSearch", (matches, "matches", required),
                     (indexing, "indexing", required));

// One entry of SearchFiles.
struct FileSearchHit {
  std::string path;
  bool is_dir = false;
};
TESSARIN_JSON_RECORD(FileSearchHit, "FileSearchHit", (path, "path", required), (is_dir, "isDir", required));

}  // namespace tessarin::api
