// The registry tables: the strictness of the row readers, the skipping of a
// malformed row, the writers and the records the readers return.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/registry/tables.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::js;
using testing::LogCapture;
using testing::ManualWall;

// Gives each test a fresh replica and an empty log. `wall` must stay declared before `doc`,
// because members are initialised in that order and `doc` takes its clock from `wall`.
class Tables : public ::testing::Test {
protected:
  // The log capture is one shared instance, so warnings from an earlier test would otherwise be
  // counted by `malformed_warnings`.
  void SetUp() override { LogCapture::instance().clear(); }
  ManualWall wall;
  RegistryDoc doc{"dev", wall.clock()};

  // Queues the row as a local write and does not store it in the tables, so the readers see it
  // through the view that folds the queue over them. A null in `field_text` would remove the
  // field, so tests that need a stored null call `store_row` directly.
  void put(std::string table, std::string id, std::string_view field_text) {
    doc.queue_row_op(std::move(table), std::move(id), RowOpKind::Upsert, fields(field_text));
  }
  std::size_t malformed_warnings() {
    return LogCapture::instance().lines_with("skipping malformed registry row").size();
  }
};

// One row text and what reading it must give. `error` is a part of the message to look for, not
// the whole of it.
struct ReadCase {
  const char* fields;
  const char* error;  // empty when the row reads
};

