// The params of the search methods: SearchWorkspaceFiles,
// SearchWorkspaceContent and WarmWorkspaceSearch (each with the workspace
// target's keys in the same object), SearchHomeFolders and SearchFiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/files/workspace_file_params.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

struct SearchWorkspaceFilesRequest {
  WorkspaceTarget target;
  std::string query;
  bool include_ignored = false;
  std::optional<std::uint16_t> limit;
};
TESSARIN_JSON_RECORD(SearchWorkspaceFilesRequest, "SearchWorkspaceFilesRequest", (target, "target", flatten),
                     (query, "query", required), (include_ignored, "includeIgnored", defaulted),
                     (limit, "limit", optional));

struct SearchWorkspaceContentRequest {
  WorkspaceTarget target;
  std::string query;
  std::optional<std::uint16_t> limit;
  std::optional<std::uint16_t> per_file_limit;
};
TESSARIN_JSON_RECORD(SearchWorkspaceContentRequest, "SearchWorkspaceContentRequest", (target, "target", flatten),
                     (query, "query", required), (limit, "limit", optional),
                     (per_file_limit, "perFileLimit", optional));

struct WarmWorkspaceSearchRequest {
  WorkspaceTarget target;
};
TESSARIN_JSON_RECORD(WarmWorkspaceSearchRequest, "WarmWorkspaceSearchRequest", (target, "target", flatten));

struct SearchHomeFoldersRequest {
  std::string query;
  std::optional<std::uint16_t> limit;
};
TESSARIN_JSON_RECORD(SearchHomeFoldersRequest, "SearchHomeFoldersRequest", (query, "query", required),
                     (limit, "limit", default_absent));

// `chatId`, `spaceId` and `path` name the folder like a workspace target
// (`path` is the space's checkout).
struct FileSearchParams {
  std::string query;
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> path;
};
TESSARIN_JSON_RECORD(FileSearchParams, "FileSearchParams", (query, "query", required),
                     (chat_id, "chatId", default_absent), (space_id, "spaceId", default_absent),
                     (path, "path", default_absent));

}  // namespace tessarin::api
