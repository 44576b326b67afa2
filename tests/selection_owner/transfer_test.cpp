// Reply decisions and the INCR transfer table, without X: the sizes from the
// server's request limit, which answer each request gets, and the table's
// capacity, restart, expiry and steps.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "selection-owner/transfer.hpp"

namespace tessarin::selection_owner {
namespace {

using namespace std::chrono_literals;

TEST(TransferSizes, FollowTheMaximumRequestLength) {
  struct Case {
    std::size_t max_request;
    std::size_t direct;
    std::size_t chunk;
  };
  const Case cases[] = {
      {262'140, 261'116, 261'116},             // no big requests
      {16 * 1024 * 1024, 261'116, 1'048'576},  // big requests
      {4'194'303ull * 4, 261'116, 1'048'576},
      {1'048'576 + 1'024, 261'116, 1'048'576},
      {1'048'576 + 1'025, 261'116, 1'048'576},
      {262'140 + 1, 261'116, 261'117},
      {2'048, 1'024, 1'024},
      {1'024, 0, 1},
      {1'000, 0, 1},
      {0, 0, 1},
  };
  for (const auto& c : cases) {
    const auto sizes = transfer_sizes(c.max_request);
    EXPECT_EQ(sizes.direct_limit, c.direct) << c.max_request;
    EXPECT_EQ(sizes.chunk_size, c.chunk) << c.max_request;
  }
}

ServedSelection selection_with(std::size_t direct_limit) {
  ServedSelection s;
  s.clipboard = 10;
  s.targets = 11;
  s.timestamp = 12;
  s.claim_time = 777;
  s.sizes = {direct_limit, 1'048'576};
  s.served = {{20, std::make_shared<const std::string>("first")},
              {21, std::make_shared<const std::string>(std::string(direct_limit + 1, 'x'))},
              {20, std::make_shared<const std::string>("second")},
              {11, std::make_shared<const std::string>("a target named TARGETS")},
              {30, std::make_shared<const std::string>(std::string(direct_limit, 'y'))}};
  return s;
}

TEST(SelectionReplies, AnswerEachKindOfRequest) {
  const auto s = selection_with(100);
  const auto list = std::get<ReplyTargets>(decide_reply(s, 10, 11));
  EXPECT_EQ(list.atoms, (std::vector<Atom>{20, 21, 20, 11, 30, 11, 12}));
  EXPECT_EQ(std::get<ReplyTimestamp>(decide_reply(s, 10, 12)).time, 777u);
  // The first of two targets of one name answers.
  EXPECT_EQ(*std::get<ReplyData>(decide_reply(s, 10, 20)).target->data, "first");
  // Exactly the limit goes directly, one byte more by INCR.
  EXPECT_EQ(std::get<ReplyData>(decide_reply(s, 10, 30)).target->data->size(), 100u);
  EXPECT_EQ(std::get<ReplyIncrStart>(decide_reply(s, 10, 21)).target->atom, 21u);
  EXPECT_TRUE(std::holds_alternative<ReplyRefuse>(decide_reply(s, 99, 20)));   // another selection
  EXPECT_TRUE(std::holds_alternative<ReplyRefuse>(decide_reply(s, 10, 55)));   // a target not held (MULTIPLE too)
  EXPECT_TRUE(std::holds_alternative<ReplyRefuse>(decide_reply(s, 99, 11)));

  // A list longer than one request may carry is refused, not sent.
  auto crowded = s;
  crowded.sizes.chunk_size = 7 * 4;
  EXPECT_EQ(std::get<ReplyTargets>(decide_reply(crowded, 10, 11)).atoms.size(), 7u);
  crowded.sizes.chunk_size = 7 * 4 - 1;
  EXPECT_TRUE(std::holds_alternative<ReplyRefuse>(decide_reply(crowded, 10, 11)));
}

TEST(TransferTableSteps, SendChunksThenTheEndMarker) {
  TransferTable table;
  const ServedTarget target{21, std::make_shared<const std::string>("abcdefghij")};
  const SteadyTime t0{};
  ASSERT_TRUE(table.begin(1, 5, target, 4, t0));
  std::string got;
  for (std::string_view want : {"abcd", "efgh", "ij"}) {
    auto step = table.advance(1, 5, t0);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->bytes, want);
    EXPECT_FALSE(step->end);
    EXPECT_EQ(step->type, 21u);
  }
  auto end = table.advance(1, 5, t0);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->end);
  EXPECT_TRUE(end->bytes.empty());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.advance(1, 5, t0).has_value());  // later deletions are ignored
  EXPECT_FALSE(table.advance(1, 6, t0).has_value());  // another property: no transfer
}

TEST(TransferTableLimits, CapacityRestartExpiryAndDestroyedRequestors) {
  TransferTable table;
  const ServedTarget target{21, std::make_shared<const std::string>("abcdefgh")};
  const SteadyTime t0{};
  for (WindowId w = 1; w <= 8; ++w) ASSERT_TRUE(table.begin(w, 5, target, 4, t0));
  EXPECT_FALSE(table.begin(9, 5, target, 4, t0));  // a ninth pair is refused
  EXPECT_FALSE(table.begin(1, 6, target, 4, t0));  // so is a new property of a known window

  // A repeated request for a known pair restarts it from offset 0.
  EXPECT_EQ(table.advance(3, 5, t0)->bytes, "abcd");
  EXPECT_TRUE(table.begin(3, 5, target, 4, t0));
  EXPECT_EQ(table.advance(3, 5, t0)->bytes, "abcd");
  EXPECT_EQ(table.size(), 8u);

  // Activity keeps a transfer; 30 whole idle seconds expire it.
  EXPECT_TRUE(table.advance(2, 5, t0 + 10s).has_value());
  table.prune(t0 + 29s + 999ms);
  EXPECT_EQ(table.size(), 8u);
  table.prune(t0 + 30s);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(table.advance(1, 5, t0 + 30s).has_value());
  EXPECT_TRUE(table.advance(2, 5, t0 + 30s).has_value());

  ASSERT_TRUE(table.begin(7, 5, target, 4, t0 + 30s));
  ASSERT_TRUE(table.begin(7, 6, target, 4, t0 + 30s));
  table.remove_requestor(7);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.advance(2, 5, t0 + 31s).has_value());
}

}  // namespace
}  // namespace tessarin::selection_owner
