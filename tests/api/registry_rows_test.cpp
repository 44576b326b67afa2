// Chat rows and the entries of the space, device and session watches, built
// from what a real registry replica reads back: members in order, left out
// or null as each member's rule says, times as RFC 3339 text.
#include <gtest/gtest.h>

#include <string>

#include "api/watch_items/registry_rows.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/clock.hpp"
#include "doc/registry/doc.hpp"

namespace tessarin::api {
namespace {

using registry::format_time_text;
using registry::parse_time_text;
using testing::reply_text;

// Takes milliseconds since the Unix epoch; negative values are instants before 1970.
registry::RegistryTime at_ms(std::int64_t ms) { return registry::registry_time(ms); }

// Gives each test a fresh, empty registry, so rows never carry over between tests. The leading ::
// is needed for the gtest class, because plain testing is used here for the project's own helpers.
class RegistryRows : public ::testing::Test {
protected:
  // Must stay declared above doc: members are built in declaration order, and doc's constructor is
  // given this clock. The start value is 2023-11-14T22:13:20Z.
  rt::SimClock clock{{}, 1'700'000'000'000};  // stands still
  registry::RegistryDoc doc{"dev", clock};

  // Writes a row from raw JSON fields, which lets a test leave out members or add ones the reply
  // does not carry. The call inside is qualified because this method's name hides the helper's.
  void upsert(std::string table, std::string id, std::string_view fields_text) {
    testing::upsert(doc, std::move(table), std::move(id), fields_text);
  }
};

// Takes two chats through the whole path: write to the registry, read back as rows, write as JSON,
// then read that JSON into rows again.
TEST_F(RegistryRows, ChatRows) {
  // A new chat: seven members written as null, eight left out, 11 keys.
  registry::write_chat_row(doc, registry::Chat{.id = "c1", .device_id = "d1", .created_at = at_ms(1'700'000'000'000)});
  // Sets each member the fresh chat leaves unset, so that all eight omitted keys appear. Some
  // values sit at an edge: a title with quotes to escape, a time one millisecond before the epoch,
  // the largest 32-bit roomGen, and an observed_at left at its default.
  registry::Chat full{.id = "c2",
                      .device_id = "d1",
                      .title = "Fix \"it\"",
                      .archived = true,
                      .cwd = "/w",
                      .branch = "main",
                      .checkout_id = "k1",
                      .source_context = registry::ConversationSourceContext{.checkout_id = "k1",
                                                                            .repo_root = "/w",
                                                                            .cwd = "/w/sub",
                                                                            .branch = "main",
                                                                            .observed_at = {}},
                      .config = doc::ChatConfig{.harness = proto::HarnessKind::Codex, .model = "gpt-5"},
                      .last_message_preview = "done",
                      .last_message_at = at_ms(1'700'000'000'500),
                      .created_at = at_ms(1'700'000'000'000),
                      .harness_session_id = "s",
                      .harness_session_cwd = "/w",
                      .harness_session_harness = "codex",
                      .space_id = "sp",
                      .last_seen_at = at_ms(-1),
                      .room_gen = 4294967295u,
                      .parent_chat_id = "c1"};
  registry::write_chat_row(doc, full);
  const auto rows = registry::chat_rows(doc);
  // ASSERT rather than EXPECT, since the code below indexes rows[0] and rows[1] and must not run
  // with fewer.
  ASSERT_EQ(rows.size(), 2u);
  const std::string fresh = reply_text(rows[0]);
  // A client can rely on these keys being present: the seven nulls are title, cwd, branch,
  // checkoutId, config, lastMessagePreview and lastMessageAt. False for archived is a value, not
  // an absence.
  EXPECT_EQ(fresh,
            R"({"id":"c1","deviceId":"d1","title":null,"archived":false,"cwd":null,"branch":null,"checkoutId":null,)"
            R"("config":null,"lastMessagePreview":null,"lastMessageAt":null,"createdAt":"2023-11-14T22:13:20Z"})");
  // Four keys with values plus the seven nulls.
  EXPECT_EQ(json::parse(fresh)->as_object().size(), 11u);
  const std::string whole = reply_text(rows[1]);
  // The config was given only a harness and a model, yet reasoning, modelOptions and sandbox are
  // written too, with their defaults. The default observed_at comes out as the epoch. Times show a
  // fraction only when there is one: 500 ms past the second gives .500Z, the whole second none.
  EXPECT_EQ(whole,
            R"({"id":"c2","deviceId":"d1","title":"Fix \"it\"","archived":true,"cwd":"/w","branch":"main","checkoutId":"k1",)"
            R"("sourceContext":{"checkoutId":"k1","repoRoot":"/w","cwd":"/w/sub","branch":"main","observedAt":"1970-01-01T00:00:00Z"},)"
            R"("config":{"harness":"codex","model":"gpt-5","reasoning":null,"modelOptions":{},"sandbox":"workspace-write"},)"
            R"("lastMessagePreview":"done","lastMessageAt":"2023-11-14T22:13:20.500Z","createdAt":"2023-11-14T22:13:20Z",)"
            R"("harnessSessionId":"s","harnessSessionCwd":"/w","harnessSessionHarness":"codex","spaceId":"sp",)"
            R"("lastSeenAt":"1969-12-31T23:59:59.999Z","roomGen":4294967295,"parentChatId":"c1"})");
  // The 11 keys of a fresh chat plus the eight that appear only when set.
  EXPECT_EQ(json::parse(whole)->as_object().size(), 19u);
  // A paired computer's rows read back as they were written.
  for (const auto& row : rows) {
    // The reply text is a temporary that lives until the end of this statement, so the view of it
    // must not be kept for later.
    auto back = json::read<ChatRowReply>(std::string_view(reply_text(row)));
    // Stops the test here on a failed read, before *back is used below.
    ASSERT_TRUE(back) << back.error().message();
    // Compares whole rows, so null and left-out keys must both come back as unset, and times must
    // keep their milliseconds.
    EXPECT_EQ(*back, row);
  }
  // No rows give an empty array, not null.
  EXPECT_EQ(reply_text(std::vector<ChatRowReply>{}), "[]");
}

// Unlike a chat row, a space leaves out its unset members instead of writing null.
TEST_F(RegistryRows, SpaceEntries) {
  // Only the members a space has here at minimum, so the first entry shows which keys drop out:
  // name, gitCheckedAt, checkoutId, repositoryId and githubRepo.
  registry::write_space_row(doc, registry::Space{.id = "s1", .device_id = "d", .path = "/p", .created_at = at_ms(0)});
  registry::write_space_row(doc, registry::Space{.id = "s2",
                                                 .device_id = "d",
                                                 .path = "/q",
                                                 .name = "Q",
                                                 .git_detected = true,
                                                 .git_checked_at = at_ms(1'500),
                                                 .checkout_id = "k",
                                                 .repository_id = "r",
                                                 .github_repo = "o/q",
                                                 .created_at = at_ms(2'000)});
  const std::vector<SpaceEntry> entries = registry::space_rows(doc);
  // gitDetected is written even when false. 1,500 ms comes out as 00:00:01.500Z, and 2,000 ms as
  // 00:00:02Z without a fraction.
  EXPECT_EQ(reply_text(entries),
            R"([{"id":"s1","deviceId":"d","path":"/p","gitDetected":false,"createdAt":"1970-01-01T00:00:00Z"},)"
            R"({"id":"s2","deviceId":"d","path":"/q","name":"Q","gitDetected":true,"gitCheckedAt":"1970-01-01T00:00:01.500Z",)"
            R"("checkoutId":"k","repositoryId":"r","githubRepo":"o/q","createdAt":"1970-01-01T00:00:02Z"}])");
}

// Mixes both rules for absence: the two times are written as null, while version, cursorSdkVersion
// and capabilities are left out.
TEST_F(RegistryRows, DeviceEntries) {
  upsert("devices", "a", R"({"id":"a","name":"Mac","platform":"macos"})");
  // Times are stored as plain milliseconds: 86400000 is exactly one day, so it reads
  // 1970-01-02T00:00:00Z.
  upsert("devices", "b",
         R"({"id":"b","name":"Box","platform":"linux","lastSeenAt":86400000,"createdAt":1,"version":"0.4.0",)"
         R"("cursorSdkVersion":"1.2","cursorSdkEngineVersion":"0.4.0","capabilities":["remote-link-v1"]})");
  const std::vector<DeviceEntry> entries = registry::device_rows(doc);
  // The stored cursorSdkEngineVersion does not appear in the entry; only the members the entry
  // names are passed on.
  EXPECT_EQ(reply_text(entries),
            R"([{"id":"a","name":"Mac","platform":"macos","lastSeenAt":null,"createdAt":null},)"
            R"({"id":"b","name":"Box","platform":"linux","lastSeenAt":"1970-01-02T00:00:00Z","createdAt":"1970-01-01T00:00:00.001Z",)"
            R"("version":"0.4.0","cursorSdkVersion":"1.2","capabilities":["remote-link-v1"]}])");
}

// An idle session with the fewest fields, then one with everything set. Absent values differ by
// member: lastCompletedTurn and startedAt become null, runningSubagents becomes 0, and
// lastTurnOutcome and terminalActivity are left out.
TEST_F(RegistryRows, SessionEntries) {
  upsert("sessions", "c1", R"({"chatId":"c1","deviceId":"d","status":"idle","updatedAt":3})");
  // Two kinds of time meet in this row. startedAt and updatedAt are millisecond numbers and are
  // turned into text, while the nested times are already text and must keep their finer digits,
  // six in finishedAt and nine in the terminal's updatedAt.
  upsert("sessions", "c2",
         R"({"chatId":"c2","deviceId":"d","status":"awaitingInput","startedAt":1000,"updatedAt":2000,"runningSubagents":2,)"
         R"("lastCompletedTurn":"t9","lastTurnOutcome":{"status":"errored","finishedAt":"2024-01-01T00:00:00.123456Z"},)"
         R"("terminalActivity":{"terminalId":"t","report":{"id":"p","state":"blocked","kind":"auth"},"updatedAt":"2024-01-01T00:00:00.000000001Z"}})");
  const std::vector<SessionEntry> entries = registry::sessions_table_rows(doc);
  // The turn outcome and terminal activity come ahead of the other members, and lastCompletedTurn
  // before chatId; the comparison is on text, so this order is part of what is checked.
  EXPECT_EQ(reply_text(entries),
            R"([{"lastCompletedTurn":null,"chatId":"c1","deviceId":"d","status":"idle","startedAt":null,)"
            R"("updatedAt":"1970-01-01T00:00:00.003Z","runningSubagents":0},)"
            R"({"lastTurnOutcome":{"status":"errored","finishedAt":"2024-01-01T00:00:00.123456Z"},)"
            R"("terminalActivity":{"terminalId":"t","report":{"id":"p","state":"blocked","kind":"auth"},"updatedAt":"2024-01-01T00:00:00.000000001Z"},)"
            R"("lastCompletedTurn":"t9","chatId":"c2","deviceId":"d","status":"awaitingInput","startedAt":"1970-01-01T00:00:01Z",)"
            R"("updatedAt":"1970-01-01T00:00:02Z","runningSubagents":2}])");
}

// Covers both directions, writing and parsing. In the offset check below, 01:00:00.0019 at +01:00
// is 1.9 ms after the epoch in UTC, which is kept as 1 ms.
TEST(TimeText, FractionOnlyWhenNotWhole) {
  struct Case {
    std::int64_t ms;
    std::string_view text;
  };
  // -1 must borrow from the second before, giving 23:59:59.999 of the previous day and not a
  // negative fraction. 253402300799999 is the last millisecond of the year 9999, the largest value
  // here that is written without being clamped.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {500, "1970-01-01T00:00:00.500Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      // Beyond the years RFC 3339 writes: the nearest end of its range.
      {8210266876799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time_text(at_ms(c.ms)), c.text) << c.ms;
    // The clamped time cannot make the round trip: its text reads back as 253402300799999, not as
    // the value that was written, so only its writing is checked.
    if (c.ms != 8210266876799999) {
      EXPECT_EQ(parse_time_text(c.text).value(), at_ms(c.ms));
    }
  }
  // Other offsets read as the same instant; sub-millisecond parts round down.
  EXPECT_EQ(parse_time_text("1970-01-01T01:00:00.0019+01:00").value(), at_ms(1));
  // Text that is not a time gives an empty result that the caller can test, not some default
  // instant.
  EXPECT_FALSE(parse_time_text("yesterday"));
}

}  // namespace
}  // namespace tessarin::api
