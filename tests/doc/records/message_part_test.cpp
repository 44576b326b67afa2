/*
 * Checks the two JSON forms of a message part and the conversions between them. The document form
 * is read into one flat record shared by all kinds, and from_doc_part then picks what the kind
 * needs, replacing unusable content with a substitute part. The direct form is stricter and
 * reports a missing field as an error. The tests also go the other way through to_doc_part,
 * including the tool and input parts that do not come back exactly as they went in.
 */
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "doc/records/json_forms.hpp"
#include "doc/records/message_part.hpp"

namespace tessarin::doc {
namespace {

// A tool part with only its id and call set.
part::Tool make_tool(std::string id, ToolCall call) {
  // Fields left alone keep their defaults, which the tests below rely on for an unresolved call
  // without an error flag.
  part::Tool t;
  t.id = std::move(id);
  t.call = std::move(call);
  return t;
}

// The strict part reader: the document form, then the conversion; the part
// is shown in its JSON form.
std::string read_doc_part(std::string_view text) {
  // Only this step can report an error. The conversion after it returns a plain part, so bad
  // content has to show up there as a substitute.
  auto doc = json::read<DocPartJson>(text);
  if (!doc) return "error: " + doc.error().message();
  return json::write(from_doc_part(std::move(*doc)));
}

// For tools, the resolved state follows from whether isError is present, not from the resolved
// key: isError false reads as resolved, while resolved true without isError reads as unresolved. A
// missing, null or unknown call turns the part into an empty text part. A malformed diff or status
// is dropped by itself, and the sound fields beside it survive. For input parts it is the
// opposite: the resolved key counts.
TEST(DocPartForm, ReadsEveryKindLeniently) {
  // An unknown kind becomes text. An image with an empty name or the type image/jpg becomes an
  // error part, while image/webp passes. One bad question empties the whole question list.
  // Leniency ends at the record itself: a missing id or kind, a repeated id, or a negative or
  // fractional outputBytes is an error, though a null outputBytes counts as unset. An array fills
  // the fields by position, and ["p1","text"] is long enough because the remaining fields may be
  // absent.
  const testing::FormCase cases[] = {
      {R"({"id":"p1","kind":"note","text":"hi"})", R"({"kind":"text","id":"p1","text":"hi"})"},
      {R"({"id":"p1","kind":"text"})", R"({"kind":"text","id":"p1","text":""})"},
      {R"({"id":"p1","kind":"reasoning","text":"t"})", R"({"kind":"reasoning","id":"p1","text":""})"},
      {R"({"id":"t1","kind":"tool","call":{"kind":"exec","command":"ls"}})",
       R"({"kind":"tool","id":"t1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})"},
      {R"({"id":"t1","kind":"tool","call":{"kind":"exec","command":"ls"},"isError":false})",
       R"({"kind":"tool","id":"t1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true})"},
      {R"({"id":"t1","kind":"tool","call":{"kind":"exec","command":"ls"},"resolved":true})",
       R"({"kind":"tool","id":"t1","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":false})"},
      {R"({"id":"t1","kind":"tool"})", R"({"kind":"text","id":"t1","text":""})"},
      {R"({"id":"t1","kind":"tool","call":{"kind":"nope"}})", R"({"kind":"text","id":"t1","text":""})"},
      {R"({"id":"t1","kind":"tool","call":null})", R"({"kind":"text","id":"t1","text":""})"},
      {R"({"id":"t1","kind":"tool","call":{"kind":"glob","pattern":"*"},"diff":{"path":5},"subagentStatus":"Running",
           "diffStats":[{"path":"a","additions":1,"deletions":0}],"outputBytes":7})",
       R"({"kind":"tool","id":"t1","call":{"kind":"glob","pattern":"*"},"isError":false,"resolved":false,"outputBytes":7,"diffStats":[{"path":"a","additions":1,"deletions":0}]})"},
      {R"({"id":"i","kind":"image","path":"/a.png","name":"a","mimeType":"image/jpg"})",
       R"({"kind":"error","id":"i","message":"Generated image unavailable"})"},
      {R"({"id":"i","kind":"image","path":"/a.png","name":"","mimeType":"image/png"})",
       R"({"kind":"error","id":"i","message":"Generated image unavailable"})"},
      {R"({"id":"i","kind":"image","path":"/a.png","name":"a","mimeType":"image/webp"})",
       R"({"kind":"image","id":"i","path":"/a.png","name":"a","mimeType":"image/webp"})"},
      {R"({"id":"v","kind":"visual","path":""})", R"({"kind":"error","id":"v","message":"Visual unavailable"})"},
      {R"({"id":"h","kind":"html"})", R"({"kind":"error","id":"h","message":"Page unavailable"})"},
      {R"({"id":"h","kind":"html","path":"/p"})", R"({"kind":"htmlPage","id":"h","path":"/p","title":""})"},
      {R"({"id":"r","kind":"input","questions":5,"resolved":true})",
       R"({"kind":"input","id":"r","requestId":"r","questions":[],"resolved":true})"},
      {R"({"id":"r","kind":"input","questions":[{"id":"q","header":"h","question":"?","options":[]},7]})",
       R"({"kind":"input","id":"r","requestId":"r","questions":[],"resolved":false})"},
      {R"({"id":"s","kind":"switch","fromHarness":"codex"})",
       R"({"kind":"switch","id":"s","from":"","to":"","fromHarness":"codex"})"},
      {R"({"id":"e","kind":"error","text":"ignored","foo":1})", R"({"kind":"error","id":"e","message":""})"},
      {R"({"kind":"text"})", "error: missing field `id`"},
      {R"({})", "error: missing field `id`"},
      {R"({"id":"a"})", "error: missing field `kind`"},
      {R"({"id":"t","kind":"tool","outputBytes":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"id":"t","kind":"tool","outputBytes":1.5})", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"t","kind":"text","outputBytes":null})", R"({"kind":"text","id":"t","text":""})"},
      {R"({"id":"p","kind":"text","id":"q"})", "error: duplicate field `id`"},
      {R"(["p1","text"])", R"({"kind":"text","id":"p1","text":""})"},
      {R"(["p1"])", "error: invalid length 1, expected struct DocPartJson with 27 elements"},
      {R"("p1")", "error: invalid type: string \"p1\", expected struct DocPartJson"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_doc_part(c.input), c.expected) << c.input;
}

