// The sidebar change carried by Mutate's "changeSidebarPin": pin changes and
// section changes (two unions tagged by "action", the inner one nested under
// "change"), and the sections an import lists. Read from the value the Mutate
// union held back, so a tag may also be a variant's position.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/mutate/mutate_params.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

// Feeds sidebar changes through the same reader as a whole Mutate call and compares the result,
// written back as JSON, or the error text. Three tables of helpers build on each other: change
// wraps a text as the call's "change", section wraps it once more as the inner union, and a local
// helper wraps a list of sections for an import. A case therefore holds only the part under test,
// and an error raised at the innermost level must come out unchanged. Text and expectation are
// views of string literals, so they outlive the loops.
struct Case {
  std::string_view change;    // the value of "change"
  std::string_view expected;  // the change written back, or "error: " and the message
};

// Returns one string for both outcomes, so accepted and refused input can share the Case type. The
// text is pasted in unescaped and must be valid JSON by itself: only a failure of
// read_mutate_params becomes "error: ", not one of the parser.
std::string change(std::string_view text) {
  const std::string params = R"({"op":"changeSidebarPin","change":)" + std::string(text) + "}";
  auto read = read_mutate_params(json::parse(params).value());
  if (!read) return "error: " + read.error().message();
  // The fixed "op" above selects this alternative; std::get would throw if the reader returned
  // another one.
  return json::write(std::get<ChangeSidebarPin>(*read).change);
}

// The tag may be a name or a position, counted pin 0, move 1, unpin 2, section 3, so {"action":2}
// is an unpin. It may stand anywhere in an object but must come first in an array, where the other
// members follow in order. Thus [1,"s1",null,"b"] is a move with no "after" and "before" set to
// "b".
TEST(SidebarPinChangeParams, Reads) {
  // Neighbours given as null read as unset and are left out when written back. Unknown members
  // such as "x" are skipped, whatever they hold.
  const Case cases[] = {
      {R"({"action":"unpin","sessionId":"s1"})", R"({"action":"unpin","sessionId":"s1"})"},
      {R"(["unpin","s1"])", R"({"action":"unpin","sessionId":"s1"})"},
      {R"({"action":2,"sessionId":"s1"})", R"({"action":"unpin","sessionId":"s1"})"},
      {R"({"sessionId":"s1","action":"pin"})", R"({"action":"pin","sessionId":"s1"})"},
      {R"({"action":"pin","sessionId":"s1","after":"a","before":null,"x":[{}]})", R"({"action":"pin","sessionId":"s1","after":"a"})"},
      {R"(["pin","s1",null,null])", R"({"action":"pin","sessionId":"s1"})"},
      {R"(["move","s1","a","b"])", R"({"action":"move","sessionId":"s1","after":"a","before":"b"})"},
      {R"([1,"s1",null,"b"])", R"({"action":"move","sessionId":"s1","before":"b"})"},
      {R"({"action":"section","change":{"action":"create","id":"c1","name":"Work"}})",
       R"({"action":"section","change":{"action":"create","id":"c1","name":"Work"}})"},
      {R"(["section",["rename","c1","Home"]])", R"({"action":"section","change":{"action":"rename","id":"c1","name":"Home"}})"},
      {R"(["section",{"action":"collapse","id":"c1","collapsed":true}])",
       R"({"action":"section","change":{"action":"collapse","id":"c1","collapsed":true}})"},
      {R"(["section",[3,"c1"]])", R"({"action":"section","change":{"action":"delete","id":"c1"}})"},
      // Values are the registry's to judge: empty ids read.
      {R"(["unpin",""])", R"({"action":"unpin","sessionId":""})"},
  };
  // Prints the input on failure, because the expected text alone doesn't tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(change(c.change), c.expected) << c.change;
}

