// Sidebar pins and sections: the checks and their messages, the pin limit,
// ordering keys between neighbours, and which of two rows decides where a
// chat is shown.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "doc/registry/sidebar.hpp"
#include "proto/sidebar_pins.hpp"
#include "registry_test_util.hpp"

namespace tessarin::registry {
namespace {

using testing::fields;
using testing::ManualWall;
using testing::stamp;

// Applies pin and section changes to a replica and checks the layout that read_sidebar builds from
// the rows. A change first checks its arguments, then that the chat or section it needs exists,
// and reports a refusal as an error message; one that passes queues rows. Pins, sections and
// locations are tables of their own, and a chat's place follows from comparing the clocks of its
// pin and location rows. Order comes from string keys placed between those of the neighbours.
// read_sidebar gives nothing until a first change has passed, and chats need a live row before
// they can be pinned or assigned.
class Sidebar : public ::testing::Test {
protected:
  ManualWall wall;
  RegistryDoc doc{"dev", wall.clock()};

  // Pinning and assigning refuse an id without a chat row, so tests call this first for the chats
  // they place.
  void chat(const std::string& id) {
    doc.queue_row_op("chats", id, RowOpKind::Upsert, FieldMap{{"id", json::Value(id)}, {"deviceId", json::Value("d")}});
  }
  Result<void> pin(std::string id, std::optional<std::string> after = {}, std::optional<std::string> before = {}) {
    return apply_sidebar_pin_change(doc, PinSession{std::move(id), std::move(after), std::move(before)});
  }
  Result<void> move(std::string id, std::optional<std::string> after = {}, std::optional<std::string> before = {}) {
    return apply_sidebar_pin_change(doc, MovePin{std::move(id), std::move(after), std::move(before)});
  }
  Result<void> unpin(std::string id) { return apply_sidebar_pin_change(doc, UnpinSession{std::move(id)}); }
  Result<void> section(SidebarSectionChange change) { return apply_sidebar_section_change(doc, change); }
  // A layout that does not exist yet looks like one without pins here; tests that care about the
  // difference call read_sidebar themselves.
  std::vector<std::string> pinned() { return read_sidebar(doc).value_or(SidebarLayout{}).pinned; }
  // Empty both when the chat is not pinned and when its pin has no key, so a caller may
  // dereference it only for pins known to have one.
  std::optional<std::string> key_of(const std::string& id) {
    for (const auto& e : sidebar_pins(doc))
      if (e.id == id) return e.order_key;
    return std::nullopt;
  }
  // Success becomes the text "ok", so a passing change and a refusal can be checked in the same
  // way.
  static std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error().message(); }
};

using Ids = std::vector<std::string>;

TEST_F(Sidebar, PinsKeepTheirOrderAndNewKeysFallBetweenNeighbours) {
  for (const char* id : {"a", "b", "c"}) chat(id);
  ASSERT_TRUE(pin("a"));
  ASSERT_TRUE(pin("c"));
  // With c already at the end, placing b after a needs a key strictly between the two; the
  // comparisons below check just that.
  ASSERT_TRUE(pin("b", "a"));
  EXPECT_EQ(pinned(), (Ids{"a", "b", "c"}));
  EXPECT_LT(*key_of("a"), *key_of("b"));
  EXPECT_LT(*key_of("b"), *key_of("c"));
  // "before" wins over "after"; a "before" that is not pinned falls back to
  // "after", then to the end.
  ASSERT_TRUE(move("c", "a", "a"));
  // Both neighbours named a, and c landed in front of it, so "before" decided.
  EXPECT_EQ(pinned(), (Ids{"c", "a", "b"}));
  ASSERT_TRUE(move("c", "a", "nobody"));
  EXPECT_EQ(pinned(), (Ids{"a", "c", "b"}));
  ASSERT_TRUE(move("a", std::nullopt, "nobody"));
  EXPECT_EQ(pinned(), (Ids{"c", "b", "a"}));
  // Moving a chat that is not pinned succeeds and changes nothing.
  chat("d");
  ASSERT_TRUE(move("d"));
  EXPECT_EQ(pinned(), (Ids{"c", "b", "a"}));
  // Dereferencing is allowed because each of these pins was placed by a change, which gives it a
  // key.
  for (const auto& e : sidebar_pins(doc)) EXPECT_TRUE(proto::sidebar_pins::is_valid_key(*e.order_key));
}

TEST_F(Sidebar, TheTwoHundredAndFirstPinIsRefusedButRepinningMoves) {
  doc.set_local_only(true);  // rows apply at once, keeping 200 pins quick to read
  // One chat more than the limit, so that c200 exists and its refusal can come only from the
  // count.
  for (int i = 0; i < 201; ++i) chat(fmt::format("c{:03}", i));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(pin(fmt::format("c{:03}", i))) << i;
  EXPECT_EQ(pinned().size(), 200u);
  EXPECT_EQ(error_of(pin("c200")), "schema: You can pin up to 200 sessions");
  // c150 is already among the 200, so the limit does not apply: it moves to the front and the list
  // keeps its length.
  ASSERT_TRUE(pin("c150", std::nullopt, "c000"));
  auto list = pinned();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0], "c150");
  EXPECT_EQ(list[1], "c000");
}

