// Reading an attachment's bytes for an agent program, beneath the folder
// that holds it among those the engine gave the run
// (`RunRequest::attachment_folders`: the upload store's and the run's own).
// The file is opened from that folder's descriptor with no link followed
// below it and no name leaving it, so a link or another file put in its
// place after the message was judged leads nowhere else. A path no such
// folder holds as written is not read.
//
// Blocking, stateless, safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/regular_file.hpp"

namespace tessarin::harness {

// The bytes of the attachment `path` (at most `cap`), read beneath the
// first of `folders` that holds it as written (below the folder as given,
// or as it resolves); `outside` when none does or the path climbs out.
fs::RegularResult<std::string> read_attachment_beneath(const std::vector<std::filesystem::path>& folders,
                                                       std::string_view path, std::size_t cap = fs::no_cap);

}  // namespace tessarin::harness
