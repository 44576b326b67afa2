// The params of the workspace file methods (`ListWorkspaceDirectory`,
// `ReadWorkspaceFile`, `ReadWorkspaceImage`, `WriteWorkspaceFile`,
// `MoveWorkspaceEntry`, `DeleteWorkspaceEntry`, `WatchWorkspaceFiles`) and
// of the folder browser (`ListFolders`). Every workspace request carries the
// members of `WorkspaceTarget` flattened into it; the search methods reuse
// that record.
//
// Plain values, safe to read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/methods/door_findings.hpp"
#include "base/json/record.hpp"

namespace tessarin::api {

// Which folder a workspace request means: exactly one of a chat or a space,
// and with a space optionally one of its checkouts.
struct WorkspaceTarget {
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> checkout_path;
  // Not read from the params: the places the bound check read of the
  // target's folders, put here by the arm (dispatch::make_arm), so that the
  // target resolves to the place that was judged.
  std::vector<NamedPlace> judged = {};
};
TESSARIN_JSON_RECORD(WorkspaceTarget, "WorkspaceTarget", (chat_id, "chatId", default_absent),
                     (space_id, "spaceId", default_absent), (checkout_path, "checkoutPath", default_absent));

// The kind of a listed entry, its own type (links not followed).
enum class EntryKind { File, Directory, Symlink };
TESSARIN_JSON_ENUM(EntryKind, (File, "file"), (Directory, "directory"), (Symlink, "symlink"));

enum class WriteEncoding { Utf8, Utf8Bom };
TESSARIN_JSON_ENUM(WriteEncoding, (Utf8, "utf8"), (Utf8Bom, "utf8Bom"));

enum class WriteLineEnding { Lf, Crlf };
TESSARIN_JSON_ENUM(WriteLineEnding, (Lf, "lf"), (Crlf, "crlf"));

struct ListWorkspaceDirectoryRequest {
  WorkspaceTarget target;
  std::string directory;  // the root when empty
  std::optional<std::string> cursor;
  bool include_ignored = false;
};
TESSARIN_JSON_RECORD(ListWorkspaceDirectoryRequest, "ListWorkspaceDirectoryRequest", (target, "target", flatten),
                     (directory, "directory", defaulted), (cursor, "cursor", optional),
                     (include_ignored, "includeIgnored", defaulted));

struct ReadWorkspaceFileRequest {
  WorkspaceTarget target;
  std::string path;
};
TESSARIN_JSON_RECORD(ReadWorkspaceFileRequest, "ReadWorkspaceFileRequest", (target, "target", flatten),
                     (path, "path", required));

struct ReadWorkspaceImageRequest {
  WorkspaceTarget target;
  std::string path;
  std::string expected_checkout_id;
  std::uint64_t offset = 0;
  std::optional<std::string> expected_content_hash;
};
TESSARIN_JSON_RECORD(ReadWorkspaceImageRequest, "ReadWorkspaceImageRequest", (target, "target", flatten),
                     (path, "path", required), (expected_checkout_id, "expectedCheckoutId", required),
                     (offset, "offset", required, usize), (expected_content_hash, "expectedContentHash", optional));

struct WriteWorkspaceFileRequest {
  WorkspaceTarget target;
  std::string expected_checkout_id;
  std::string path;
  std::string text;
  std::string expected_content_hash;
  WriteEncoding encoding = WriteEncoding::Utf8;
  WriteLineEnding line_ending = WriteLineEnding::Lf;
};
TESSARIN_JSON_RECORD(WriteWorkspaceFileRequest, "WriteWorkspaceFileRequest", (target, "target", flatten),
                     (expected_checkout_id, "expectedCheckoutId", required), (path, "path", required),
                     (text, "text", required), (expected_content_hash, "expectedContentHash", required),
                     (encoding, "encoding", required), (line_ending, "lineEnding", required));

struct MoveWorkspaceEntryRequest {
  WorkspaceTarget target;
  std::string operation_id;
  std::string expected_checkout_id;
  std::string source_path;
  std::string destination_path;
  std::string expected_source_revision;
  EntryKind expected_kind = EntryKind::File;
};
TESSARIN_JSON_RECORD(MoveWorkspaceEntryRequest, "MoveWorkspaceEntryRequest", (target, "target", flatten),
                     (operation_id, "operationId", required), (expected_checkout_id, "expectedCheckoutId", required),
                     (source_path, "sourcePath", required), (destination_path, "destinationPath", required),
                     (expected_source_revision, "expectedSourceRevision", required),
                     (expected_kind, "expectedKind", required));

struct DeleteWorkspaceEntryRequest {
  WorkspaceTarget target;
  std::string operation_id;
  std::string expected_checkout_id;
  std::string path;
  std::string expected_source_revision;
  EntryKind expected_kind = EntryKind::File;
  bool recursive = false;
};
TESSARIN_JSON_RECORD(DeleteWorkspaceEntryRequest, "DeleteWorkspaceEntryRequest", (target, "target", flatten),
                     (operation_id, "operationId", required), (expected_checkout_id, "expectedCheckoutId", required),
                     (path, "path", required), (expected_source_revision, "expectedSourceRevision", required),
                     (expected_kind, "expectedKind", required), (recursive, "recursive", required));

struct WatchWorkspaceFilesRequest {
  WorkspaceTarget target;
};
TESSARIN_JSON_RECORD(WatchWorkspaceFilesRequest, "WatchWorkspaceFilesRequest", (target, "target", flatten));

struct ListFoldersParams {
  std::optional<std::string> path;
};
TESSARIN_JSON_RECORD(ListFoldersParams, "ListFoldersParams", (path, "path", optional));

}  // namespace tessarin::api