TEST_F(Sidebar, RefusalsSayWhatWasWrong) {
  chat("ok");
  const std::string id256(256, 'a');
  const std::string id257(257, 'a');
  chat(id256);
  EXPECT_EQ(error_of(pin(id256)), "ok");
  // One character too long, empty, containing a blank, and containing a letter outside ASCII. The
  // 256-character id above is the longest that passes.
  for (const std::string& bad : {id257, std::string(), std::string("a b"), std::string("caf\xc3\xa9")}) {
    EXPECT_EQ(error_of(pin(bad)), "schema: Invalid pinned session ID");
    EXPECT_EQ(error_of(move(bad)), "schema: Invalid pinned session ID");
    EXPECT_EQ(error_of(unpin(bad)), "schema: Invalid pinned session ID");
  }
  // The id is well formed, so this gets past the first check and fails on the missing chat.
  EXPECT_EQ(error_of(pin("ghost")), "schema: Session no longer exists");
  // "pinned" is the location value of pinned chats, so no section may bear it; a section of that
  // name could not be told from the pins.
  EXPECT_EQ(error_of(section(SectionCreate{"pinned", "Name"})), "schema: Invalid section name or ID");
  EXPECT_EQ(error_of(section(SectionRename{"s", "   \t"})), "schema: Invalid section name or ID");
  EXPECT_EQ(error_of(section(SectionCollapse{"bad id", true})), "schema: Invalid section ID");
  EXPECT_EQ(error_of(section(SectionDelete{"pinned"})), "schema: Invalid section ID");
  // The form of the ids is checked before existence: "pinned" is refused as membership here, while
  // the well-formed "nosuch" below gets as far as the lookup.
  EXPECT_EQ(error_of(section(SectionAssign{"ok", "pinned", {}, {}})), "schema: Invalid section membership");
  EXPECT_EQ(error_of(section(SectionAssign{"ok", "s", "bad id", {}})), "schema: Invalid section membership");
  EXPECT_EQ(error_of(section(SectionImport{{SidebarSection{"s", "", {}, false}}})), "schema: Invalid section import");
  EXPECT_EQ(error_of(section(SectionImport{{SidebarSection{"s", "n", {"bad id"}, false}}})), "schema: Invalid section import");
  EXPECT_EQ(error_of(section(SectionMove{"s", "pinned", {}})), "schema: Invalid section move");
  EXPECT_EQ(error_of(section(SectionAssign{"ok", "nosuch", {}, {}})), "schema: Section no longer exists");
  // Without a section id the change takes a chat out of its section, yet the chat still has to
  // exist.
  EXPECT_EQ(error_of(section(SectionAssign{"ghost", {}, {}, {}})), "schema: Session no longer exists");
  // A refused key surfaces the key maker's message as a refusal.
  auto refused = order_key_for_move(doc, "sidebarSections", {OrderedEntry{"x", "0"}}, "y", {}, {});
  // The entry's key "0" is no usable bound for a new key, so no key can be made for y and the
  // caller gets an error instead.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "schema: Invalid pin ordering bounds");
}

