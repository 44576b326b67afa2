// A ChatSyncSink for the client's tests: records every call, applies rows
// to a list, and fails or parks on request. Safe from any thread.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sync/chat/sink.hpp"

namespace tessarin::sync::testing {

struct RecordingSink final : ChatSyncSink {
  mutable std::mutex mutex;
  bool verified = true;
  bool fail_persist = false;
  bool fail_remove = false;
  bool fail_mark = false;
  std::set<std::uint64_t> park_seqs;  // rows refused for missing history
  std::vector<ReplayBatch> outbox;
  std::vector<std::string> marked;
  std::vector<std::string> removed;
  struct Applied {
    std::string bytes;
    std::uint64_t seq;
    bool replay;
  };
  std::vector<Applied> rows;
  std::vector<std::string> checkpoints;
  std::vector<std::uint64_t> cursors_set;
  std::uint64_t acked = 0;
  bool covers = false;
  std::size_t parked = 0;               // what parked_changes answers
  std::string unsynced;                // what export_unsynced answers
  std::vector<std::string> exported;  // the frontiers it was asked for
  std::function<void()> before_checkpoint;  // runs first in each checkpoint import

  bool cursor_verified() override { return verified; }
  void set_cursor(std::uint64_t c) override {
    std::lock_guard lock(mutex);
    cursors_set.push_back(c);
  }
  Result<std::vector<ReplayBatch>> outbox_for_replay() override {
    std::lock_guard lock(mutex);
    return outbox;
  }
  Result<void> persist_batch(std::string_view id, std::string_view bytes) override {
    std::lock_guard lock(mutex);
    if (fail_persist) return fail(Error::store("disk full"));
    if (std::none_of(outbox.begin(), outbox.end(), [&](const ReplayBatch& b) { return b.batch_id == id; }))
      outbox.push_back({std::string(id), std::string(bytes)});
    return {};
  }
  Result<void> remove_batch(std::string_view id) override {
    std::lock_guard lock(mutex);
    if (fail_remove) return fail(Error::store("locked"));
    removed.emplace_back(id);
    std::erase_if(outbox, [&](const ReplayBatch& b) { return b.batch_id == id; });
    return {};
  }
  Result<void> mark_needs_checkpoint(std::string_view id) override {
    std::lock_guard lock(mutex);
    if (fail_mark) return fail(Error::store("read-only"));
    marked.emplace_back(id);
    return {};
  }
  bool apply_row(std::string_view bytes, std::uint64_t seq) override { return applied(bytes, seq, false); }
  bool apply_replay_row(std::string_view bytes, std::uint64_t seq) override { return applied(bytes, seq, true); }
  Result<void> apply_checkpoint(std::string_view bytes, std::uint64_t) override {
    // On the blocking pool; the lock is not held, so the test can look on.
    if (before_checkpoint) before_checkpoint();
    std::lock_guard lock(mutex);
    checkpoints.emplace_back(bytes);
    return {};
  }
  bool covers_frontier(std::string_view) override { return covers; }
  std::size_t parked_changes() override {
    std::lock_guard lock(mutex);
    return parked;
  }
  Result<std::string> export_unsynced(std::string_view frontier) override {
    std::lock_guard lock(mutex);
    exported.emplace_back(frontier);
    return unsynced;
  }
  void note_acked_seq(std::uint64_t seq) override {
    std::lock_guard lock(mutex);
    acked = std::max(acked, seq);
  }

  std::vector<std::string> row_bytes() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.bytes);
    return out;
  }

private:
  bool applied(std::string_view bytes, std::uint64_t seq, bool replay) {
    std::lock_guard lock(mutex);
    if (park_seqs.contains(seq)) return true;
    rows.push_back({std::string(bytes), seq, replay});
    return false;
  }
};

}  // namespace tessarin::sync::testing
