// Tool payloads a turn keeps in full until their sidecars are stored: which
// results keep them, which finished replies still hold them, and their
// replacement by references, which only happens while the part still
// holds exactly what was stored.
#include <gtest/gtest.h>

#include "base/runtime/clock.hpp"
#include "chat_test_util.hpp"
#include "doc/chat/tool_payloads.hpp"
#include "doc/records/turn_message.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// Exactly at the threshold, which is inclusive: this is kept, while the output one byte shorter in
// the table below is not.
const std::string big(sidecar_output_min_bytes, 'x');
// The new text adds two lines to the old one, so the line counts have something to record.
const ToolDiff change{"src/a.cpp", std::string("one\n"), "one\ntwo\nthree\n"};

part::Tool open_tool(std::string id) {
  part::Tool t;
  t.id = std::move(id);
  t.call = tool::Exec{"run"};
  return t;
}

TEST(ToolPayloads, AResultKeepsLargeOutputsAndEveryDiff) {
  struct Case {
    std::string name;
    std::optional<std::string> output;
    std::optional<ToolDiff> diff;
    bool kept;
    // What the part's output must hold afterwards. It can be unset although something was kept, as
    // when a diff arrives with the short output "ok".
    std::optional<std::string> kept_output;
  };
  // Ten bytes over the threshold but nothing except newlines, which shows that size alone does not
  // get an output kept.
  const std::string blank_big(sidecar_output_min_bytes + 10, '\n');
  const std::string just_short(sidecar_output_min_bytes - 1, 'y');
  const std::vector<Case> cases = {
      {"large output", big, std::nullopt, true, big},
      {"short output", just_short, std::nullopt, false, std::nullopt},
      {"large but blank", blank_big, std::nullopt, false, std::nullopt},
      {"diff with short output", std::string("ok"), change, true, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second tool is a bystander: a result addressed to "t1" must leave its output and diff
    // unset.
    std::vector<MessagePart> parts{MessagePart(open_tool("t1")), MessagePart(open_tool("t2"))};
    event::ToolResult result{"t1", false, c.output, c.diff};
    TurnMessage folded;
    folded.parts = parts;
    // The event is folded in first, and the payloads are then put on the part it has updated. The
    // returned flag is true when either the output or the diff was kept.
    folded.apply_event(AgentEvent(result));
    EXPECT_EQ(keep_tool_payloads(folded.parts, result), c.kept);
    const auto& t1 = std::get<part::Tool>(folded.parts[0]);
    EXPECT_EQ(t1.output, c.kept_output);
    EXPECT_EQ(t1.diff, c.diff);
    EXPECT_TRUE(t1.resolved);
    if (c.diff) {
      EXPECT_TRUE(t1.diff_stats);  // the fold's line counts stay
    }
    const auto& t2 = std::get<part::Tool>(folded.parts[1]);
    EXPECT_FALSE(t2.output);
    EXPECT_FALSE(t2.diff);
  }
  // A result for no part keeps nothing.
  std::vector<MessagePart> parts{MessagePart(open_tool("t1"))};
  // Both payloads would qualify by themselves, so the unmatched part id is what makes this false.
  EXPECT_FALSE(keep_tool_payloads(parts, event::ToolResult{"other", false, big, change}));
}

struct Reply {
  std::string id;
  std::string device = "dev-a";
  MessageStatus status = MessageStatus::Complete;
  std::vector<MessagePart> parts;
};

part::Tool resolved_tool(std::string id, std::optional<std::string> output, std::optional<ToolDiff> diff = {}) {
  auto t = open_tool(std::move(id));
  t.resolved = true;
  t.output = std::move(output);
  t.diff = std::move(diff);
  // The stats are computed from the diff, so the part looks like one whose result was folded in,
  // and they can be compared after the diff itself has been replaced.
  if (t.diff) t.diff_stats = std::vector<ToolDiffStat>{diff_stat_from_diff(*t.diff)};
  return t;
}

void write(ChatDoc& doc, const Reply& reply) {
  auto began = doc.begin_message(reply.id, reply.device, 1);
  ASSERT_TRUE(began) << began.error().message();
  // A streaming reply gets its parts written but is not finished, so it stays open in the document
  // after the handle goes away.
  if (reply.status == MessageStatus::Streaming) {
    ASSERT_TRUE(write_message_parts(*began, reply.parts));
    return;
  }
  ASSERT_TRUE(doc.finish_message_at(std::move(*began), reply.parts, reply.status, 2));
}

TEST(ToolPayloads, OnlyFinishedRepliesOfThisDeviceAreLookedThrough) {
  auto doc = new_chat("c1");
  auto referenced = resolved_tool("t-ref", big);
  // The output is as large as that of "t1", but a part that already has a reference counts as
  // stored and must not be listed again.
  referenced.output_ref = "c1/t-ref";
  write(*doc, {"m1", "dev-a", MessageStatus::Complete,
               {MessagePart(resolved_tool("t1", big)), MessagePart(resolved_tool("t2", std::string("short"))),
                MessagePart(std::move(referenced))}});
  write(*doc, {"m2", "dev-b", MessageStatus::Complete, {MessagePart(resolved_tool("t3", big))}});
  write(*doc, {"m3", "dev-a", MessageStatus::Aborted, {MessagePart(resolved_tool("t4", std::nullopt, change))}});
  write(*doc, {"m4", "dev-a", MessageStatus::Streaming, {MessagePart(resolved_tool("t5", big))}});

  auto all = kept_tool_payloads(*doc, "dev-a");
  ASSERT_TRUE(all) << all.error().message();
  // Of five large payloads two remain: "t-ref" is already referenced, "m2" belongs to another
  // device and "m4" is still streaming. An aborted reply counts as finished, so "m3" is listed.
  const std::vector<KeptToolPayload> want = {{"m1", "t1", big, std::nullopt}, {"m3", "t4", std::nullopt, change}};
  EXPECT_EQ(*all, want);

  auto one = kept_tool_payloads(*doc, "dev-a", "m3");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().part_id, "t4");
  auto none = kept_tool_payloads(*doc, "dev-a", "m4");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "a streaming reply is the turn's";
  // An unknown message id is a successful empty answer, not an error, just like a reply that has
  // nothing to move.
  auto missing = kept_tool_payloads(*doc, "dev-a", "nope");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

TEST(ToolPayloads, AStoredPayloadIsReplacedByItsReferencesOnce) {
  auto doc = new_chat("c1");
  // The total is 4 + 3000 + 5 = 3009 bytes, the number output_bytes has to keep once the part
  // holds just a preview.
  const std::string output = "```\n" + std::string(3000, 'a') + "\n```\n";
  write(*doc, {"m1", "dev-a", MessageStatus::Complete, {MessagePart(resolved_tool("t1", output, change))}});
  auto kept = kept_tool_payloads(*doc, "dev-a");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  CommitCounter commits(*doc);
  auto replaced = replace_kept_payload(*doc, kept->front());
  ASSERT_TRUE(replaced) << replaced.error().message();
  // The outer result reports failure, the inner flag whether the part was replaced. Output and
  // diff belong to one entry and change in a single commit.
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(commits.commits.load(), 1);

  auto messages = doc->read_messages();
  ASSERT_TRUE(messages);
  const auto& t = std::get<part::Tool>(messages->front().parts.front());
  // A reference is the chat id and the part id joined by a slash, with ".diff" added for the diff,
  // so the two payloads of a part do not collide.
  EXPECT_EQ(t.output_ref, "c1/t1");
  EXPECT_EQ(t.output_bytes, output.size());
  EXPECT_EQ(t.output, tool_output_preview(output));
  EXPECT_FALSE(t.diff);
  EXPECT_EQ(t.diff_ref, "c1/t1.diff");
  ASSERT_TRUE(t.diff_stats);
  EXPECT_EQ(*t.diff_stats, std::vector<ToolDiffStat>{diff_stat_from_diff(change)});
  EXPECT_TRUE(t.resolved);

  // The same as the rebuild leaves a part holding the same payloads.
  auto rebuilt_source = new_chat("c1");
  // The same reply goes into a second chat with the same id, since the id is part of the
  // references. Both ways of moving payloads must end in equal parts.
  write(*rebuilt_source, {"m1", "dev-a", MessageStatus::Complete, {MessagePart(resolved_tool("t1", output, change))}});
  auto rebuilt = rebuilt_source->rebuild_at_parts_epoch();
  ASSERT_TRUE(rebuilt);
  auto rebuilt_messages = rebuilt->doc->read_messages();
  ASSERT_TRUE(rebuilt_messages);
  EXPECT_EQ(rebuilt_messages->front().parts.front(), messages->front().parts.front());

  // Nothing is left to move, and asking again changes nothing.
  auto after = kept_tool_payloads(*doc, "dev-a");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // The entry still carries the full output, but the part now holds the preview, so the comparison
  // no longer matches: the answer is false and no commit is made.
  auto again = replace_kept_payload(*doc, kept->front());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(commits.commits.load(), 1);
}

TEST(ToolPayloads, APartThatChangedSinceItWasStoredIsLeftAlone) {
  auto doc = new_chat("c1");
  write(*doc, {"m1", "dev-a", MessageStatus::Complete, {MessagePart(resolved_tool("t1", big))}});
  // What was stored differs from what the part holds now.
  KeptToolPayload stale{"m1", "t1", big + "more", std::nullopt};
  auto replaced = replace_kept_payload(*doc, stale);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(*replaced);
  KeptToolPayload wrong_part{"m1", "t9", big, std::nullopt};
  EXPECT_FALSE(*replace_kept_payload(*doc, wrong_part));
  KeptToolPayload wrong_message{"m9", "t1", big, std::nullopt};
  EXPECT_FALSE(*replace_kept_payload(*doc, wrong_message));
  auto messages = doc->read_messages();
  ASSERT_TRUE(messages);
  const auto& t = std::get<part::Tool>(messages->front().parts.front());
  EXPECT_EQ(t.output, big) << "the full output stays";
  EXPECT_FALSE(t.output_ref);
}

}  // namespace
}  // namespace tessarin::doc