TEST_F(Sidebar, SectionNamesCountCharactersNotBytes) {
  // Each letter takes two bytes, so 120 of them pass with 240 bytes and one more character of any
  // width goes over the limit.
  std::string name120;
  for (int i = 0; i < 120; ++i) name120 += "\xc3\xa9";  // 240 bytes
  EXPECT_TRUE(is_section_name(name120));
  EXPECT_FALSE(is_section_name(name120 + "e"));
  EXPECT_FALSE(is_section_name("\xe3\x80\x80 \n"));  // ideographic space and blanks only
  // Blanks around a name are accepted as long as something else is in it.
  EXPECT_TRUE(is_section_name("  x  "));
  EXPECT_TRUE(is_sidebar_id("a_.:@/-Z9"));
  EXPECT_FALSE(is_sidebar_id("a+b"));
}

TEST_F(Sidebar, NothingIsShownUntilTheFirstChangePassesItsChecks) {
  chat("a");
  // Written straight into the table, past the change functions, so the row exists while the
  // sidebar still counts as not set up.
  doc.queue_row_op("sidebarPins", "a", RowOpKind::Upsert, fields(R"({"pinned":true,"orderKey":"8"})"));
  EXPECT_FALSE(read_sidebar(doc));
  EXPECT_EQ(error_of(pin("bad id")), "schema: Invalid pinned session ID");
  EXPECT_FALSE(read_sidebar(doc));
  // Moving a chat that is not pinned succeeds without moving anything, but as the first change to
  // pass its checks it makes the layout readable, and the earlier pin appears.
  ASSERT_TRUE(move("nobody"));
  ASSERT_TRUE(read_sidebar(doc));
  EXPECT_EQ(read_sidebar(doc)->pinned, (Ids{"a"}));
}

