// The device's folders for the folder picker: one folder's sub-entries
// (`ListFolders`) and the mounted drives (`ListDrives`), and the way their
// handlers run them: on a named thread of its own, answered through a
// one-shot channel and waited for at most 6 seconds, so a hung file system
// costs a thread, never a runtime worker.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/files/workspace_file_replies.hpp"
#include "base/error.hpp"

namespace tessarin::engine::files {

// The visible (not dot-named) entries of a folder, folders first, then by
// lower-cased name; at most 500, `truncated` when more.
Result<api::FolderListing> list_folder_entries(const std::filesystem::path& folder);

// The drives of a mount table's text: the root ("System") first, then
// removable and extra volumes by name; at most 50.
std::vector<api::Drive> drives_from_mounts(std::string_view mounts);
// From /proc/mounts.
std::vector<api::Drive> list_drives();

}  // namespace tessarin::engine::files
