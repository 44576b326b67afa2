// The blocking work of the workspace file methods, one function per
// request kind, each given a resolved root and checked paths. WorkspaceFiles
// runs them on the blocking pool; tests and benchmarks call them directly.
//
// No shared state; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "api/files/workspace_file_params.hpp"
#include "api/files/workspace_file_replies.hpp"
#include "engine/files/fan_out.hpp"
#include "engine/files/file_error.hpp"
#include "engine/files/workspace_files.hpp"
#include "engine/files/workspace_path.hpp"

namespace tessarin::engine::files {

FileResult<api::WorkspaceFileText> read_text_file(const std::filesystem::path& root, const WorkspacePath& rel,
                                                  const CancelFlag& cancel);

FileResult<api::WorkspaceImageChunk> read_image_chunk(const std::filesystem::path& root, const WorkspacePath& rel,
                                                      const api::ReadWorkspaceImageRequest& request);

// One page of a folder's listing (without checkout id and capabilities);
// a large folder is looked at with the helpers of `fan_out` as well.
FileResult<api::DirectoryListing> list_directory_page(const std::filesystem::path& root, const WorkspacePath& directory,
                                                      bool include_ignored, const std::optional<std::string>& cursor,
                                                      const CancelFlag& cancel, const FanOut& fan_out = FanOut());

// ---- moves and deletes ----

struct MutationRejection {
  api::RejectionReason reason = api::RejectionReason::InvalidDestination;
  std::string message;
};

struct MutationSource {
  WorkspacePath path;
  struct stat meta {};
};

// The source of a move or delete as the caller last saw it: canonical
// spelling, a real parent folder, a file or folder (no link), and the same
// revision and kind.
std::variant<MutationSource, MutationRejection> check_mutation_source(const std::filesystem::path& root,
                                                                      std::string_view path,
                                                                      std::string_view expected_revision,
                                                                      api::EntryKind expected_kind);

// Renames `from` to `to` below the root through folder descriptors opened
// without following links, never replacing an existing entry.
std::optional<MutationRejection> rename_no_replace(const std::filesystem::path& root, const WorkspacePath& from,
                                                   const WorkspacePath& to);

MutationRejection rejection_of(const WorkspaceFileError& e);
MutationRejection rejection_of_errno(int err);

// Whether the folder holds more than 8000 folders (links not followed).
bool exceeds_watch_budget(const std::filesystem::path& root);

}  // namespace tessarin::engine::files
