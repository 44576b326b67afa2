// The blocking workers of the search requests, over the search host:
// SearchWorkspaceFiles (the index, or with ignored files a walk of its own),
// SearchWorkspaceContent, WarmWorkspaceSearch, and the suggestion workers
// behind SearchFiles and SearchHomeFolders.
//
// Each blocks (run it on the blocking pool) and checks its results against
// the disk: nothing that runs through a link out of the folder, lies under
// ".git" or is a temporary of an atomic save is answered.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/search/search_replies.hpp"
#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "engine/files/file_error.hpp"
#include "engine/search/search_host.hpp"

namespace tessarin::engine::search {

inline constexpr std::size_t max_query_chars = 256;

// The characters (Unicode scalar values) of a query.
std::size_t query_chars(std::string_view query);

// "query must not be empty" / "query must not exceed 256 characters" (Invalid).
std::optional<files::WorkspaceFileError> check_search_query(std::string_view query);

// The name search of `root` (canonical). `cancel` set: "workspace search cancelled".
files::FileResult<std::vector<api::WorkspaceFileMatch>> search_workspace_files(
    WorkspaceSearchHost& host, const std::string& root, std::string_view query, bool include_ignored,
    std::optional<std::uint16_t> limit, const std::atomic<bool>& cancel);

// The content search of `root`; `cancel` set: the search ends, truncated.
files::FileResult<api::ContentSearchResult> search_workspace_content(WorkspaceSearchHost& host,
                                                                     const std::string& root, std::string_view query,
                                                                     std::optional<std::uint16_t> limit,
                                                                     std::optional<std::uint16_t> per_file_limit,
                                                                     const std::atomic<bool>* cancel);

// Starts (pinned) or checks the index of `root`.
files::FileResult<api::WarmSearchReply> warm_workspace_search(WorkspaceSearchHost& host, const std::string& root);

// At most 8 files or folders of `folder`: with an empty query the
// candidates first (absolute or relative to the folder, most relevant
// first), then the index's matches.
Result<std::vector<api::FileSearchHit>> file_suggestions(WorkspaceSearchHost& host, const std::string& folder,
                                                         std::string_view query,
                                                         const std::vector<std::string>& candidates);

// Folders under the user's home folder (of `env`) for `query`, repositories
// first.
Result<api::HomeFolderSearch> home_folder_suggestions(WorkspaceSearchHost& host, std::string_view query,
                                                      std::size_t limit, const env::Environment& env);

}  // namespace tessarin::engine::search
