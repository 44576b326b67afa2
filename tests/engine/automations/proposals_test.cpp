// Proposed changes: the merge patch, one waiting change per automation and
// twenty in all, notes cut, secrets never carried, approval and rejection,
// and two approvals of one change at once saving it once.
#include <gtest/gtest.h>

#include <thread>

#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/automations/proposals.hpp"
#include "run_fixture.hpp"

namespace tessarin::engine::automations {
namespace {

namespace api = tessarin::api::automations;

TEST(ProposalsTest, MergePatch) {
  struct Case {
    const char* target;
    const char* patch;
    const char* result;
  };
  // Objects merge member by member, null removes a member, and arrays are replaced whole. A patch
  // that is no object replaces the target. A target that is no object starts over as an empty one,
  // so 5 patched with a null "b" gives {"a":{}} and no null is stored.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"c":2,"d":3}})", R"({"b":{"c":null,"e":4},"f":[5]})", R"({"a":1,"b":{"d":3,"e":4},"f":[5]})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"(5)", R"({"a":{"b":null}})", R"({"a":{}})"},
  };
  for (const Case& c : cases) {
    json::Value target = json::parse(c.target).value();
    json_merge_patch(target, json::parse(c.patch).value());
    EXPECT_EQ(json::write(target), c.result) << c.patch;
  }
}

TEST(ProposalsTest, WaitingChangesAndTheirResolution) {
  fixtures::RunFixture f;
  api::Automation current = f.host->save_automation(fixtures::daily_automation(), false).value();
  api::Automation proposed = current;
  proposed.name = "Nightly, later";
  // The tool carries a value in its environment so that the stored proposal can be checked for it
  // further down.
  proposed.tools = {{.kind = "mcp", .name = "gh", .command = "gh-mcp", .env = {{"TOKEN", "secret"}}}};
  const std::string long_note(600, 'n');
  auto first = propose_change(*f.host, current.id, proposed, "chat-1", std::nullopt).value();
  auto second = propose_change(*f.host, current.id, proposed, "chat-1", long_note).value();
  const DefsFile defs = f.host->store().definitions();
  ASSERT_EQ(defs.pending.size(), 1U);  // the second replaced the first
  // The replacement gets an id of its own, so an approval aimed at the first proposal cannot
  // approve the second one's content.
  EXPECT_EQ(defs.pending[0].id, second.id);
  // The 600-character note is cut to exactly 500, with no ellipsis added.
  EXPECT_EQ(defs.pending[0].note->size(), 500U);
  // The variable's name stays and only its value is blanked, so the change still shows which
  // variables the tool takes.
  EXPECT_EQ(defs.pending[0].proposed.tools[0].env.at("TOKEN"), "");
  // The notice names the automation as the proposal would call it, not by its current name.
  EXPECT_EQ(f.ops->notices.back(),
            (std::pair<std::string, std::string>{"Automation change to approve",
                                                 "An agent proposed changes to \xE2\x80\x9CNightly, later\xE2\x80\x9D"}));
  EXPECT_EQ(resolve_change(*f.host, first.id, true).error().message(), "That change is no longer pending");

  // Twenty waiting in all; one more for a waiting automation replaces its own.
  for (int i = 0; i < 19; ++i) (void)propose_change(*f.host, std::nullopt, proposed, std::nullopt, std::nullopt).value();
  // One change waits for the saved automation and 19 for new ones, which makes twenty. Proposals
  // without an automation id do not replace each other, even when identical, so each takes a
  // place.
  EXPECT_EQ(propose_change(*f.host, std::nullopt, proposed, std::nullopt, std::nullopt).error().message(),
            "Too many changes are waiting for approval");
  // This succeeds at the full count because it takes the place of the automation's own waiting
  // change and the total stays at twenty.
  const auto replaced = propose_change(*f.host, current.id, proposed, std::nullopt, std::nullopt).value();

  const auto saved = resolve_change(*f.host, replaced.id, true).value();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, current.id);
  EXPECT_EQ(f.host->store().find(current.id)->name, "Nightly, later");
  EXPECT_EQ(resolve_change(*f.host, replaced.id, true).error().message(), "That change is no longer pending");
  // The approval left 19 changes, all for new automations. Rejecting the front one leaves 18.
  const std::string rejected_id = f.host->store().definitions().pending.front().id;
  // The rejection itself succeeds; what is false is the empty optional inside the result, as no
  // automation was saved.
  EXPECT_FALSE(resolve_change(*f.host, rejected_id, false).value());
  EXPECT_EQ(f.host->store().definitions().pending.size(), 18U);
  EXPECT_EQ(propose_change(*f.host, "aut_none", proposed, std::nullopt, std::nullopt).error().message(),
            "Automation not found");
}

TEST(ProposalsTest, AFailedApprovalKeepsTheChangeWaiting) {
  fixtures::RunFixture f;
  api::Automation proposed = fixtures::daily_automation();
  const auto change = propose_change(*f.host, std::nullopt, proposed, std::nullopt, std::nullopt).value();
  // The change was valid when proposed, so approval has to validate again. When that fails the
  // change must stay in the list, or the user could not approve it once the cause is gone.
  f.ops->projects.clear();  // the project went: the save's validation fails now
  EXPECT_FALSE(resolve_change(*f.host, change.id, true));
  EXPECT_EQ(f.host->store().definitions().pending.size(), 1U);
}

TEST(ProposalsTest, TwoApprovalsAtOnceSaveTheChangeOnce) {
  fixtures::RunFixture f;
  const auto change = propose_change(*f.host, std::nullopt, fixtures::daily_automation(), std::nullopt, std::nullopt).value();
  // The counters are atomic because eight threads add to them.
  std::atomic<int> saved = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> approvers;
  for (int i = 0; i < 8; ++i)
    approvers.emplace_back([&] {
      // Taking the change off the waiting list has to be one indivisible step. It names no
      // existing automation, so a second approval getting through would show as a second
      // automation in the final count.
      auto r = resolve_change(*f.host, change.id, true);
      (r ? saved : refused)++;
    });
  // The threads use this test's locals by reference, so they must all end before the counts are
  // read and the locals go.
  for (auto& t : approvers) t.join();
  EXPECT_EQ(saved.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(f.host->store().definitions().automations.size(), 1U);
}

}  // namespace
}  // namespace tessarin::engine::automations
