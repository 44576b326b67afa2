#pragma once
// StoreError: the failure of a docs store call. Two kinds: the file system
// ("io: " and its text) and the database ("sqlite: " and SQLite's text).
// The carried text is also the first cause of the `Error` that
// `to_error()` builds, so a chain printed in full shows both lines.
//
// Plain values; copyable and safe to read from any thread.

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.hpp"

namespace tessarin::sync {

struct StoreError {
  enum class Kind : std::uint8_t { Io, Sqlite };
  Kind kind = Kind::Sqlite;
  // The carried error's text (SQLite's message, or the file system's).
  std::string detail;
  // SQLite's extended result code for the Sqlite kind (0 when the failure
  // did not come from SQLite itself, e.g. a refused file).
  int sqlite_code = 0;

  static StoreError io(std::string detail) { return {Kind::Io, std::move(detail), 0}; }
  static StoreError sqlite(std::string detail, int code = 0) { return {Kind::Sqlite, std::move(detail), code}; }

  // "io: X" or "sqlite: X".
  std::string text() const;
  // The display text as the message and the carried text as its cause, an
  // error of the io or sqlite kind.
  Error to_error() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// What a statement meets once its wait for another program's lock ended,
// and what a call gets that waited for the store past its deadline:
// SQLite's "database is locked" (SQLITE_BUSY).
StoreError held_store_error();

template <class T = void>
using StoreResult = std::expected<T, StoreError>;

}  // namespace tessarin::sync
