// A lot of queued outbox batches: every batch reads back as queued, in
// order, across page boundaries and for batches larger than a page; the
// failure handlers live exactly as long as the lot (or the lot it moved to).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sync/store/queued_lot.hpp"

namespace tessarin::sync {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, int seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(seed));
  return out;
}

TEST(QueuedLot, BatchesReadBackInOrderAcrossPagesAndLargeBatches) {
  struct Case {
    std::string doc;
    OutboxBatch batch;
  };
  std::vector<Case> cases;
  // Sizes around a page's end and past it, empty parts, and thousands of
  // small ones in between.
  const std::size_t sizes[] = {0, 1, 85, 65'000, 65'536, 200'000, 7};
  for (int i = 0; i < 3000; ++i) {
    std::size_t n = i % 500 == 0 ? sizes[static_cast<std::size_t>(i / 500) % std::size(sizes)] : 60 + i % 50;
    cases.push_back(Case{i % 7 == 0 ? std::string() : "chat-" + std::to_string(i % 12),
                         OutboxBatch{i % 11 == 0 ? std::string() : new_batch_id(), bytes_of(n, i)}});
  }
  auto handler = std::make_shared<const OutboxFailureHandler>([](const OutboxBatch&, const StoreError&) {});
  QueuedLot lot;
  EXPECT_TRUE(lot.empty());
  for (std::size_t i = 0; i < cases.size(); ++i) lot.push(100 + i, cases[i].doc, cases[i].batch, handler);
  EXPECT_EQ(lot.size(), cases.size());
  EXPECT_EQ(lot.last_seq(), 100 + cases.size() - 1);
  EXPECT_EQ(handler.use_count(), static_cast<long>(cases.size()) + 1);

  QueuedLot moved = std::move(lot);
  EXPECT_TRUE(lot.empty());  // NOLINT(bugprone-use-after-move): a moved lot is empty
  std::size_t i = 0;
  moved.for_each([&](const QueuedBatch& b) {
    ASSERT_LT(i, cases.size());
    EXPECT_EQ(b.seq, 100 + i);
    EXPECT_EQ(b.doc_id, cases[i].doc);
    EXPECT_EQ(b.batch_id, cases[i].batch.batch_id);
    EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), cases[i].batch.bytes.begin(), cases[i].batch.bytes.end()))
        << "batch " << i;
    EXPECT_EQ(*b.on_failure, handler);
    ++i;
  });
  EXPECT_EQ(i, cases.size());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(handler.use_count(), 1);
}

}  // namespace
}  // namespace tessarin::sync
