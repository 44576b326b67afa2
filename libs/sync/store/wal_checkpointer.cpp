/*
 * Turns the writer's commits into background checkpoints. `on_commit` runs inside a commit and,
 * between the two thresholds, only sets `wanted_` and wakes the thread in `run`, which does the
 * copying through `own_`. The flags are under `mu_`, held briefly; `running_mu_` is held for a
 * whole checkpoint, so `pause` can wait without blocking commits.
 */
#include "sync/store/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <string>

#include "base/log/log.hpp"

namespace tessarin::sync {

namespace {
constexpr std::string_view log_target = "tessarin_sync::store";
}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(std::unique_ptr<Connection> own, sqlite3* writer) {
  std::unique_ptr<WalCheckpointer> checkpointer(new WalCheckpointer(std::move(own), writer));
  sqlite3_wal_hook(writer, &WalCheckpointer::on_commit, checkpointer.get());
  return checkpointer;
}

// `thread_` is declared last in the class, so `run` starts with the other fields already
// initialised.
WalCheckpointer::WalCheckpointer(std::unique_ptr<Connection> own, sqlite3* writer)
    : own_(std::move(own)), writer_(writer), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() { detach(); }

void WalCheckpointer::detach() {
  if (writer_) {
    sqlite3_wal_hook(writer_, nullptr, nullptr);
    writer_ = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::unique_lock<std::mutex> WalCheckpointer::pause() { return std::unique_lock(running_mu_); }

int WalCheckpointer::checkpoints() const {
  std::lock_guard lock(mu_);
  return checkpoints_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  if (frames < threshold_frames) return SQLITE_OK;
  if (frames >= writer_frames) {
    // Busy while the thread checkpoints: the next commit tries again.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto& checkpointer = *static_cast<WalCheckpointer*>(self);
  {
    std::lock_guard lock(checkpointer.mu_);
    // One pending request is enough: the checkpoint it leads to starts later and sees this
    // commit's frames too.
    if (checkpointer.wanted_) return SQLITE_OK;
    checkpointer.wanted_ = true;
  }
  checkpointer.wake_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    if (stopping_) return;
    // Cleared before the checkpoint, so a commit arriving during it can ask for another round.
    wanted_ = false;
    // Released while copying; otherwise `on_commit` would block the writer on `mu_`.
    lock.unlock();
    // Passive: copies what no reader still needs and waits for nobody; the
    // next writer starts the log afresh once all of it is back.
    int frames = 0;
    int copied = 0;
    std::unique_lock running(running_mu_);
    const int rc = sqlite3_wal_checkpoint_v2(own_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    running.unlock();
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
      LOG_WARN(log_target, "docs store: WAL checkpoint failed", {"reason", "background"},
               {"error", std::string(sqlite3_errmsg(own_->raw()))});
    lock.lock();
    ++checkpoints_;
  }
}

}  // namespace tessarin::sync