// A template, because the readers return different record types. The text is parsed first, so it
// must be valid JSON, and only the row reader's own strictness is tested. The function must return
// void for `ASSERT_FALSE` to compile. When that check fails, the remaining cases of this call are
// skipped, but the calling test goes on.
template <class Read>
void check_cases(Read read, std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto r = read(js(c.fields));
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(RegistryRowReaders, ChatRowsAreStrictExceptForUnknownKeysAndConfig) {
  // Null and absent are not the same: `title` may be null, while `archived` and `createdAt` may be
  // left out but not null. The large numbers lie one past their type: 9223372036854775808 is 2^63,
  // too big for a signed 64-bit time, and 4294967296 is 2^32, too big for an unsigned 32-bit
  // `roomGen`. A number with a fraction part is refused even when it is whole, as 2.0 is.
  check_cases(read_chat_row, {
      {R"({"id":"a","deviceId":"d"})", ""},
      {R"({"id":"a","deviceId":"d","title":null,"newerPeerKey":[1]})", ""},
      {R"({"deviceId":"d"})", "missing field `id`"},
      {R"({"id":1,"deviceId":"d"})", "invalid type"},
      {R"({"id":"a","deviceId":"d","archived":null})", "invalid type: null"},
      {R"({"id":"a","deviceId":"d","createdAt":null})", "invalid type: null"},
      {R"({"id":"a","deviceId":"d","createdAt":1.5})", "floating point"},
      {R"({"id":"a","deviceId":"d","lastMessageAt":9223372036854775808})", "invalid value"},
      {R"({"id":"a","deviceId":"d","lastMessageAt":-5})", ""},
      {R"({"id":"a","deviceId":"d","roomGen":-1})", "invalid value"},
      {R"({"id":"a","deviceId":"d","roomGen":4294967296})", "invalid value"},
      {R"({"id":"a","deviceId":"d","roomGen":2.0})", "floating point"},
      {R"({"id":"a","deviceId":"d","roomGen":2})", ""},
      {R"({"id":"a","deviceId":"d","harnessSessionHarness":"some-new-agent"})", ""},
      {R"({"id":"a","deviceId":"d","sourceContext":{"checkoutId":"c","repoRoot":"r","cwd":"w","branch":"b"}})",
       "missing field `observedAt`"},
      {R"({"id":"a","deviceId":"d","sourceContext":{"checkoutId":"c","repoRoot":"r","cwd":"w","branch":"b","observedAt":"yesterday"}})",
       "RFC 3339"},
  });
}

// An unknown harness in `config` leaves the chat readable without its config and logs one warning.
// A null config gives the same record but no warning, as it only means that none is set. The last
// row shows that a config with known names is still read.
TEST(RegistryRowReaders, AnUnreadableChatConfigCostsOnlyTheConfig) {
  LogCapture::instance().clear();
  auto newer = read_chat_row(js(R"({"id":"a","deviceId":"d","config":{"harness":"quantum","sandbox":"read-only"}})"));
  ASSERT_TRUE(newer) << newer.error().message();
  EXPECT_FALSE(newer->config);
  EXPECT_EQ(LogCapture::instance().lines_with("chat config from a newer peer; showing the row without it").size(), 1u);
  LogCapture::instance().clear();
  auto null_config = read_chat_row(js(R"({"id":"a","deviceId":"d","config":null})"));
  ASSERT_TRUE(null_config);
  EXPECT_FALSE(null_config->config);
  EXPECT_TRUE(LogCapture::instance().lines_with("chat config").empty());
  auto good = read_chat_row(js(R"({"id":"a","deviceId":"d","config":{"harness":"codex","sandbox":"read-only"}})"));
  ASSERT_TRUE(good && good->config);
}

TEST(RegistryRowReaders, SpaceDeviceAndSessionRows) {
  // A value that is not an object is refused with the name of the record that was expected, which
  // tells this failure from a missing field.
  check_cases(read_space_row, {
      {R"({"id":"s","deviceId":"d","path":"/p"})", ""},
      {R"({"id":"s","deviceId":"d"})", "missing field `path`"},
      {R"({"id":"s","deviceId":"d","path":"/p","name":null})", ""},
      {R"({"id":"s","deviceId":"d","path":"/p","gitDetected":null})", "invalid type: null"},
      {R"({"id":"s","deviceId":"d","path":"/p","gitCheckedAt":1.5})", "floating point"},
      {R"("s")", "expected struct RawSpace"},
  });
  // `createdAt` may be null in a device row, though it may not in a chat row. One element of the
  // wrong type in `capabilities` fails the whole row, and the list is not shortened to the strings
  // in it.
  check_cases(read_device_row, {
      {R"({"id":"x","name":"n","platform":"linux"})", ""},
      {R"({"id":"x","name":"n","platform":"linux","createdAt":null})", ""},
      {R"({"id":"x","name":"n","platform":"linux","capabilities":null})", "invalid type: null"},
      {R"({"id":"x","name":"n","platform":"linux","capabilities":["a",1]})", "invalid type"},
      {R"({"id":"x","name":"n","platform":"linux","lastSeenAt":9223372036854775808})", "invalid value"},
      {R"(5)", "expected struct RawDevice"},
  });
  // An error inside a nested record fails the whole session row, unlike an unreadable chat config.
  // The limits are tested on both sides where it matters: 4294967295 subagents read and 4294967296
  // do not. A `progress` of 256 is one past what eight bits hold. `updatedAt` is a number of
  // milliseconds in the row itself but a time text inside `terminalActivity`.
  check_cases(read_session_row, {
      {R"({"chatId":"c","deviceId":"d","status":"awaitingInput"})", ""},
      {R"({"chatId":"c","deviceId":"d","status":"awaiting_input"})", "unknown variant"},
      {R"({"chatId":"c","deviceId":"d","status":"done"})", "unknown variant"},
      {R"({"chatId":"c","deviceId":"d","status":null})", "invalid type: null"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","updatedAt":null})", "invalid type: null"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","runningSubagents":4294967295})", ""},
      {R"({"chatId":"c","deviceId":"d","status":"idle","runningSubagents":4294967296})", "invalid value"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","runningSubagents":1.0})", "floating point"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","startedAt":-3})", ""},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":null})", ""},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","report":{"id":"r","state":"idle"}}})",
       "missing field `updatedAt`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","updatedAt":"2024-05-01T12:00:00Z"}})",
       "missing field `report`"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","report":{"id":"r","state":"errored"},"updatedAt":"2024-05-01T12:00:00Z"}})",
       "unknown variant"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","report":{"id":"r","state":"error","progress":256},"updatedAt":"2024-05-01T12:00:00Z"}})",
       "invalid value"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","report":{"id":"r","state":"idle"},"updatedAt":1714564800000}})",
       "invalid type"},
      {R"({"chatId":"c","deviceId":"d","status":"idle","lastTurnOutcome":{"status":"completed"}})",
       "missing field `finishedAt`"},
  });
}

