// The transcript as the views hold it: each entry shared and immutable, so
// a refresh after a change rebuilds only the entries that change touched
// and hands the rest on by pointer, and the watch tells an untouched entry
// by identity before comparing any contents.
//
// Plain functions over plain values; safe from any thread.
#pragma once

#include <memory>
#include <vector>

#include "doc/records/message_entry.hpp"

namespace tessarin::engine::dochost {

using SharedMessageEntry = std::shared_ptr<const doc::SessionMessageEntry>;
using TranscriptEntries = std::vector<SharedMessageEntry>;

TranscriptEntries shared_entries(std::vector<doc::SessionMessageEntry> entries);
std::vector<doc::SessionMessageEntry> entry_values(const TranscriptEntries& entries);

// `doc::fold_continuations` over shared entries: entries that take in no
// continuation keep their identity.
TranscriptEntries fold_continuations(TranscriptEntries entries);

}  // namespace tessarin::engine::dochost
