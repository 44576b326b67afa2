#pragma once
// The outbox batches queued for the writer between two of its
// transactions, in queue order. A full queue holds thousands while the
// writer stores the previous lot, so each batch (its number, the chat's id,
// the batch id, the update and the failure handler its publisher shares) is
// packed into 64 KiB mapped pages instead of heap allocations: committers
// on many threads would otherwise leave the freed batches spread through
// their heaps once the lot is written. As the lot goes, a few pages are kept
// for the next lots and the rest go back to the system.
//
// A single-owner value: the writer's queue fills it under its lock and
// hands it over whole.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sync/store/docs_store.hpp"

namespace tessarin::sync {

// One batch of a lot, valid while the lot is.
struct QueuedBatch {
  std::uint64_t seq = 0;
  std::string_view doc_id;
  std::string_view batch_id;
  std::span<const std::uint8_t> bytes;
  const SharedFailureHandler* on_failure = nullptr;
};

class QueuedLot {
public:
  QueuedLot() = default;
  QueuedLot(QueuedLot&& other) noexcept;
  QueuedLot& operator=(QueuedLot&& other) noexcept;
  QueuedLot(const QueuedLot&) = delete;
  QueuedLot& operator=(const QueuedLot&) = delete;
  ~QueuedLot() { clear(); }

  void push(std::uint64_t seq, std::string_view doc_id, const OutboxBatch& batch, SharedFailureHandler on_failure);
  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  std::uint64_t last_seq() const noexcept { return last_seq_; }

  // Calls `f(const QueuedBatch&)` for each batch, in order.
  template <class F>
  void for_each(F&& f) const {
    for (const Page& page : pages_)
      for (std::size_t at = 0; at < page.used;) at += read(page.base + at, f);
  }

  void clear() noexcept;

private:
  struct Header;
  struct Page {
    std::byte* base = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
  };
  static constexpr std::size_t page_bytes = std::size_t{64} << 10;

  template <class F>
  static std::size_t read(const std::byte* record, F& f);
  static QueuedBatch view(const std::byte* record, std::size_t& length) noexcept;
  std::byte* room(std::size_t n);
  // Back to the kept pages, or to the system.
  static void release(void* page, std::size_t size) noexcept;

  std::vector<Page> pages_;
  std::size_t count_ = 0;
  std::uint64_t last_seq_ = 0;
};

template <class F>
std::size_t QueuedLot::read(const std::byte* record, F& f) {
  std::size_t length = 0;
  f(view(record, length));
  return length;
}

}  // namespace tessarin::sync