// Times with an offset are turned into UTC, so 12:00 at +02:00 is written as 10:00Z. A fraction is
// written with six digits, .0015 as .001500, and left out when it is zero. A `progress` of 0 must
// be written back, as it is a value and not an absent one.
TEST(RegistryRowReaders, NestedRecordsReadToUtcAndWriteBackInTheirOrder) {
  auto session = read_session_row(js(
      R"({"chatId":"c","deviceId":"d","status":"idle","terminalActivity":{"terminalId":"t","report":{"id":"r","state":"blocked","kind":"question","progress":0},"updatedAt":"2024-05-01T12:00:00+02:00"},)"
      R"("lastTurnOutcome":{"status":"interrupted","finishedAt":"2026-01-02T03:04:05.0015Z","limit":{"state":"noResetTime"}}})"));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(json::write(*session->terminal_activity),
            R"({"terminalId":"t","report":{"id":"r","state":"blocked","kind":"question","progress":0},"updatedAt":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(json::write(*session->last_turn_outcome),
            R"({"status":"interrupted","finishedAt":"2026-01-02T03:04:05.001500Z","limit":{"state":"noResetTime"}})");
  // Neither key is in the row, and both numbers default to 0 instead of failing the read.
  EXPECT_EQ(session->updated_at, 0);
  EXPECT_EQ(session->running_subagents, 0u);

  auto chat = read_chat_row(js(
      R"({"id":"a","deviceId":"d","sourceContext":{"checkoutId":"c","repoRoot":"r","cwd":"w","branch":"b","observedAt":"2024-05-01T12:00:00+02:00"}})"));
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(json::write(*chat->source_context),
            R"({"checkoutId":"c","repoRoot":"r","cwd":"w","branch":"b","observedAt":"2024-05-01T10:00:00Z"})");
}

TEST_F(Tables, AMalformedRowIsSkippedWithAWarningAndTheOthersRead) {
  put("chats", "b", R"({"id":"b","deviceId":"d"})");
  put("chats", "a", R"({"id":"a","deviceId":"d","createdAt":-1000})");
  put("chats", "B", R"({"id":"B","deviceId":"d"})");
  // A null stored by the room (a queued null would remove the field).
  doc.store_row(RegistryRow{.kind = "chats", .id = "bad", .seq = 4, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"id":"bad","deviceId":"d","archived":null})"), .clocks = {}});
  auto chats = chat_rows(doc);
  // The rows come in byte order of their ids, so the capital `B` stands before `a` and `b`,
  // although `b` was queued first. The malformed row is the only one left out.
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_EQ(chats[0].id, "B");
  EXPECT_EQ(chats[1].id, "a");
  EXPECT_EQ(chats[2].id, "b");
  // A time before 1970 is a valid time and keeps its sign.
  EXPECT_EQ(registry_ms(chats[1].created_at), -1000);
  EXPECT_EQ(malformed_warnings(), 1u);
  auto line = LogCapture::instance().lines_with("skipping malformed registry row").front();
  EXPECT_NE(line.find("kind=chats"), std::string::npos) << line;
  EXPECT_NE(line.find("row=bad"), std::string::npos) << line;
  EXPECT_NE(line.find("error="), std::string::npos) << line;
  // Reading the single row goes through the same check and logs again, which brings the count to
  // two.
  EXPECT_FALSE(chat_row(doc, "bad"));
  EXPECT_EQ(malformed_warnings(), 2u);
  // The row stays in the replica as it was.
  EXPECT_TRUE(doc.row_exists("chats", "bad"));
}

