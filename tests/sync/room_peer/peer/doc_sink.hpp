// A ChatSyncSink over one CRDT document and its durable outbox in a docs
// store, for the room peer and the sync benchmarks: rows import into the
// document, batches go through the store's outbox queue (written by its
// writer thread, many per transaction), acks remove them.
//
// Safe from any thread: the document sits behind the sink's mutex; the
// store serialises its own calls.
#pragma once

#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <string>
#include <unordered_map>

#include "crdt/document.hpp"
#include "sync/chat/sink.hpp"
#include "sync/store/docs_store.hpp"

namespace tessarin::sync::testing {

class DocSink final : public ChatSyncSink {
public:
  DocSink(std::shared_ptr<DocsStore> store, std::string chat_id, crdt::Document& doc, std::mutex& doc_mutex)
      : store_(std::move(store)), chat_(std::move(chat_id)), doc_(doc), doc_mutex_(doc_mutex) {
    remover_ = std::thread([this] { remove_in_groups(); });
  }
  ~DocSink() override {
    {
      std::lock_guard lock(queued_mutex_);
      stopping_ = true;
    }
    removals_ready_.notify_one();
    remover_.join();
  }
  DocSink(const DocSink&) = delete;
  DocSink& operator=(const DocSink&) = delete;

  bool cursor_verified() override { return true; }
  void set_cursor(std::uint64_t) override {}
  Result<std::vector<ReplayBatch>> outbox_for_replay() override {
    auto rows = store_->load_outbox(chat_);
    if (!rows) return fail(Error(rows.error().text()));
    std::vector<ReplayBatch> out;
    for (auto& r : *rows) out.push_back({r.batch_id, std::string(r.bytes.begin(), r.bytes.end())});
    return out;
  }
  Result<void> persist_batch(std::string_view batch_id, std::string_view bytes) override {
    OutboxBatch batch{std::string(batch_id), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    const auto seq = store_->queue_outbox_batch(chat_, batch);
    if (seq == 0) return fail(Error::store("the store is closing"));
    std::lock_guard lock(queued_mutex_);
    queued_.emplace(std::string(batch_id), seq);
    return {};
  }
  // Acknowledged batches leave the outbox in groups, on the sink's own
  // thread: one transaction for every ack that arrived meanwhile. A crash
  // before the group lands only replays batches the room dedups.
  Result<void> remove_batch(std::string_view batch_id) override {
    {
      std::lock_guard lock(queued_mutex_);
      std::uint64_t seq = 0;
      if (auto it = queued_.find(std::string(batch_id)); it != queued_.end()) {
        seq = it->second;
        queued_.erase(it);
      }
      removals_.push_back({std::string(batch_id), seq});
    }
    removals_ready_.notify_one();
    return {};
  }
  // Waits until every removal handed over so far has landed.
  void flush_removals() {
    std::unique_lock lock(queued_mutex_);
    removals_done_.wait(lock, [&] { return removals_.empty() && !removing_; });
  }
  Result<void> mark_needs_checkpoint(std::string_view batch_id) override {
    auto r = store_->mark_needs_checkpoint(chat_, batch_id);
    if (!r) return fail(Error(r.error().text()));
    return {};
  }
  bool apply_row(std::string_view bytes, std::uint64_t) override { return import(bytes, ""); }
  bool apply_replay_row(std::string_view bytes, std::uint64_t) override {
    return import(bytes, "tessarin:transcript-replay");
  }
  Result<void> apply_checkpoint(std::string_view bytes, std::uint64_t) override {
    if (import(bytes, "tessarin:transcript-replay")) return fail(Error("checkpoint lacks causal history"));
    return {};
  }
  bool covers_frontier(std::string_view) override { return false; }
  void note_acked_seq(std::uint64_t) override {}

private:
  struct Removal {
    std::string batch_id;
    std::uint64_t queued_seq;  // 0: not queued by this sink
  };
  void remove_in_groups() {
    std::unique_lock lock(queued_mutex_);
    for (;;) {
      removals_ready_.wait(lock, [&] { return stopping_ || !removals_.empty(); });
      if (removals_.empty()) return;
      auto group = std::exchange(removals_, {});
      removing_ = true;
      lock.unlock();
      std::uint64_t last = 0;
      std::vector<std::string> ids;
      for (auto& r : group) {
        last = std::max(last, r.queued_seq);
        ids.push_back(std::move(r.batch_id));
      }
      // A batch still in the writer's queue lands first, or the delete would miss it.
      if (last > store_->outbox_done_seq()) (void)store_->flush_outbox();
      (void)store_->remove_outbox_batches(chat_, ids);
      lock.lock();
      removing_ = false;
      removals_done_.notify_all();
    }
  }

  // True when part of the row waits for history the document lacks.
  bool import(std::string_view bytes, std::string_view origin) {
    std::lock_guard lock(doc_mutex_);
    auto status = doc_.import(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), origin);
    return status && !status->pending.empty();
  }

  std::shared_ptr<DocsStore> store_;
  std::string chat_;
  crdt::Document& doc_;
  std::mutex& doc_mutex_;
  std::mutex queued_mutex_;
  std::unordered_map<std::string, std::uint64_t> queued_;  // batch id → its queue number, until removed
  std::vector<Removal> removals_;                           // under queued_mutex_
  bool removing_ = false;                                   // under queued_mutex_
  bool stopping_ = false;                                   // under queued_mutex_
  std::condition_variable removals_ready_;
  std::condition_variable removals_done_;
  std::thread remover_;  // last: it goes first
};

}  // namespace tessarin::sync::testing
