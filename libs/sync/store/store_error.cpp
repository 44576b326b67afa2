/*
 * Converts a StoreError to the base Error; text() goes through to_error(), so both give the same
 * wording.
 */
#include "sync/store/store_error.hpp"

#include <sqlite3.h>

namespace tessarin::sync {

std::string StoreError::text() const { return to_error().message(); }

Error StoreError::to_error() const {
  return kind == Kind::Io ? Error::io(Error(detail)) : Error::sqlite(Error(detail));
}

StoreError held_store_error() { return StoreError::sqlite("database is locked", SQLITE_BUSY); }

}  // namespace tessarin::sync