TEST_F(Sidebar, UnpinAlwaysWritesTheFlag) {
  chat("a");
  // The chat was never pinned, yet the unpin leaves a row with the flag set to false. That gives
  // the flag a clock, which can then be compared with other writes.
  ASSERT_TRUE(unpin("a"));
  auto row = doc.row_value("sidebarPins", "a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->fields.at("pinned"), json::Value(false));
  ASSERT_TRUE(pin("a"));
  EXPECT_EQ(pinned(), (Ids{"a"}));
  ASSERT_TRUE(unpin("a"));
  EXPECT_TRUE(pinned().empty());
  // The empty string stands for a chat that is neither pinned nor in a section.
  EXPECT_EQ(sidebar_location(doc, "a", doc.row_value("sidebarPins", "a")), "");
}

TEST_F(Sidebar, TheLaterOfLocationAndPinFlagDecidesAndEqualClocksFavourTheLocation) {
  // The pin row is passed in directly and not stored, so each check can give it another clock
  // against the one stored location at stamp(5).
  auto pins_row = [](std::string clock) {
    return RegistryRow{.kind = "sidebarPins", .id = "c", .seq = 1, .deleted = false, .del_hlc = {},
                       .fields = fields(R"({"pinned":true,"orderKey":"8"})"),
                       .clocks = {{"pinned", clock}, {"orderKey", clock}}};
  };
  doc.store_row(RegistryRow{.kind = "sidebarLocations", .id = "c", .seq = 2, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"location":"s1"})"), .clocks = {{"location", stamp(5)}}});
  EXPECT_EQ(sidebar_location(doc, "c", pins_row(stamp(4))), "s1");
  EXPECT_EQ(sidebar_location(doc, "c", pins_row(stamp(5))), "s1");
  EXPECT_EQ(sidebar_location(doc, "c", pins_row(stamp(6))), "pinned");
  EXPECT_EQ(sidebar_location(doc, "c", std::nullopt), "s1");
  // With no location row there is nothing to compare, so even the oldest pin decides; with neither
  // row the place is empty.
  EXPECT_EQ(sidebar_location(doc, "other", pins_row(stamp(1))), "pinned");
  EXPECT_EQ(sidebar_location(doc, "other", std::nullopt), "");
}

TEST_F(Sidebar, SectionsLiveFromCreateToDeleteAndAreNeverMadeAgain) {
  ASSERT_TRUE(section(SectionCreate{"s1", "One"}));
  const auto created = doc.row_value("sidebarSections", "s1");
  ASSERT_TRUE(created);
  ASSERT_TRUE(section(SectionCreate{"s1", "Again"}));
  // Creating a section that exists succeeds but writes nothing to it: the whole row is equal,
  // clocks included.
  EXPECT_EQ(doc.row_value("sidebarSections", "s1"), created);
  ASSERT_TRUE(section(SectionDelete{"s1"}));
  // The section is gone, but its row stays readable with a mark in it. A deleted registry row
  // would be revived by a later upsert; the mark is what keeps the id from being used again.
  EXPECT_FALSE(section_exists(doc, "s1"));
  ASSERT_TRUE(section(SectionCreate{"s1", "Third"}));
  ASSERT_TRUE(section(SectionRename{"s1", "Renamed"}));
  // The create and the rename after the deletion both reported success and changed nothing, so the
  // name is still the first one.
  EXPECT_EQ(doc.row_value("sidebarSections", "s1")->fields.at("name"), json::Value("One"));
  chat("a");
  EXPECT_EQ(error_of(section(SectionAssign{"a", "s1", {}, {}})), "schema: Section no longer exists");
  EXPECT_TRUE(read_sidebar(doc)->sections.empty());
  // Deleting an absent section still writes the mark.
  ASSERT_TRUE(section(SectionDelete{"never"}));
  EXPECT_TRUE(doc.row_exists("sidebarSections", "never"));
}

TEST_F(Sidebar, AssigningUnpinsAndExpandsTheSection) {
  chat("a");
  ASSERT_TRUE(section(SectionCreate{"s", "S"}));
  ASSERT_TRUE(section(SectionCollapse{"s", true}));
  EXPECT_TRUE(read_sidebar(doc)->sections[0].collapsed);
  ASSERT_TRUE(pin("a"));
  // The assignment is written after the pin, so its later clock moves the chat out of the pins. It
  // also opens the section, which was collapsed above.
  ASSERT_TRUE(section(SectionAssign{"a", "s", {}, {}}));
  auto layout = *read_sidebar(doc);
  EXPECT_TRUE(layout.pinned.empty());
  ASSERT_EQ(layout.sections.size(), 1u);
  EXPECT_EQ(layout.sections[0].session_ids, (Ids{"a"}));
  EXPECT_FALSE(layout.sections[0].collapsed);
  // No section id takes the chat out of the section. It does not return to the pins it was in
  // before.
  ASSERT_TRUE(section(SectionAssign{"a", {}, {}, {}}));
  layout = *read_sidebar(doc);
  EXPECT_TRUE(layout.sections[0].session_ids.empty());
  EXPECT_TRUE(layout.pinned.empty());
}

TEST_F(Sidebar, MembersKeepTheirOrderAndAKeyFromAnEarlierLocationIsStale) {
  for (const char* id : {"a", "b", "c", "d"}) chat(id);
  ASSERT_TRUE(section(SectionCreate{"s", "S"}));
  ASSERT_TRUE(section(SectionAssign{"a", "s", {}, {}}));
  ASSERT_TRUE(section(SectionAssign{"b", "s", {}, {}}));
  ASSERT_TRUE(section(SectionAssign{"c", "s", "a", {}}));
  // c was placed after a and so got a key between a and b, which were both there first.
  EXPECT_EQ(read_sidebar(doc)->sections[0].session_ids, (Ids{"a", "c", "b"}));

  // d arrives from elsewhere with a location written after its key: listed
  // after every keyed member, and keyed when the next chat is placed.
  doc.store_row(RegistryRow{.kind = "sidebarLocations", .id = "d", .seq = 1, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"location":"s","orderKey":"1"})"),
                            .clocks = {{"location", stamp(2)}, {"orderKey", stamp(1)}}});
  auto members = section_members(doc, "s");
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[3].id, "d");
  // The key "1" is readable but older than the location it came with (stamp 1 against 2), so it
  // belongs to an earlier place and is left out.
  EXPECT_FALSE(members[3].order_key);
  ASSERT_TRUE(section(SectionAssign{"d", "s", {}, "a"}));
  EXPECT_EQ(read_sidebar(doc)->sections[0].session_ids, (Ids{"d", "a", "c", "b"}));
  // Each member now has a key, so their order no longer rests on the fallback for entries without
  // one.
  for (const auto& m : section_members(doc, "s")) EXPECT_TRUE(m.order_key) << m.id;
}

