// The files the process's stores have open, known to every reader of the
// process. Closing any descriptor of a file drops every record lock the
// process holds on it, SQLite's too: a reader that opened a store's
// database, write-ahead log or shared-memory file under another name (a
// hard link in a project) and closed it again would let another program
// take the database for its own and delete the log in use. The readers of
// regular_file.hpp hold a file only by its path descriptor until this says
// it is no store's, and refuse it when it is.
//
// A store notes its database while a connection has it open; the log,
// shared-memory and journal files beside it are looked up again by name
// whenever a reader meets a file with more than one name on the store's
// device, so ones SQLite made or made again since are known too.
#pragma once

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace tessarin::fs {

// Held while a connection has the database open; the note goes with it.
class NotedStore {
 public:
  struct Entry;
  explicit NotedStore(std::shared_ptr<Entry> entry);
  NotedStore(NotedStore&&) noexcept;
  NotedStore& operator=(NotedStore&&) noexcept;
  NotedStore(const NotedStore&) = delete;
  NotedStore& operator=(const NotedStore&) = delete;
  ~NotedStore();

 private:
  std::shared_ptr<Entry> entry_;
};

// Notes the database at `database` (a regular file, not followed when it is
// a link) and the files SQLite keeps beside it.
Result<NotedStore> note_store(const std::filesystem::path& database);

// Whether the file `st` describes (by device and inode) is a noted store's
// database, log, shared-memory or journal file.
bool is_store_file(const struct stat& st);

// The names SQLite gives the files it keeps beside a database.
inline constexpr std::array<const char*, 3> beside_database{"-wal", "-shm", "-journal"};

// The text a reader refuses such a file with.
inline constexpr const char* store_file_refusal = "a file of the engine's own store";

// The file the path descriptor `held` holds, opened with `flags` through
// the calling thread's /proc name for the descriptor, which reaches the very
// inode held whatever has been put at its name since. The caller has judged
// it with is_store_file first.
Result<UniqueFd> reopen_held(int held, int flags);

// A path opened for reading as open(2) would (links followed), by way of a
// path descriptor: a store's file is refused with store_file_refusal and
// never opened.
Result<UniqueFd> open_for_reading(const std::filesystem::path& path, int flags);

}  // namespace tessarin::fs
