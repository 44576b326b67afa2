#pragma once
// Keeps the docs store's write-ahead log short without a writer waiting for
// it. SQLite's own automatic checkpoint runs inside the commit that takes
// the log past its threshold: that commit, and with it the store's
// connection lock, then waits while pages are copied back and the database
// file is flushed (several milliseconds, more on a busy disk), so an outbox
// write and every call waiting for it stall now and then. Here the store's
// connection only reports the log's length after each commit (its WAL
// hook, in place of the automatic checkpoint); once it reaches
// `threshold_frames`, a thread of this object runs a passive checkpoint on
// a connection of its own, which writers and readers do not wait for
// (past `writer_frames` the committing connection checkpoints, see there).
//
// The connection given to `start` must outlive the checkpointer's hook:
// `detach` (also run by the destructor) removes it, then stops the thread.
// Thread-safe.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "sync/store/connection.hpp"

struct sqlite3;

namespace tessarin::sync {

class WalCheckpointer {
public:
  // SQLite's default automatic checkpoint point (pages of the log).
  static constexpr int threshold_frames = 1000;
  // A log that commits without a pause keep growing is never all copied
  // back between two of them, so it never starts afresh: past this length
  // the committing connection checkpoints it itself, as SQLite would (with
  // little left to copy), and the next commit starts the log again.
  static constexpr int writer_frames = 4 * threshold_frames;

  // Checkpoints on `own`, a second connection to the store's file set up
  // as the store's (it flushes the database as the store's connection
  // would, and cuts an overgrown log back); hooks `writer`.
  static std::unique_ptr<WalCheckpointer> start(std::unique_ptr<Connection> own, sqlite3* writer);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Removes the hook from the writer's connection and ends the thread
  // after a checkpoint under way. Idempotent.
  void detach();

  // Holds the thread's checkpoints back while the caller checkpoints the
  // log itself (a truncating checkpoint would find the log busy); waits for
  // one under way.
  std::unique_lock<std::mutex> pause();

  // Checkpoints run so far (for the tests).
  int checkpoints() const;

private:
  WalCheckpointer(std::unique_ptr<Connection> own, sqlite3* writer);
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  std::unique_ptr<Connection> own_;
  sqlite3* writer_;
  std::mutex running_mu_;  // held by the thread while it checkpoints
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool wanted_ = false;    // under mu_
  bool stopping_ = false;  // under mu_
  int checkpoints_ = 0;    // under mu_
  std::thread thread_;
};

}  // namespace tessarin::sync
