// The files a chat touched lately, for the suggestions of an empty file
// search: the paths of its file tools, newest first, then the changed files
// of its checkout's published diff.
//
// recent_chat_files is a plain function over copies of what it reads; the
// link built by chat_recent_files reads the chat, its row and the diffs
// under their own locks, from any thread (it blocks while it opens the
// chat).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "doc/records/message_entry.hpp"
#include "doc/registry/tables.hpp"
#include "engine/diffs/diff_sync.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/search/search_methods.hpp"

namespace tessarin::engine::diffs {

inline constexpr std::size_t recent_files_cap = 32;

// At most `recent_files_cap` distinct paths: from the newest message to the
// oldest, each message's parts from the last, the path of a read, write or
// edit, and of a patch or search that names one (blank paths skipped); then
// the changed files of the diff whose checkout id is the row's
// `checkoutId`, else whose folder is the row's `cwd`, joined to that folder.
std::vector<std::string> recent_chat_files(const std::vector<doc::SessionMessageEntry>& messages,
                                           const std::optional<registry::Chat>& row,
                                           const std::vector<PublishedDiff>& diffs);

// The same for a chat of this engine, for the file search; holds the
// services weakly (a chat it cannot open or read, or a service gone, gives
// fewer paths).
std::shared_ptr<search::ChatRecentFiles> chat_recent_files(std::shared_ptr<dochost::DocHost> docs,
                                                           std::shared_ptr<workspace::WorkspaceHost> registry,
                                                           std::shared_ptr<DiffSync> diffs);

}  // namespace tessarin::engine::diffs