// Lengths in these messages don't count the tag: ["unpin"] has length 0 and ["pin","s1"] length 1.
// Too few elements name the variant; too many give the shorter "elements in sequence" text.
TEST(SidebarPinChangeParams, Refusals) {
  // Pin and move may omit both neighbours in an object, but an array must hold a place for each,
  // if only with null. A tag of 4 is a number out of range, an invalid value, whereas -1 isn't
  // accepted as an identifier and is an invalid type.
  const Case cases[] = {
      {R"({"sessionId":"s1"})", "error: missing field `action`"},
      {"[]", "error: missing field `action`"},
      {R"({"action":"Pin","sessionId":"s1"})", "error: unknown variant `Pin`, expected one of `pin`, `move`, `unpin`, `section`"},
      {R"({"action":4,"sessionId":"s1"})", "error: invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"action":null,"sessionId":"s1"})", "error: invalid type: null, expected variant identifier"},
      {R"({"action":-1,"sessionId":"s1"})", "error: invalid type: integer `-1`, expected variant identifier"},
      {R"({"action":"unpin"})", "error: missing field `sessionId`"},
      {R"({"action":"unpin","sessionId":null})", "error: invalid type: null, expected a string"},
      {R"({"action":"section"})", "error: missing field `change`"},
      {"null", "error: invalid type: null, expected internally tagged enum SidebarPinChange"},
      {R"("unpin")", "error: invalid type: string \"unpin\", expected internally tagged enum SidebarPinChange"},
      {R"(["unpin"])", "error: invalid length 0, expected struct variant SidebarPinChange::Unpin with 1 element"},
      {R"(["unpin","s1","s2"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["pin","s1"])", "error: invalid length 1, expected struct variant SidebarPinChange::Pin with 3 elements"},
      {R"(["move","s1",null])", "error: invalid length 2, expected struct variant SidebarPinChange::Move with 3 elements"},
      {R"(["pin","s1",null,null,null])", "error: invalid length 4, expected 3 elements in sequence"},
      {R"(["section"])", "error: invalid length 0, expected struct variant SidebarPinChange::Section with 1 element"},
  };
  for (const auto& c : cases) EXPECT_EQ(change(c.change), c.expected) << c.change;
}

std::string section(std::string_view text) {
  // Goes through change, so the outer union is read first and the inner one from its "change"
  // member. Expected texts in the section tests therefore carry the outer "section" wrapper, while
  // errors carry no trace of it.
  return change(R"({"action":"section","change":)" + std::string(text) + "}");
}

