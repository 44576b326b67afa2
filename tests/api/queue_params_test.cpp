// The queued-message params as the window and the MCP bridge send them, in
// both forms, with the texts of their reading errors; and the items of the
// queue watch.
#include <gtest/gtest.h>

#include "api/queue/queue_params.hpp"
#include "api_test_util.hpp"
#include "base/json/codec.hpp"

namespace tessarin::api {
namespace {

using testing::read_outcome;

// Being a plain function template, each read_as<T> is an ordinary function with the same signature
// whatever T is, so one table can hold rows for several record types. T must be readable by
// json::read_parsed and writable again, since a successful read is compared as JSON text.
template <class T>
std::string read_as(std::string_view text) {
  // The lambda captures nothing and only fixes T. read_outcome works on the text and gives back a
  // single string: the record written out again, or "error: " followed by the message.
  return read_outcome([](json::Value v) { return json::read_parsed<T>(v); }, text);
}

// Success and failure share one string column, so a row that should fail but reads, or the
// reverse, shows up as a plain text mismatch.
TEST(QueueParams, ReadInBothFormsWithTheirErrors) {
  struct Case {
    // Holds one instantiation of read_as; this is what picks the record type for the row.
    std::string (*read)(std::string_view);
    std::string_view params;
    // Written in the record's own member order with defaults filled in, not in the order of the
    // input keys.
    std::string_view expected;
  };
  // In the array form members are taken by position, and trailing ones with a default may be
  // missing: ["c","hi"] fills chatId and text, then attachments becomes [] and holdForTurnEnd
  // false. ["c"] stops before the required text, and its error names the full count of 4, not the
  // minimum of 2. A default covers an absent key only, so null for attachments, toIndex or text is
  // a type error there. The finish params differ: null attachments read as unset and are left out,
  // while [] is kept as an empty list.
  const Case cases[] = {
      {read_as<QueueMessageParams>, R"({"chatId":"c","text":"hi"})",
       R"({"chatId":"c","text":"hi","attachments":[],"holdForTurnEnd":false})"},
      {read_as<QueueMessageParams>, R"(["c","hi"])",
       R"({"chatId":"c","text":"hi","attachments":[],"holdForTurnEnd":false})"},
      // The MCP bridge adds agentOrigin, which this record does not name.
      {read_as<QueueMessageParams>,
       R"({"chatId":"c","text":"hi","holdForTurnEnd":true,"agentOrigin":{"deviceId":"d"},"attachments":["/a"]})",
       R"({"chatId":"c","text":"hi","attachments":["/a"],"holdForTurnEnd":true})"},
      {read_as<QueueMessageParams>, R"(["c"])",
       "error: invalid length 1, expected struct QueueMessageParams with 4 elements"},
      {read_as<QueueMessageParams>, R"({"chatId":"c","text":"x","attachments":null})",
       "error: invalid type: null, expected a sequence"},
      {read_as<QueueMessageParams>, R"({"chatId":"c","text":"x","holdForTurnEnd":null})",
       "error: invalid type: null, expected a boolean"},
      {read_as<QueueMessageParams>, R"({"text":"x"})", "error: missing field `chatId`"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c","id":"q"})", R"({"chatId":"c","id":"q","text":"","toIndex":0})"},
      {read_as<QueuedMessageParams>, R"(["c","q"])", R"({"chatId":"c","id":"q","text":"","toIndex":0})"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c","id":"q","toIndex":3})",
       R"({"chatId":"c","id":"q","text":"","toIndex":3})"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c","id":"q","toIndex":null})",
       "error: invalid type: null, expected usize"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c","id":"q","toIndex":-1})",
       "error: invalid value: integer `-1`, expected usize"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c","id":"q","text":null})",
       "error: invalid type: null, expected a string"},
      {read_as<QueuedMessageParams>, R"({"chatId":"c"})", "error: missing field `id`"},
      {read_as<BeginQueuedMessageEditParams>, R"(["c","q","d","i"])",
       R"({"chatId":"c","id":"q","editorDeviceId":"d","editorInstanceId":"i"})"},
      {read_as<BeginQueuedMessageEditParams>, R"({"chatId":"c","id":"q","editorDeviceId":"d"})",
       "error: missing field `editorInstanceId`"},
      {read_as<BeginQueuedMessageEditParams>, R"(["c","q","d"])",
       "error: invalid length 3, expected struct BeginQueuedMessageEditParams with 4 elements"},
      {read_as<RenewQueuedMessageEditParams>, R"({"chatId":"c","id":"q","leaseId":"l"})",
       R"({"chatId":"c","id":"q","leaseId":"l"})"},
      {read_as<FinishQueuedMessageEditParams>, R"({"chatId":"c","id":"q","leaseId":"l","action":"releaseUnchanged"})",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"releaseUnchanged"})"},
      {read_as<FinishQueuedMessageEditParams>, R"(["c","q","l","releaseUnchanged"])",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"releaseUnchanged"})"},
      {read_as<FinishQueuedMessageEditParams>,
       R"({"chatId":"c","id":"q","leaseId":"l","action":"commit","text":"t","expectedTextHash":"h","attachments":null})",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"commit","text":"t","expectedTextHash":"h"})"},
      {read_as<FinishQueuedMessageEditParams>,
       R"({"chatId":"c","id":"q","leaseId":"l","action":"commit","attachments":[]})",
       R"({"chatId":"c","id":"q","leaseId":"l","action":"commit","attachments":[]})"},
      {read_as<FinishQueuedMessageEditParams>, R"({"chatId":"c","id":"q","leaseId":"l","action":"save"})",
       "error: unknown variant `save`, expected one of `commit`, `cancel`, `discard`, `releaseUnchanged`"},
      {read_as<FinishQueuedMessageEditParams>, R"({"chatId":"c","id":"q","leaseId":"l"})",
       "error: missing field `action`"},
  };
  // The params text is printed on a mismatch because it is the only thing that identifies the row;
  // EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.params), c.expected) << c.params;
}