// Both numbers fit a signed 64-bit integer, so the row reads, but they lie outside the times the
// record can hold and become 0. The last line shows a large time still inside that range, which
// must come back unchanged.
TEST_F(Tables, TimesBeyondTheRecordsRangeBecomeTheEpoch) {
  put("chats", "a", R"({"id":"a","deviceId":"d","createdAt":9000000000000000000,"lastSeenAt":-9000000000000000000})");
  auto chat = chat_row(doc, "a");
  ASSERT_TRUE(chat);
  EXPECT_EQ(registry_ms(chat->created_at), 0);
  EXPECT_EQ(registry_ms(*chat->last_seen_at), 0);
  EXPECT_EQ(registry_ms(registry_time(8210266876799999)), 8210266876799999);
}

TEST_F(Tables, WriteChatRowWritesEveryFieldAndNullsClearOldValues) {
  Chat chat;
  chat.id = "c1";
  chat.device_id = "d1";
  chat.title = "first";
  chat.created_at = registry_time(5);
  chat.config = ChatConfig{.harness = doc::HarnessKind::Codex, .model = std::nullopt, .reasoning = std::nullopt,
                           .model_options = {}, .sandbox = doc::SandboxMode::ReadOnly};
  write_chat_row(doc, chat);
  const auto& set = *doc.pending().back().ops[0].set;
  // The chat has only a few fields set, yet the write holds all 19: those without a value go in as
  // nulls. Leaving them out would keep old values in a row that is written again.
  EXPECT_EQ(set.size(), 19u);
  EXPECT_EQ(set.at("config"), js(R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"));
  EXPECT_TRUE(set.at("cwd").is_null());
  // Reading the row back must give an equal record, so the nulls that were written have to read as
  // absent values.
  EXPECT_EQ(chat_row(doc, "c1"), chat);

  chat.title.reset();
  write_chat_row(doc, chat);
  auto row = doc.row_value("chats", "c1");
  // The null removes `title` from the fields but leaves its clock behind. The clock keeps the time
  // of the clearing, so that an older title can still be told from a newer one.
  EXPECT_FALSE(row->fields.contains("title"));
  EXPECT_TRUE(row->clocks.contains("title"));
  EXPECT_EQ(chat_row(doc, "c1")->title, std::nullopt);
}

TEST_F(Tables, MarkChatSeenOnlyMovesForward) {
  // True says that the chat exists, not that something was written. An unknown chat gives false
  // and must not get a row made for it.
  EXPECT_FALSE(mark_chat_seen(doc, "none", registry_time(10)));
  EXPECT_TRUE(doc.pending().empty());
  put("chats", "c", R"({"id":"c","deviceId":"d","lastSeenAt":100})");
  doc.take_unsent_batches();  // keeps the update below apart from the upsert
  const auto queued = doc.pending().size();
  EXPECT_TRUE(mark_chat_seen(doc, "c", registry_time(100)));
  // The stored time is 100. Marking 100 or 99 succeeds but queues nothing, and only 101 is later
  // and queues an update. That update holds `lastSeenAt` alone, so it cannot overwrite other
  // fields of the chat.
  EXPECT_EQ(doc.pending().size(), queued);
  EXPECT_TRUE(mark_chat_seen(doc, "c", registry_time(99)));
  EXPECT_EQ(doc.pending().size(), queued);
  EXPECT_TRUE(mark_chat_seen(doc, "c", registry_time(101)));
  const auto& last = doc.pending().back().ops.back();
  EXPECT_EQ(last.op, RowOpKind::Update);
  EXPECT_EQ(*last.set, fields(R"({"lastSeenAt":101})"));
  // A float is no time: overwritten whatever its value.
  put("chats", "f", R"({"id":"f","deviceId":"d","lastSeenAt":1e30})");
  EXPECT_TRUE(mark_chat_seen(doc, "f", registry_time(1)));
  EXPECT_EQ(doc.row_value("chats", "f")->fields.at("lastSeenAt"), js("1"));
}

// A space that is not there is refused, so git details alone never create a row without a path.
TEST_F(Tables, StampSpaceGitFieldsClearsAbsentIdsAndLeavesTheRest) {
  EXPECT_FALSE(stamp_space_git_fields(doc, "s", true, std::nullopt, std::nullopt, std::nullopt, registry_time(1)));
  Space space;
  space.id = "s";
  space.device_id = "d";
  space.path = "/p";
  space.name = "n";
  space.checkout_id = "old";
  space.created_at = registry_time(7);
  write_space_row(doc, space);
  // Takes the full write out of the unsent queue, so the stamp gets a batch of its own and the
  // count of its fields is not mixed with those of the space.
  doc.take_unsent_batches();
  EXPECT_TRUE(stamp_space_git_fields(doc, "s", true, std::nullopt, "repo", "o/n", registry_time(9)));
  // The fifth field is the null for the absent checkout id. It has to be written, since leaving it
  // out would keep `old` in the row.
  EXPECT_EQ(doc.pending().back().ops.back().set->size(), 5u);
  auto read = space_row(doc, "s");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->checkout_id, std::nullopt);
  EXPECT_EQ(read->repository_id, "repo");
  EXPECT_TRUE(read->git_detected);
  EXPECT_EQ(read->name, "n");
  EXPECT_EQ(read->path, "/p");
  EXPECT_EQ(registry_ms(read->created_at), 7);
  EXPECT_EQ(registry_ms(*read->git_checked_at), 9);
}

// Row `a` recorded its SDK version under engine 0.3.9 but now runs 0.4.0, so the version is
// dropped. In row `b` the two agree and it is kept. Row `c` has no engine version to compare with,
// which counts as no match.
TEST_F(Tables, DeviceCursorVersionCountsOnlyForTheEngineThatRecordedIt) {
  put("devices", "a", R"({"id":"a","name":"n","platform":"p","version":"0.4.0","cursorSdkEngineVersion":"0.3.9","cursorSdkVersion":"1"})");
  put("devices", "b", R"({"id":"b","name":"n","platform":"p","version":"0.4.0","cursorSdkEngineVersion":"0.4.0","cursorSdkVersion":"1"})");
  put("devices", "c", R"({"id":"c","name":"n","platform":"p","cursorSdkEngineVersion":"0.4.0","cursorSdkVersion":"1"})");
  auto devices = device_rows(doc);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].cursor_sdk_version, std::nullopt);
  EXPECT_EQ(devices[1].cursor_sdk_version, "1");
  EXPECT_EQ(devices[2].cursor_sdk_version, std::nullopt);
  EXPECT_TRUE(devices[0].capabilities.empty());
}

