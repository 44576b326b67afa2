// Reading an attachment's bytes for an agent program, as the run's reach
// (`RunRequest::attachment_reach`) allows. A file of the upload store is
// read beneath the store's folder that holds it. The person's own file is
// read where it lies, from "/" with no link followed on the way, unless it
// lies in the engine's data folder. An agent's file (judged at the door)
// is read only beneath the store's folders or the run's own folder, with no
// link followed below that folder. Either way a link or another file put in
// its place after the message was judged leads nowhere else, the file is
// opened once and its bytes are what is handed on; a path read nowhere is
// handed on by its path alone.
//
// Blocking (it resolves the reach's folders as it reads), stateless, safe
// from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs/regular_file.hpp"
#include "doc/records/run_request.hpp"

namespace tessarin::harness {

// The bytes of the attachment `path` (at most `cap`) as `reach` allows;
// `outside` when it allows none of it, or the path climbs out.
fs::RegularResult<std::string> read_attachment(const doc::AttachmentReach& reach, std::string_view path,
                                               std::size_t cap = fs::no_cap);

// `reach` for an input attached by `by` (a later message of the run).
doc::AttachmentReach attached_by(doc::AttachmentReach reach, doc::AttachedBy by);

}  // namespace tessarin::harness