// Positions here follow the inner union, so 6 is its "move", while the outer union has its own
// "move" at 1. Trailing neighbours may be absent from an array, unlike in a pin: ["move","c1"]
// reads.
TEST(SidebarSectionChangeParams, Reads) {
  // An imported section takes its sessions from "session_ids" only. "sessionIds" counts as an
  // unknown member, so the case with ["s1"] under that key reads without error and ends with an
  // empty list. In array form a section is id, name, sessions, collapsed; the last two default to
  // an empty list and false.
  const Case cases[] = {
      {R"({"action":"assign","sessionId":"s1","sectionId":"c1","after":"a","before":"b"})",
       R"({"action":"section","change":{"action":"assign","sessionId":"s1","sectionId":"c1","after":"a","before":"b"}})"},
      {R"({"action":"assign","sessionId":"s1"})", R"({"action":"section","change":{"action":"assign","sessionId":"s1"}})"},
      {R"(["assign","s1",null])", R"({"action":"section","change":{"action":"assign","sessionId":"s1"}})"},
      {R"(["assign","s1","c1","a"])", R"({"action":"section","change":{"action":"assign","sessionId":"s1","sectionId":"c1","after":"a"}})"},
      {R"(["move","c1"])", R"({"action":"section","change":{"action":"move","id":"c1"}})"},
      {R"(["move","c1","a"])", R"({"action":"section","change":{"action":"move","id":"c1","after":"a"}})"},
      {R"({"action":"move","id":"c1","before":"b"})", R"({"action":"section","change":{"action":"move","id":"c1","before":"b"}})"},
      {R"({"action":"import","sections":[]})", R"({"action":"section","change":{"action":"import","sections":[]}})"},
      {R"(["import",[{"id":"c1","name":"Work"}]])",
       R"({"action":"section","change":{"action":"import","sections":[{"id":"c1","name":"Work","session_ids":[],"collapsed":false}]}})"},
      {R"(["import",[{"id":"c1","name":"W","sessionIds":["s1"],"collapsed":true,"x":1}]])",
       R"({"action":"section","change":{"action":"import","sections":[{"id":"c1","name":"W","session_ids":[],"collapsed":true}]}})"},
      {R"(["import",[{"collapsed":false,"session_ids":["s1","s2"],"name":"W","id":"c1"}]])",
       R"({"action":"section","change":{"action":"import","sections":[{"id":"c1","name":"W","session_ids":["s1","s2"],"collapsed":false}]}})"},
      {R"(["import",[["c1","W"],["c2","V",["s1"]],["c3","U",[],true]]])",
       R"({"action":"section","change":{"action":"import","sections":[{"id":"c1","name":"W","session_ids":[],"collapsed":false},)"
       R"({"id":"c2","name":"V","session_ids":["s1"],"collapsed":false},{"id":"c3","name":"U","session_ids":[],"collapsed":true}]}})"},
      {R"([6,"c1"])", R"({"action":"section","change":{"action":"move","id":"c1"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(section(c.change), c.expected) << c.change;
}

TEST(SidebarSectionChangeParams, Refusals) {
  // The listed order is also the numbering: create is 0, delete 3 and move 6. Seven names make 7
  // the first refused position.
  constexpr std::string_view unknown =
      "error: unknown variant `Create`, expected one of `create`, `rename`, `collapse`, `delete`, `assign`, `import`, `move`";
  // For assign, sectionId may be missing from an object but needs its place in an array:
  // ["assign","s1"] fails with length 1, while ["assign","s1",null] reads. The message counts 4
  // elements although the last two may be absent.
  const Case cases[] = {
      {R"({"id":"c1","name":"W"})", "error: missing field `action`"},
      {"[]", "error: missing field `action`"},
      {R"({"action":"Create","id":"c1","name":"W"})", unknown},
      {R"({"action":7,"id":"c1"})", "error: invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"action":true})", "error: invalid type: boolean `true`, expected variant identifier"},
      {"5", "error: invalid type: integer `5`, expected internally tagged enum SidebarSectionChange"},
      {R"({"action":"create","id":"c1"})", "error: missing field `name`"},
      {R"({"action":"rename","name":"W"})", "error: missing field `id`"},
      {R"({"action":"collapse","id":"c1"})", "error: missing field `collapsed`"},
      {R"({"action":"collapse","id":"c1","collapsed":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"action":"assign"})", "error: missing field `sessionId`"},
      {R"({"action":"import"})", "error: missing field `sections`"},
      {R"({"action":"import","sections":null})", "error: invalid type: null, expected a sequence"},
      {R"(["create","c1"])", "error: invalid length 1, expected struct variant SidebarSectionChange::Create with 2 elements"},
      {R"(["rename"])", "error: invalid length 0, expected struct variant SidebarSectionChange::Rename with 2 elements"},
      {R"(["collapse","c1"])", "error: invalid length 1, expected struct variant SidebarSectionChange::Collapse with 2 elements"},
      {R"(["delete"])", "error: invalid length 0, expected struct variant SidebarSectionChange::Delete with 1 element"},
      {R"(["import"])", "error: invalid length 0, expected struct variant SidebarSectionChange::Import with 1 element"},
      {R"(["assign","s1"])", "error: invalid length 1, expected struct variant SidebarSectionChange::Assign with 4 elements"},
      {R"(["move"])", "error: invalid length 0, expected struct variant SidebarSectionChange::Move with 3 elements"},
      {R"(["delete","c1","c2"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["assign","s1",null,null,null,null])", "error: invalid length 5, expected 4 elements in sequence"},
      {R"(["move","c1",null,null,null])", "error: invalid length 4, expected 3 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(section(c.change), c.expected) << c.change;
}

TEST(SidebarSectionParams, Refusals) {
  // Adds the third layer, so that a case is just the value of "sections".
  auto import = [](std::string_view sections) {
    return section(R"({"action":"import","sections":)" + std::string(sections) + "}");
  };
  // A missing "collapsed" or "session_ids" takes its default, but null is refused for both, unlike
  // the neighbours of a pin. One bad section fails the whole change, and the message doesn't say
  // which section it was. Section arrays have no tag, so their length counts the id too: ["c1"]
  // has length 1.
  const Case cases[] = {
      {R"([{"name":"W"}])", "error: missing field `id`"},
      {R"([{"id":"c1"}])", "error: missing field `name`"},
      {R"([{"id":"c1","name":"W","collapsed":null}])", "error: invalid type: null, expected a boolean"},
      {R"([{"id":"c1","name":"W","session_ids":null}])", "error: invalid type: null, expected a sequence"},
      {R"([{"id":"c1","name":"W","session_ids":"s1"}])", "error: invalid type: string \"s1\", expected a sequence"},
      {R"([{"id":"c1","name":"W","session_ids":[1]}])", "error: invalid type: integer `1`, expected a string"},
      {R"([["c1"]])", "error: invalid length 1, expected struct SidebarSection with 4 elements"},
      {R"([["c1","W",[],false,1]])", "error: invalid length 5, expected 4 elements in sequence"},
      {R"(["c1"])", "error: invalid type: string \"c1\", expected struct SidebarSection"},
      {R"({"id":"c1"})", "error: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(import(c.change), c.expected) << c.change;
}

}  // namespace
}  // namespace tessarin::api
