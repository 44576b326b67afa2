// Registry preferences and pull-request links: defaults, the values that
// fall back to them, and rows of chats that are gone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "doc/registry/preferences.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;

// Queues rows into a fresh replica and checks what the typed preference readers make of them. Both
// helpers go through queue_row_op and no test here takes or drops a batch, so the readers work
// from writes that are still pending. Repeated writes to one id merge field by field, the later
// stamp winning, which lets a loop reuse a single row. Rows that belong to a chat are reported
// only while that chat has a live row, so tests call chat() to bring them into view. The wall has
// to be declared before the document, because the document is built from its clock.
class Preferences : public ::testing::Test {
protected:
  ManualWall wall;
  RegistryDoc doc{"dev", wall.clock()};
  void pref(std::string id, std::string_view text) {
    doc.queue_row_op("preferences", std::move(id), RowOpKind::Upsert, fields(text));
  }
  void chat(const std::string& id) { doc.queue_row_op("chats", id, RowOpKind::Upsert, fields(R"({"deviceId":"d"})")); }
};

TEST_F(Preferences, DefaultsWithoutRows) {
  EXPECT_EQ(limit_resume_prefs(doc), (LimitResumePreferences{true, {}}));
  EXPECT_EQ(settle_prefs(doc), (SettlePreferences{true, 3, {}}));
  EXPECT_TRUE(chat_snoozes(doc).empty());
  EXPECT_EQ(mesh_settings(doc), (MeshSettings{true, {}}));
  EXPECT_TRUE(preference_rows(doc).empty());
}

// The last text before the valid ones is a quoted 7 and an earlier one is 7.0: both name an
// allowed number but in the wrong JSON form, so they read as 3. 4294967296 is 2^32 and would
// become 0, an allowed choice, if it were cut to 32 bits before the check.
TEST_F(Preferences, IdleDaysOutsideTheChoicesReadAsThree) {
  for (const auto& [text, days] : std::vector<std::pair<const char*, std::uint32_t>>{
           {"2", 3}, {"-1", 3}, {"7.0", 3}, {"4294967296", 3}, {R"("7")", 3},
           {"0", 0}, {"1", 1}, {"3", 3}, {"7", 7}, {"14", 14}}) {
    SCOPED_TRACE(text);
    // Doubled braces are fmt's escape for one brace, so the text 14 gives the row {"idleDays":14}.
    pref("settle", fmt::format(R"({{"idleDays":{}}})", text));
    EXPECT_EQ(settle_prefs(doc).idle_days, days);
  }
}

TEST_F(Preferences, PerChatRowsCountWhileTheirChatLives) {
  pref("limitResume", R"({"on":false})");
  pref("limitResume:b", R"({"on":true})");
  pref("limitResume:a", R"({"on":false})");
  // No chat row exists for this id yet, so the preference stays out of the first result and shows
  // up once the chat is written below.
  pref("limitResume:gone", R"({"on":true})");
  pref("limitResume:", R"({"on":true})");
  // A string is not a boolean, so c has no session entry even though its chat is live.
  pref("limitResume:c", R"({"on":"yes"})");
  for (const char* id : {"a", "b", "c"}) chat(id);
  // The row without a suffix sets the general value to false. The entries come back in id order
  // although b was written before a.
  EXPECT_EQ(limit_resume_prefs(doc), (LimitResumePreferences{false, {{"a", false}, {"b", true}}}));
  chat("");
  chat("gone");
  // Now a, b, the empty id and gone count; c is still left out for its value.
  EXPECT_EQ(limit_resume_prefs(doc).sessions.size(), 4u);
  // Only the chat row is deleted. Its preference row is untouched, and the reader hides it because
  // the chat is gone.
  doc.queue_row_deletes({{"chats", "gone"}});
  EXPECT_EQ(limit_resume_prefs(doc).sessions.size(), 3u);

  // The general value is no boolean and the idle days are absent, so both fall back to their
  // defaults, true and 3, while the row of a still counts.
  pref("settle", R"({"onMerge":"no"})");
  pref("settle:a", R"({"onMerge":false})");
  EXPECT_EQ(settle_prefs(doc), (SettlePreferences{true, 3, {{"a", false}}}));
}

// The cases overwrite one row, so the list holds either that snooze or nothing.
// 9223372036854775807 is the largest signed 64-bit value; one more has to be refused, not wrapped
// to a negative time.
TEST_F(Preferences, SnoozesNeedAPositiveIntegerTime) {
  chat("c");
  for (const auto& [until, listed] : std::vector<std::pair<const char*, bool>>{
           {"0", false}, {"-5", false}, {"1.5", false}, {"9223372036854775808", false}, {"1", true},
           {"9223372036854775807", true}}) {
    SCOPED_TRACE(until);
    pref("snooze:c", fmt::format(R"({{"until":{}}})", until));
    EXPECT_EQ(chat_snoozes(doc).size(), listed ? 1u : 0u);
  }
}

// The string "false" does not switch agents off. Of the other rows, y takes work and meshy lacks
// the colon, which leaves z and the empty id; no device rows are needed for them to count.
TEST_F(Preferences, MeshRefusersAreDevicesWhoseTakesWorkIsFalse) {
  pref("mesh", R"({"agents":"false"})");
  pref("mesh:z", R"({"takesWork":false})");
  pref("mesh:", R"({"takesWork":false})");
  pref("mesh:y", R"({"takesWork":true})");
  pref("meshy", R"({"takesWork":false})");
  EXPECT_EQ(mesh_settings(doc), (MeshSettings{true, {"", "z"}}));
  pref("mesh", R"({"agents":false})");
  EXPECT_FALSE(mesh_settings(doc).agents);
}

