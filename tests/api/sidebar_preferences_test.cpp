// The sidebar preferences object as a real registry replica gives it: the
// defaults of an empty replica, and pins, sections, snoozes, pull request
// links and the settle and limit-resume settings in their written order.
#include <gtest/gtest.h>

#include <string>

#include "api/replies/sidebar_preferences.hpp"
#include "api_test_util.hpp"
#include "base/json/parse.hpp"
#include "base/runtime/clock.hpp"
#include "doc/registry/sidebar.hpp"

namespace tessarin::api {
namespace {

using testing::reply_text;

// Fills a registry replica, turns it into the preferences object and compares the complete JSON
// text. Pins and sections go in through the registry's change functions, the other parts as raw
// rows of the "preferences" table. Revision and synced flag don't come from the replica: the tests
// pass them in. The fixture gives each test its own empty replica and clock.
class SidebarPreferencesObject : public ::testing::Test {
protected:
  rt::SimClock clock{{}, 1'700'000'000'000};  // stands still
  // Must stay below clock: members are built in declaration order, and doc is constructed from it.
  registry::RegistryDoc doc{"dev", clock};

  void upsert(std::string table, std::string id, std::string_view fields_text) {
    // The qualifier is needed, since the plain name would find this member function first.
    testing::upsert(doc, std::move(table), std::move(id), fields_text);
  }
};

TEST_F(SidebarPreferencesObject, AnEmptyReplicaGivesTheDefaults) {
  // With no rows at all, settling on merge and limit resume are on, idleDays is 3, and empty lists
  // are written as [].
  EXPECT_EQ(reply_text(sidebar_preferences_value(doc, 0, false)),
            R"({"revision":0,"synced":false,"initialized":false,"pinnedSessionIds":[],"sections":[],"snoozes":[],)"
            R"("pullRequests":[],"settle":{"onMerge":true,"idleDays":3,"sessions":[]},"limitResume":{"on":true,"sessions":[]}})");
}

TEST_F(SidebarPreferencesObject, EveryPartInItsOrder) {
  for (const char* id : {"c1", "c2", "c3"}) upsert("chats", id, R"({"deviceId":"d"})");
  // c2 is pinned before c1 and comes out first, so pins keep their own order and aren't sorted by
  // id.
  ASSERT_TRUE(registry::apply_sidebar_pin_change(doc, registry::PinSession{"c2", {}, {}}));
  ASSERT_TRUE(registry::apply_sidebar_pin_change(doc, registry::PinSession{"c1", {}, {}}));
  // The section has to exist before c3 is assigned to it and before it is collapsed.
  ASSERT_TRUE(registry::apply_sidebar_section_change(doc, registry::SectionCreate{"sec", "Work"}));
  ASSERT_TRUE(registry::apply_sidebar_section_change(doc, registry::SectionAssign{"c3", "sec", {}, {}}));
  ASSERT_TRUE(registry::apply_sidebar_section_change(doc, registry::SectionCollapse{"sec", true}));
  // The session id is taken from the row id after "snooze:". The value 99 lies far before the
  // clock's time, yet the snooze is still listed.
  upsert("preferences", "snooze:c1", R"({"until":99})");
  const std::string pr_id = registry::pull_request_row_id("c2", "o/r", 5).value();
  upsert("preferences", pr_id,
         R"({"chatId":"c2","url":"https://github.com/o/r/pull/5","source":"agent","linkedAt":7,)"
         R"("summary":{"provider":"github","number":5,"title":"T","url":"https://github.com/o/r/pull/5",)"
         R"("state":"merged","baseRef":"main","headRef":"fix"}})");
  // Without a summary the reply has no "summary" member, and a "dismissed" link is listed all the
  // same. This row is written second but comes out first.
  upsert("preferences", registry::pull_request_row_id("c1", "o/r", 6).value(),
         R"({"chatId":"c1","url":"https://github.com/o/r/pull/6","source":"dismissed","linkedAt":8})");
  upsert("preferences", "settle", R"({"onMerge":false,"idleDays":7})");
  // A row id with a session suffix adds an entry under "sessions"; the plain "settle" row holds
  // the general values. The limitResume rows work the same way.
  upsert("preferences", "settle:c1", R"({"onMerge":true})");
  upsert("preferences", "limitResume", R"({"on":false})");
  upsert("preferences", "limitResume:c2", R"({"on":true})");

  // Row names change on the way out: chatId becomes sessionId, until becomes untilMs and linkedAt
  // becomes linkedAtMs.
  EXPECT_EQ(reply_text(sidebar_preferences_value(doc, 42, true)),
            R"({"revision":42,"synced":true,"initialized":true,"pinnedSessionIds":["c2","c1"],)"
            R"("sections":[{"id":"sec","name":"Work","session_ids":["c3"],"collapsed":true}],)"
            R"("snoozes":[{"sessionId":"c1","untilMs":99}],)"
            R"("pullRequests":[{"sessionId":"c1","url":"https://github.com/o/r/pull/6","source":"dismissed","linkedAtMs":8},)"
            R"({"sessionId":"c2","url":"https://github.com/o/r/pull/5","source":"agent","linkedAtMs":7,)"
            R"("summary":{"provider":"github","number":5,"title":"T","url":"https://github.com/o/r/pull/5","state":"merged","baseRef":"main","headRef":"fix"}}],)"
            R"("settle":{"onMerge":false,"idleDays":7,"sessions":[{"sessionId":"c1","onMerge":true}]},)"
            R"("limitResume":{"on":false,"sessions":[{"sessionId":"c2","on":true}]}})");
}

}  // namespace
}  // namespace tessarin::api
