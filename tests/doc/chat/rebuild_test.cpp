/*
 * Checks the rebuild of a chat document into a new one whose tool parts hold short previews, while
 * full outputs and diffs are handed back beside it as blobs. The rebuild only reads its source and
 * returns the new document, counts of what was carried over, and the blobs in the order of their
 * parts. The main test compares the result with written-out values, and the last one pins the
 * preview rules on their own.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "chat_test_util.hpp"

namespace tessarin::doc {
namespace {

using namespace testing;

// Makes a finished tool call. A reference passed in stands for a payload that already has a place
// of its own, which the rebuild must keep rather than replace.
part::Tool tool_with(std::string id, std::optional<std::string> output, std::optional<ToolDiff> diff = {},
                     std::optional<std::string> output_ref = {}, std::optional<std::string> diff_ref = {}) {
  part::Tool t;
  t.id = std::move(id);
  t.call = tool::Exec{"run"};
  t.resolved = true;
  t.output = std::move(output);
  t.diff = std::move(diff);
  t.output_ref = std::move(output_ref);
  t.diff_ref = std::move(diff_ref);
  return t;
}

// Shares its name with the namespace `command`. Lookup of a name before :: ignores functions, so
// command::Interrupt still finds the namespace.
SessionCommandEntry command(std::string id, CommandStatus status) {
  return SessionCommandEntry{std::move(id), command::Interrupt{}, "u", 5, std::nullopt, std::nullopt, status, {}, {}};
}

TEST(ChatDocRebuild, SourceWithoutChatIdFails) {
  ChatDoc source;
  auto rebuilt = source.rebuild_at_parts_epoch();
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().message(), "schema: source doc has no chatId");
}

TEST(ChatDocRebuild, MovesToolPayloadsOutAgainstGolden) {
  auto source = new_chat("c1");
  ASSERT_TRUE(source->write_context_usage(10, std::nullopt));
  ASSERT_TRUE(source->set_provider_session("codex", {"s1", "/w", std::nullopt}));
  // Overwritten by "fork-1" further down; the rebuilt document must carry only the last value.
  ASSERT_TRUE(source->set_fork_history_session("old"));
  const std::string long_line(300, 'x');
  // From a, b to a, c, d: one line goes and two come, hence 2 additions and 1 deletion in the
  // diffStats below.
  const ToolDiff diff{"f.txt", "a\nb\n", "a\nc\nd\n"};
  SessionMessageEntry m;
  m.id = "m1";
  m.role = MessageRole::Assistant;
  m.created_at = 1;
  m.device_id = "d";
  // Each tool part covers one rule: a fenced output, an empty fence, white space only, an output
  // that already has a reference, a long first line, a diff that already has one, and white space
  // at the end.
  m.parts = {part::Text{"t0", "hi"},
             tool_with("T1", "```\nls -la\n```"),
             tool_with("T2", "```\n```"),
             tool_with("T3", "  \n\t "),
             tool_with("T4", "kept", diff, "x/y"),
             tool_with("T5", long_line + "\nsecond"),
             tool_with("T6", std::nullopt, diff, std::nullopt, "keep.diff"),
             tool_with("T7", "short\n  answer  \n")};
  ASSERT_TRUE(source->append_message(m));
  ASSERT_TRUE(source->append_command(command("pending", CommandStatus::Pending)));
  ASSERT_TRUE(source->append_command(command("applied", CommandStatus::Applied)));
  ASSERT_TRUE(source->append_command(command("expired", CommandStatus::Expired)));
  QueuedMessageEntry queued{"q1", {.prompt = "later"}, false, "u", 3, std::nullopt, std::nullopt};
  ASSERT_TRUE(source->append_queued_message(queued));
  ASSERT_TRUE(source->set_fork_history_session("fork-1"));
  ASSERT_TRUE(source->set_provider_switched());
  const std::string source_messages = messages_json(*source);

  auto rebuilt = source->rebuild_at_parts_epoch();
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(messages_json(*source), source_messages);  // the source is only read
  EXPECT_EQ(rebuilt->messages, 1u);
  // Of the three commands only the pending one is carried over; applied and expired ones stay
  // behind.
  EXPECT_EQ(rebuilt->commands, 1u);
  const ChatDoc& fresh = *rebuilt->doc;
  EXPECT_EQ(meta_json(fresh),
            R"({"chatId":"c1","contextUsage":"{\"tokens\":10,\"window\":null}","epoch":2,)"
            R"("forkHistorySession":"fork-1",)"
            R"("providerSessions":"{\"codex\":{\"sessionId\":\"s1\",\"cwd\":\"/w\"}}","providerSwitched":true,"schemaVersion":1})");
  auto commands = fresh.read_commands();
  ASSERT_TRUE(commands);
  EXPECT_EQ(*commands, std::vector<SessionCommandEntry>{command("pending", CommandStatus::Pending)});
  EXPECT_EQ(fresh.read_queue(), std::vector<QueuedMessageEntry>{queued});

  auto messages = fresh.read_messages();
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  const std::string c = R"({"kind":"exec","command":"run"})";
  // outputBytes is the size of the full output, not of the preview: T1 has 3+1+6+1+3 = 14 bytes
  // and T5 has 300+1+6 = 307. T2 has no preview but keeps a reference, while the blank T3 gets
  // neither. T4 and T6 keep the references they came with.
  const std::string golden =
      R"([{"kind":"text","id":"t0","text":"hi"},)"
      R"({"kind":"tool","id":"T1","call":)" + c + R"(,"isError":false,"resolved":true,"output":"ls -la","outputRef":"c1/T1","outputBytes":14},)"
      R"({"kind":"tool","id":"T2","call":)" + c + R"(,"isError":false,"resolved":true,"outputRef":"c1/T2","outputBytes":7},)"
      R"({"kind":"tool","id":"T3","call":)" + c + R"(,"isError":false,"resolved":true},)"
      R"({"kind":"tool","id":"T4","call":)" + c + R"(,"isError":false,"resolved":true,"output":"kept","outputRef":"x/y","diffRef":"c1/T4.diff","diffStats":[{"path":"f.txt","additions":2,"deletions":1}]},)"
      R"({"kind":"tool","id":"T5","call":)" + c + R"(,"isError":false,"resolved":true,"output":")" + std::string(160, 'x') +
      "\u2026" + R"(","outputRef":"c1/T5","outputBytes":307},)"
      R"({"kind":"tool","id":"T6","call":)" + c + R"(,"isError":false,"resolved":true,"diffRef":"keep.diff","diffStats":[{"path":"f.txt","additions":2,"deletions":1}]},)"
      R"({"kind":"tool","id":"T7","call":)" + c + R"(,"isError":false,"resolved":true,"output":"short\n  answer","outputRef":"c1/T7","outputBytes":17}])";
  EXPECT_EQ(json::write((*messages)[0].parts), golden);

  // Seven tool parts give six blobs, because T3 has nothing but white space to store.
  ASSERT_EQ(rebuilt->blobs.size(), 6u);
  const auto& blobs = rebuilt->blobs;
  EXPECT_EQ(blobs[0].part_id, "T1");
  EXPECT_EQ(blobs[0].output, "```\nls -la\n```");
  EXPECT_EQ(blobs[1].output, "```\n```");
  EXPECT_EQ(blobs[2].part_id, "T4");
  // T4's output already had the reference "x/y", so its blob carries the diff alone.
  EXPECT_FALSE(blobs[2].output);
  EXPECT_EQ(blobs[2].diff, diff);
  EXPECT_EQ(blobs[3].output, long_line + "\nsecond");
  EXPECT_EQ(blobs[4].part_id, "T6");
  EXPECT_EQ(blobs[5].part_id, "T7");
}

TEST(ChatDocRebuild, OutputPreviewRules) {
  struct Case {
    std::string output;
    std::optional<std::string> preview;
  };
  // Fence lines go, with their language tag, indentation or carriage return. 160 characters are
  // kept whole and 161 are cut with an ellipsis. In the last case the output is too long as a
  // whole, so the short first line stands for it, without its trailing spaces.
  const Case cases[] = {
      {"```\n```", std::nullopt},
      {"```\necho hi\r\n```", "echo hi"},
      {"  ```bash\nx\n   ```", "x"},
      {std::string(160, 'y'), std::string(160, 'y')},
      {std::string(161, 'y'), std::string(160, 'y') + "\u2026"},
      {"head   \n" + std::string(200, 'z'), "head\u2026"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(tool_output_preview(cases[i].output), cases[i].preview) << i;
  // Characters, not bytes: 161 two-byte characters cut after 160 of them.
  std::string wide;
  for (int i = 0; i < 161; ++i) wide += "\u00e9";
  auto preview = tool_output_preview(wide);
  ASSERT_TRUE(preview);
  // Each character takes two bytes in UTF-8 and the ellipsis three, so 160 * 2 + 3 = 323. Counting
  // bytes would have cut after 80 characters.
  EXPECT_EQ(preview->size(), 160u * 2 + 3);
}

}  // namespace
}  // namespace tessarin::doc