TEST_F(Tables, SessionRowsReadEveryTableUnjoinedAndSorted) {
  put("sessions", "z", R"({"chatId":"z","deviceId":"d","status":"working"})");
  put("sessions", "y", R"({"chatId":"a","deviceId":"d","status":"idle"})");
  put("sessions", "bad", R"({"chatId":"x","deviceId":"d","status":"asleep"})");
  put("spaces", "s", R"({"id":"s","deviceId":"d","path":"/"})");
  put("devices", "d", R"({"id":"d","name":"n","platform":"p"})");
  // `chat_id` comes from the row's field and not from its id: row `y` reads as chat `a`. Sessions
  // are returned although no chat row exists for them, and `asleep` is no known status, so that
  // row is skipped with the one warning.
  auto records = session_rows(doc);
  ASSERT_EQ(records.sessions.size(), 2u);
  EXPECT_EQ(records.sessions[0].chat_id, "a");
  EXPECT_EQ(records.sessions[1].status, ChatActivity::Working);
  EXPECT_EQ(records.spaces.size(), 1u);
  EXPECT_EQ(records.devices.size(), 1u);
  EXPECT_TRUE(records.chats.empty());
  EXPECT_EQ(malformed_warnings(), 1u);
}

// The update is newer than the deletion, but only an upsert could be expected to bring a row into
// being, so the chat stays deleted for both the list and the single read.
TEST_F(Tables, ADeletedChatIsNotReadEvenWithALaterQueuedUpdate) {
  put("chats", "c", R"({"id":"c","deviceId":"d"})");
  doc.queue_row_deletes({{"chats", "c"}});
  doc.queue_row_op("chats", "c", RowOpKind::Update, fields(R"({"title":"t"})"));
  EXPECT_TRUE(chat_rows(doc).empty());
  EXPECT_FALSE(chat_row(doc, "c"));
}

