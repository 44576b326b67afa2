// Copying a chat's run journal files from the local profile into the
// account's journals folder.
//
// The source is opened without following a link, so a link planted among
// the local profile's journals never makes the import read a file outside
// them; names are the journal rule's (the chat id escaped), so no chat id
// leads outside either folder. The copy appears whole or not at all and
// never replaces a file of the account. Blocking; stateless.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace tessarin::engine::local_import {

struct JournalCopy {
  bool journal = false;  // the ".jsonl" file was copied
  bool resume = false;   // the ".resume" file was copied
};

// Copies the chat's ".jsonl" and ".resume" files from `from_dir` to `to_dir`
// (created when missing) where the local profile has a regular file and the
// account has none. Fails with "io: " and the system's text.
Result<JournalCopy> copy_journal_files(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir,
                                       std::string_view chat_id);

}  // namespace tessarin::engine::local_import
