// Reading a large registry snapshot on several threads: its "rows" array is
// cut at row boundaries into pieces of about equal size, each read as an
// array of its own, and the rest of the text read with that array empty.
// A pure function, safe from any thread; it blocks while its threads work.
#pragma once

#include <optional>
#include <string_view>

#include "doc/registry/records.hpp"

namespace tessarin::registry {

// The size of a piece; a snapshot under four pieces is read whole, on the
// calling thread.
inline constexpr std::size_t snapshot_piece_bytes = 512 << 10;

// The state `text` holds, read in pieces; none when the text is small, is
// not laid out as snapshot_text() writes it (the "rows" array the first
// array of the text, "pending" right after it) or any piece fails to read:
// the caller then reads the text whole, which gives the reading error. A
// cut never lands inside a row unnoticed: a piece that does not start and
// end between two rows is no JSON array of rows, and fails.
std::optional<PersistedState> read_snapshot_in_pieces(std::string_view text);

}  // namespace tessarin::registry
