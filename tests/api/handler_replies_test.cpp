// The dispatcher's own reply forms: edit lease outcomes, the list replies
// and the members other streams embed (git file status, viewport, delivery
// gate, pull request summary).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/replies/embedded.hpp"
#include "api/replies/lists.hpp"
#include "api/replies/queue_edit.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"
#include "doc/records/queued_message.hpp"
#include "doc/registry/pull_requests.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;
using Case = testing::ReplyCase;

TEST(HandlerReplies, EditLeaseOutcomes) {
  // Each outcome is wrapped in the reply type it belongs to before it is written, because
  // `edit::Missing` and `edit::Lost` serve more than one reply. The outcome's name comes first in
  // the object and its own members follow at the same level, with no nested object. Times are
  // signed, so an expiry of -1 is written as it stands.
  const Case cases[] = {
      {reply_text(BeginEditReply{edit::Acquired{.lease_id = "l",
                                                .text = "hi",
                                                .attachments = {},
                                                .base_text_hash = "h",
                                                .expires_at_ms = 30000}}),
       R"({"outcome":"acquired","leaseId":"l","text":"hi","attachments":[],"baseTextHash":"h","expiresAtMs":30000})"},
      {reply_text(BeginEditReply{edit::Locked{.owner_device_id = "d2", .expires_at_ms = 7}}),
       R"({"outcome":"locked","ownerDeviceId":"d2","expiresAtMs":7})"},
      {reply_text(BeginEditReply{edit::Missing{}}), R"({"outcome":"missing"})"},
      {reply_text(RenewEditReply{edit::Renewed{.expires_at_ms = -1}}), R"({"outcome":"renewed","expiresAtMs":-1})"},
      {reply_text(RenewEditReply{edit::Lost{}}), R"({"outcome":"lost"})"},
      {reply_text(RenewEditReply{edit::Missing{}}), R"({"outcome":"missing"})"},
      {reply_text(FinishEditReply{edit::Conflict{.current_text = "theirs"}}),
       R"({"outcome":"conflict","currentText":"theirs"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  // Every other finish outcome is its name alone.
  const FinishEditReply bare[] = {edit::Committed{}, edit::Cancelled{}, edit::Discarded{},
                                  edit::Released{},  edit::Lost{},      edit::Missing{}};
  // The replies are joined without a separator, since the braces already mark where each one ends.
  // The order of `bare` must match the order of the expected text.
  std::string all;
  for (const auto& reply : bare) all += reply_text(reply);
  EXPECT_EQ(all, R"({"outcome":"committed"}{"outcome":"cancelled"}{"outcome":"discarded"})"
                 R"({"outcome":"released"}{"outcome":"lost"}{"outcome":"missing"})");
}

TEST(HandlerReplies, Lists) {
  // The nested braces build, from the outside in, the reply, its list and one element. The member
  // `is_private` is written under the key "private", a word C++ reserves. In the prompt files an
  // unset description has no key, while an empty prompt is still written as "". Empty lists and
  // maps stay in the text as [] and {}.
  const Case cases[] = {
      {reply_text(GithubReposReply{{{.full_name = "o/r",
                                     .clone_url = "https://github.com/o/r.git",
                                     .default_branch = "main",
                                     .is_private = true,
                                     .pushed_at = 1700000000}}}),
       R"({"repos":[{"fullName":"o/r","cloneUrl":"https://github.com/o/r.git","defaultBranch":"main","private":true,"pushedAt":1700000000}]})"},
      {reply_text(GithubReposReply{}), R"({"repos":[]})"},
      {reply_text(AutomationPromptFilesReply{{{.path = "p.md", .name = "p", .prompt = "do"},
                                              {.path = "q.md", .name = "q", .description = "Q", .prompt = ""}}}),
       R"({"files":[{"path":"p.md","name":"p","prompt":"do"},{"path":"q.md","name":"q","description":"Q","prompt":""}]})"},
      {reply_text(AutomationRunToolsReply{{{.name = "tessarin", .command = "tessarin-engine", .args = {"mcp"}, .env = {}}}}),
       R"({"servers":[{"name":"tessarin","command":"tessarin-engine","args":["mcp"],"env":{}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(HandlerReplies, EmbeddedMembers) {
  // An empty optional written on its own has no key to leave out, so it becomes null. A viewport
  // is written as the bare preset name or the bare number, with nothing to say which form it is;
  // the JSON type alone tells them apart. Spelling out `std::uint32_t` builds the width form
  // directly instead of relying on a conversion from int.
  const Case cases[] = {
      // A file without a previous path writes "oldPath": null.
      {reply_text(std::vector<GitFileStatus>{
           {.path = "a", .index = GitChangeKind::Added, .worktree = GitChangeKind::Unchanged},
           {.path = "b", .old_path = "c", .index = GitChangeKind::Renamed, .worktree = GitChangeKind::TypeChanged}}),
       R"([{"path":"a","oldPath":null,"index":"added","worktree":"unchanged"},)"
       R"({"path":"b","oldPath":"c","index":"renamed","worktree":"typeChanged"}])"},
      {reply_text(std::optional<Viewport>{}), "null"},
      {reply_text(std::optional<Viewport>{ViewportPreset::Tablet}), R"("tablet")"},
      {reply_text(std::optional<Viewport>{std::uint32_t{1280}}), "1280"},
      {reply_text(std::optional<doc::QueueDeliveryGate>{}), "null"},
      {reply_text(std::optional<doc::QueueDeliveryGate>{doc::gate::ReviewRequired{
           .previous_lease_id = "l", .owner_device_id = "d", .since_ms = 4, .base_text_hash = "h"}}),
       R"({"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":4,"baseTextHash":"h"})"},
      {reply_text(std::optional<registry::ChangeRequestSummary>{}), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
  std::string kinds;
  // Walks the values 0 to 8 by cast, so the check covers both the text of each kind and its
  // position: 0 must be "unchanged" and 8 "typeChanged". A kind added at the end is not covered
  // until the bound and the expected text grow with it.
  for (int i = 0; i < 9; ++i) kinds += reply_text(static_cast<GitChangeKind>(i));
  EXPECT_EQ(kinds, R"("unchanged""added""modified""deleted""renamed""copied""unmerged""untracked""typeChanged")");
  // A viewport reads back from either form; a negative width is neither.
  EXPECT_EQ(json::read<Viewport>(std::string_view(R"("mobile")")).value(), Viewport{ViewportPreset::Mobile});
  // An unquoted number selects the width form, and the comparison with a typed value shows that
  // 390 was not taken as a preset.
  EXPECT_EQ(json::read<Viewport>(std::string_view("390")).value(), Viewport{std::uint32_t{390}});
  EXPECT_FALSE(json::read<Viewport>(std::string_view("-1")));
}

}  // namespace
}  // namespace tessarin::api