TEST(DocPartForm, WritingKeepsResolvedStateAndRequestIds) {
  part::Tool unresolved;
  unresolved.id = "t";
  unresolved.call = tool::Exec{"ls"};
  // Sets the error flag on a call that is still unresolved, a state the document form cannot hold.
  unresolved.is_error = true;
  // Since a present isError reads back as resolved, writing it here would turn a pending call into
  // a finished one. Both keys are therefore left unset, and the error flag is lost: the part read
  // back equals one with only its id and call.
  DocPartJson written = to_doc_part(unresolved);
  EXPECT_FALSE(written.is_error);
  EXPECT_FALSE(written.resolved);
  EXPECT_EQ(from_doc_part(written), MessagePart(make_tool("t", tool::Exec{"ls"})));

  // The part id differs from the request id on purpose. The document form has room for one of them
  // and stores the request id, so "in-R" is replaced by "R" on the way back.
  part::Input input{"in-R", "R", {}, true};
  DocPartJson stored = to_doc_part(input);
  EXPECT_EQ(stored.id, "R");
  // An empty question list is stored as a present, empty array, not as an absent field.
  EXPECT_EQ(json::write(*stored.questions), "[]");
  EXPECT_EQ(from_doc_part(stored), MessagePart(part::Input{"R", "R", {}, true}));

  // Every other kind survives the document form unchanged.
  const MessagePart parts[] = {
      part::Text{"t0", "hello"},
      part::Reasoning{"r1", "think"},
      part::Image{"i", "/a.png", "a", "image/png"},
      part::Visual{"v", "/v", "V"},
      part::HtmlPage{"h", "/h", "H"},
      part::Error{"e", "boom"},
      part::Fork{"f", "", ""},
      part::Switch{"s", "a", "b", std::nullopt, "codex"},
      part::Tool{"t", tool::Mcp{"s", "Agent", json::Value("x")}, false, true, "out", ToolDiff{"p", std::nullopt, "n"},
                 "c/t", 9, "c/t.diff", std::vector<ToolDiffStat>{{"p", 1, 0}}, "ref", SubagentStatus::Done, "tail"},
  };
  // The trip goes through the record in memory and not through text, so it tests the two
  // conversions alone; the JSON is only for the failure message. The tool in the list is resolved,
  // which is why its error flag survives.
  for (const auto& p : parts) EXPECT_EQ(from_doc_part(to_doc_part(p)), p) << json::write(p);
}

TEST(MessagePart, EqualityComparesEveryField) {
  EXPECT_NE(MessagePart(part::Text{"a", "x"}), MessagePart(part::Text{"b", "x"}));
  // Same id and text but another kind: the alternative held counts as well as its fields.
  EXPECT_NE(MessagePart(part::Text{"a", "x"}), MessagePart(part::Reasoning{"a", "x"}));
  part::Tool a = make_tool("t", tool::Exec{"ls"});
  part::Tool b = a;
  // A byte count of 0 is a known size and differs from an unset one; clearing it makes the two
  // parts equal again.
  b.output_bytes = 0;
  EXPECT_NE(MessagePart(a), MessagePart(b));
  b.output_bytes.reset();
  EXPECT_EQ(MessagePart(a), MessagePart(b));
}

TEST(MessagePartForm, JsonFormLeavesUnsetToolFieldsOut) {
  // Absent isError and resolved read as false and are still written, while unset optional fields
  // are omitted. In contrast to the document form, a tool without a call is an error here instead
  // of an empty text part.
  const testing::FormCase cases[] = {
      {R"({"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"}})",
       R"({"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"},"isError":false,"resolved":false})"},
      {R"({"kind":"tool","id":"t"})", "error: missing field `call`"},
      {R"({"kind":"htmlPage","id":"h","path":"p","title":"T"})", R"({"kind":"htmlPage","id":"h","path":"p","title":"T"})"},
      {R"({"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"},"subagentStatus":"done","outputBytes":3})",
       R"({"kind":"tool","id":"t","call":{"kind":"glob","pattern":"*"},"isError":false,"resolved":false,"outputBytes":3,"subagentStatus":"done"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::round_trip<MessagePart>(c.input), c.expected) << c.input;
  // Names are matched with case, so "User" is not taken for "user".
  EXPECT_EQ(testing::round_trip<MessageRole>(R"("User")"),
            "error: unknown variant `User`, expected one of `user`, `assistant`, `system`");
  // A value without content may also come as a map with one key and null; it is written back as
  // the plain string.
  EXPECT_EQ(testing::round_trip<MessageStatus>(R"({"aborted":null})"), R"("aborted")");
  EXPECT_EQ(testing::round_trip<MessageStatus>("1"), "error: invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace tessarin::doc