TEST_F(Sidebar, SectionsWithoutKeysFollowByCreationUntilMoved) {
  // The ids run backwards through the alphabet, so order of creation and order of id cannot be
  // confused below.
  ASSERT_TRUE(section(SectionCreate{"z", "Z"}));
  ASSERT_TRUE(section(SectionCreate{"y", "Y"}));
  ASSERT_TRUE(section(SectionCreate{"x", "X"}));
  auto ids = [&] {
    Ids out;
    // The layout is kept in a variable because the loop refers into it; ranging over a member of a
    // temporary could leave the loop with a destroyed object, depending on the language version.
    const auto layout = read_sidebar(doc);
    for (const auto& s : layout->sections) out.push_back(s.id);
    return out;
  };
  EXPECT_EQ(ids(), (Ids{"z", "y", "x"}));
  ASSERT_TRUE(section(SectionMove{"x", {}, "z"}));
  EXPECT_EQ(ids(), (Ids{"x", "z", "y"}));
  // The move gave keys to all three sections and not just to x, so those that had followed by
  // creation now have a fixed place.
  for (const auto& s : sidebar_sections(doc)) EXPECT_TRUE(s.order_key) << s.row.id;
  // A section without a string name is not shown but can still be moved.
  doc.store_row(RegistryRow{.kind = "sidebarSections", .id = "w", .seq = 1, .deleted = false, .del_hlc = {},
                            .fields = fields(R"({"collapsed":false})"), .clocks = {}});
  EXPECT_EQ(ids(), (Ids{"x", "z", "y"}));
  ASSERT_TRUE(section(SectionMove{"w", {}, "x"}));
  // sidebar_sections lists the nameless section and its key, while read_sidebar leaves it out.
  // Code that places sections has to go by the former.
  EXPECT_EQ(sidebar_sections(doc).front().row.id, "w");
  ASSERT_TRUE(section(SectionRename{"w", "W"}));
  // The rename supplied the missing name, and w appears at the place its earlier move had given
  // it.
  EXPECT_EQ(ids(), (Ids{"w", "x", "z", "y"}));
}

TEST_F(Sidebar, ImportLeavesWhatTheRegistryHasAlone) {
  for (const char* id : {"a", "b", "c", "p"}) chat(id);
  ASSERT_TRUE(section(SectionCreate{"old", "Old"}));
  ASSERT_TRUE(section(SectionCollapse{"old", true}));
  ASSERT_TRUE(pin("p"));
  // The import carries a for "old", which exists, and for "new" a pinned chat, a chat without a
  // row and two free chats.
  ASSERT_TRUE(section(SectionImport{{
      SidebarSection{"old", "Old", {"a"}, false},
      SidebarSection{"new", "New", {"b", "p", "ghost", "c"}, true},
  }}));
  auto layout = *read_sidebar(doc);
  EXPECT_EQ(layout.pinned, (Ids{"p"}));
  ASSERT_EQ(layout.sections.size(), 2u);
  EXPECT_EQ(layout.sections[0].id, "old");
  EXPECT_TRUE(layout.sections[0].collapsed);
  // An existing section is skipped as a whole: it stays collapsed and does not take in a.
  EXPECT_TRUE(layout.sections[0].session_ids.empty());
  // p stays pinned and ghost has no chat, so both are left out; the others keep their order from
  // the import.
  EXPECT_EQ(layout.sections[1].session_ids, (Ids{"b", "c"}));
  // The imported flag holds although chats were put into the section, unlike with an assignment,
  // which expands it.
  EXPECT_TRUE(layout.sections[1].collapsed);
}

TEST_F(Sidebar, ChangeRecordsReadTheirJsonForm) {
  // The section change is nested in the pin change and each level has its own action. A null
  // section id reads as none, and the missing "before" is accepted.
  auto change = json::read<SidebarPinChange>(std::string_view(
      R"({"action":"section","change":{"action":"assign","sessionId":"a","sectionId":null,"after":"b"}})"));
  ASSERT_TRUE(change) << change.error().message();
  const auto& assign = std::get<SectionAssign>(std::get<SectionPinChange>(*change).change);
  EXPECT_EQ(assign.section_id, std::nullopt);
  EXPECT_EQ(assign.after, "b");
  auto import = json::read<SidebarSectionChange>(std::string_view(
      R"({"action":"import","sections":[{"id":"s","name":"n","collapsed":true,"session_ids":["a"]}]})"));
  ASSERT_TRUE(import) << import.error().message();
}

}  // namespace
}  // namespace tessarin::registry