// Unset members are left out of an item altogether, not written as null or as their default.
TEST(QueueParams, QueueItemsCarryOnlyWhatIsSet) {
  // Leaves attachments, the hold flag, the edit time and the gate unset, so the first expected
  // item shows the shortest form: id, text, issuedBy and issuedAt.
  doc::QueuedMessageEntry plain{.id = "a", .request = {.prompt = "hi"}, .issued_by = "d", .issued_at = 5};
  // Copied before the changes below, so both items share prompt, issuer and issue time and differ
  // only in what is set here.
  doc::QueuedMessageEntry full = plain;
  full.id = "b";
  full.request.attachments = {"/x"};
  full.hold_for_turn_end = true;
  full.edited_at = 9;
  // Filled by position, and three of the four values are strings, so a swap would still compile.
  // The distinct letters make it visible: l comes out as previousLeaseId, d as ownerDeviceId, h as
  // baseTextHash.
  full.delivery_gate = doc::gate::ReviewRequired{"l", "d", 7, "h"};
  // An empty queue still writes its items key, with an empty list.
  EXPECT_EQ(testing::reply_text(QueueItem{}), R"({"items":[]})");
  // The outer braces build the QueueItem and the inner ones its list. The prompt and attachments
  // sit in the nested request but come out flat in the item, the prompt under the key text.
  EXPECT_EQ(testing::reply_text(QueueItem{{plain, full}}),
            R"({"items":[{"id":"a","text":"hi","issuedBy":"d","issuedAt":5},)"
            R"({"id":"b","text":"hi","attachments":["/x"],"holdForTurnEnd":true,"issuedBy":"d","issuedAt":5,"editedAt":9,)"
            R"("deliveryGate":{"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":7,"baseTextHash":"h"}}]})");
}

}  // namespace
}  // namespace tessarin::api