TEST(PullRequestLinks, RowIds) {
  // The repository part is lowercased, so spellings that differ only in case share one row.
  EXPECT_EQ(*pull_request_row_id("c1", "Acme/Widgets", 42), "pr:c1:acme/widgets/42");
  EXPECT_EQ(pull_request_row_id("c 1", "a/b", 1).error().message(), "Invalid session ID");
  EXPECT_FALSE(pull_request_row_id("", "a/b", 1));
  // The two escaped bytes are one accented letter in UTF-8; a repository name with such a letter
  // is refused.
  EXPECT_FALSE(pull_request_row_id("c", "\xc3\x89/b", 1));
  // "pr:" + id + ":" + "a/b" + "/" + "1" is 9 bytes beside the id.
  EXPECT_EQ(pull_request_row_id(std::string(247, 'c'), "a/b", 1)->size(), 256u);
  // 248 + 9 is 257 bytes, one over the longest id that still passes.
  EXPECT_FALSE(pull_request_row_id(std::string(248, 'c'), "a/b", 1));
}

TEST_F(Preferences, LinksOfLiveChatsSortedWithBadSummariesDropped) {
  chat("c1");
  chat("c2");
  pref("pr:c2:a/b/1", R"({"chatId":"c2","url":"u2","source":"agent","linkedAt":-5})");
  // An object with a merged key is another spelling of the state and reads as Merged even with
  // null inside. The unknown key "extra" does not spoil the summary.
  pref("pr:c1:a/b/2", R"({"chatId":"c1","url":"u1b","source":"dismissed","linkedAt":10,"summary":{"provider":"github","number":2,"title":"t","url":"u","state":{"merged":null},"baseRef":"main","headRef":"x","extra":1}})");
  pref("pr:c1:a/b/3", R"({"chatId":"c1","url":"u1a","source":"manual","linkedAt":10,"summary":{"provider":"github","number":3,"title":"t","url":"u","state":"open","baseRef":"main"}})");
  // Source names are case-sensitive, so this whole link is dropped, unlike a bad summary, which
  // costs only the summary.
  pref("pr:c1:a/b/4", R"({"chatId":"c1","url":"u","source":"Agent","linkedAt":1})");
  // 1.0 is a whole number but not written as an integer, so the link is dropped.
  pref("pr:c1:a/b/5", R"({"chatId":"c1","url":"u","source":"manual","linkedAt":1.0})");
  pref("pr:gone:a/b/6", R"({"chatId":"gone","url":"u","source":"manual","linkedAt":1})");
  // This id and the next lack the "pr:" prefix, so their otherwise complete fields are not read as
  // links.
  pref("pr", R"({"chatId":"c1","url":"u","source":"manual","linkedAt":1})");
  pref("prx", R"({"chatId":"c1","url":"u","source":"manual","linkedAt":1})");
  auto links = preference_rows(doc);
  ASSERT_EQ(links.size(), 3u);
  // Both c1 links have linkedAt 10 and the row id of u1a ends in 3, that of u1b in 2, so the row
  // id does not settle their order.
  EXPECT_EQ(links[0].url, "u1a");
  EXPECT_FALSE(links[0].summary);  // no headRef: the link stays, its summary goes
  EXPECT_EQ(links[1].url, "u1b");
  ASSERT_TRUE(links[1].summary);
  EXPECT_EQ(links[1].summary->state, PullRequestState::Merged);
  EXPECT_EQ(links[1].source, PreferenceSource::Dismissed);
  EXPECT_EQ(links[2].chat_id, "c2");
  EXPECT_EQ(links[2].linked_at, -5);
  // Writing the chat row is enough to make the link of "gone" the fourth; the link itself is not
  // written again.
  chat("gone");
  EXPECT_EQ(preference_rows(doc).size(), 4u);

  EXPECT_EQ(preference_source(doc, "pr:c2:a/b/1"), PreferenceSource::Agent);
  // The row exists, but its source "Agent" is not a known name, so the answer is the same as for a
  // missing row.
  EXPECT_EQ(preference_source(doc, "pr:c1:a/b/4"), std::nullopt);
  EXPECT_EQ(preference_source(doc, "nothing"), std::nullopt);
}

TEST(PullRequestLinks, SummaryReading) {
  // In turn: a negative number, a number written as 3.0, a state in the wrong case, an array one
  // value short of the seven fields, and a plain string.
  for (const char* bad : {R"({"provider":"g","number":-1,"title":"t","url":"u","state":"open","baseRef":"b","headRef":"h"})",
                          R"({"provider":"g","number":3.0,"title":"t","url":"u","state":"open","baseRef":"b","headRef":"h"})",
                          R"({"provider":"g","number":3,"title":"t","url":"u","state":"Merged","baseRef":"b","headRef":"h"})",
                          R"(["g",3,"t","u","open","b"])", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::read<ChangeRequestSummary>(std::string_view(bad)));
  }
  // An array is read by position in field order. Writing always gives the object form, so the two
  // forms do not round-trip to the same text.
  auto array = json::read<ChangeRequestSummary>(std::string_view(R"(["g",3,"t","u","closed","b","h"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(json::write(*array),
            R"({"provider":"g","number":3,"title":"t","url":"u","state":"closed","baseRef":"b","headRef":"h"})");
  auto none = json::read<ChangeRequestSummary>(std::string_view("null"));
  ASSERT_FALSE(none);
  // Null is a read error that names the expected type, not an empty summary.
  EXPECT_NE(none.error().message().find("struct ChangeRequestSummary"), std::string::npos);
}

}  // namespace
}  // namespace tessarin::registry
