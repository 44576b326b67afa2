// The chat rows chat_row() decoded, kept while the replica stands still:
// its revision moves with every queued or taken-back write and every frame
// the room sends, and its row-write cursor with every row stored, so a
// change to either drops them all. Part of RegistryDoc, under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "doc/registry/row_write_log.hpp"
#include "doc/registry/tables.hpp"

namespace tessarin::registry {

struct DecodedChatRows {
  // Rows kept at most: a read of every chat in one step starts over.
  static constexpr std::size_t capacity = 256;

  RowWriteCursor cursor;
  std::uint64_t revision = 0;
  // By chat id; none for a row that is missing, deleted or malformed.
  std::map<std::string, std::optional<Chat>, std::less<>> rows;

  // Forgets every kept row unless the replica still stands where they were read.
  void settle_at(RowWriteCursor now, std::uint64_t now_revision) {
    if (now == cursor && now_revision == revision) return;
    rows.clear();
    cursor = now;
    revision = now_revision;
  }
};

}  // namespace tessarin::registry