// chat_row keeps what it decoded until the replica changes: every way a
// row can change shows at the next read, and a replica moved elsewhere
// does not answer from what the other one kept.
TEST_F(Tables, AChatRowReadAgainSeesEveryChangeSinceTheLastRead) {
  // Turns a read into one word, so each step can state its result as text: `none` for no chat and
  // `untitled` for a chat without a title. It holds `doc` by reference and so reads the replica
  // moved in at the end.
  auto title = [&](std::string_view id) -> std::string {
    auto chat = chat_row(doc, id);
    if (!chat) return "none";
    return chat->title.value_or("untitled");
  };
  put("chats", "c", R"({"id":"c","deviceId":"d","title":"one"})");
  EXPECT_EQ(title("c"), "one");
  EXPECT_EQ(title("c"), "one");
  // The same record read from the live row the sidebar already holds.
  EXPECT_EQ(chat_of_row(*doc.row_value("chats", "c")), chat_row(doc, "c"));
  // Reads a missing chat on purpose before the steps. If that miss were kept, the row `x` stored
  // later would not show.
  EXPECT_EQ(title("x"), "none");

  struct Step {
    const char* what;
    std::function<void()> change;
    const char* c;  // the titles read after it
    const char* x;
  };
  // The steps build on each other and must run in this order. Both chats are read after each one,
  // so a change to one row also shows whether the other still reads correctly.
  std::vector<Step> steps = {
      {"a queued write", [&] { put("chats", "c", R"({"id":"c","deviceId":"d","title":"two"})"); }, "two", "none"},
      {"a row stored as the room sends it, before the revision moves",
       [&] {
         doc.store_row(RegistryRow{.kind = "chats", .id = "x", .seq = 9, .deleted = false, .del_hlc = {},
                                   .fields = fields(R"({"id":"x","deviceId":"d","title":"stored"})"), .clocks = {}});
       },
       "two", "stored"},
      {"rows stored from a room frame",
       [&] {
         doc.store_room_rows(1, {RegistryRow{.kind = "chats", .id = "c", .seq = 10, .deleted = false, .del_hlc = {},
                                             .fields = fields(R"({"id":"c","deviceId":"d","title":"room"})"),
                                             .clocks = {}}});
       },
       // The queued write of "two" still folds over what the room stored.
       "two", "stored"},
      {"the queued batches acknowledged", [&] {
         // Acknowledged batches leave the queue, but their writes must not leave with them: `c`
         // still reads `two` and does not fall back to the `room` title stored before.
         for (const auto& b : doc.take_unsent_batches()) doc.retire_acked_batch(b.batch);
       }, "two", "stored"},
      {"a deletion", [&] { doc.queue_row_deletes({{"chats", "c"}}); }, "none", "stored"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(title("c"), step.c);
    EXPECT_EQ(title("x"), step.x);
  }

  RegistryDoc other{"dev", wall.clock()};
  other.queue_row_op("chats", "x", RowOpKind::Upsert, fields(R"({"id":"x","deviceId":"d","title":"other"})"));
  // Before the move the last reads gave `stored` for `x` and `none` for `c`. What was kept from
  // them belongs to the old replica and must not answer for the new one, whose `x` has another
  // title.
  doc = std::move(other);
  EXPECT_EQ(title("x"), "other");
  EXPECT_EQ(title("c"), "none");
}

// An absent value becomes a JSON null and not a missing key, which is what lets a row write clear
// an old value. Times before 1970 stay negative.
TEST(RegistryValueBuilders, OptionalTextsAndTimes) {
  EXPECT_EQ(opt_str_value(std::nullopt), json::Value(nullptr));
  EXPECT_EQ(opt_str_value("x"), json::Value("x"));
  EXPECT_EQ(opt_time_ms_value(std::nullopt), json::Value(nullptr));
  EXPECT_EQ(opt_time_ms_value(registry_time(-7)), json::Value(-7));
}

}  // namespace
}  // namespace tessarin::registry
