/*
 * Pins the JSON forms of the smaller records: questions and answers, run requests, chat settings,
 * session commands, queue entries, turn outcomes and session metadata. Rows are read into the
 * record type, written back and compared as exact text, with errors in the same column. Together
 * they fix which keys may be missing, where null is accepted, which unset fields are written as
 * null and which are left out, and how records given as arrays are filled by position.
 */
#include <gtest/gtest.h>

#include "doc/records/json_forms.hpp"
#include "doc/records/meta_records.hpp"
#include "doc/records/queued_message.hpp"
#include "doc/records/questions.hpp"
#include "doc/records/run_request.hpp"
#include "doc/records/session_command.hpp"
#include "doc/records/turn_outcome.hpp"

namespace tessarin::doc {
namespace {

using testing::FormCase;
using testing::round_trip;

// The record type cannot be deduced from a braced list of rows, so callers name it. The rows are
// views onto string literals, which outlive the call.
template <class T>
void check_forms(std::initializer_list<FormCase> cases) {
  // A failure is reported at this line whichever test called it, so the input is printed to
  // identify the row.
  for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.input), c.expected) << c.input;
}

TEST(QuestionForms, DefaultsNullsAndArrayForms) {
  // A null prefill counts as unset and is omitted, while an empty one is kept. Missing or empty
  // optionDetails are omitted too, but null there is an error, as it is for multiSelect. Arrays
  // follow the written key order with optionDetails as the eighth element, so ["q","h"] stops at
  // position 2, where the question is due.
  check_forms<UserInputQuestion>({
      {R"({"id":"q","header":"h","question":"?","options":[]})",
       R"({"id":"q","header":"h","question":"?","options":[],"multiSelect":false,"multiline":false})"},
      {R"({"id":"q","header":"h","question":"?","options":["a"],"prefill":null,"optionDetails":[]})",
       R"({"id":"q","header":"h","question":"?","options":["a"],"multiSelect":false,"multiline":false})"},
      {R"({"id":"q","header":"h","question":"?","options":[],"prefill":""})",
       R"({"id":"q","header":"h","question":"?","options":[],"multiSelect":false,"prefill":"","multiline":false})"},
      {R"({"id":"q","header":"h","question":"?","options":[],"optionDetails":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"id":"q","header":"h","question":"?","options":[],"multiSelect":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"header":"h","question":"?"})", "error: missing field `id`"},
      {R"({"id":"q","header":"h","question":"?","options":[],"extra":{"x":1},
           "optionDetails":[{"description":null,"preview":"x"},{},["d"]]})",
       R"({"id":"q","header":"h","question":"?","options":[],"multiSelect":false,"multiline":false,"optionDetails":[{"preview":"x"},{},{"description":"d"}]})"},
      {R"(["q","h","?",["a"],true,null,false,[]])",
       R"({"id":"q","header":"h","question":"?","options":["a"],"multiSelect":true,"multiline":false})"},
      {R"(["q","h"])", "error: invalid length 2, expected struct UserInputQuestion with 8 elements"},
      {R"(5)", "error: invalid type: integer `5`, expected struct UserInputQuestion"},
  });
  // The reported length 3 is that of the inner array: a detail holds a description and a preview,
  // so a third element is too many. Too few is fine, as the ["d"] row above shows.
  check_forms<std::vector<UserInputOptionDetail>>({
      {R"([5])", "error: invalid type: integer `5`, expected struct UserInputOptionDetail"},
      {R"([["a","b","c"]])", "error: invalid length 3, expected fewer elements in array"},
  });
  // Labels may be empty but not absent: an answer without a choice has to say so.
  check_forms<UserInputAnswer>({
      {R"({"questionId":"q1","labels":[]})", R"({"questionId":"q1","labels":[]})"},
      {R"({"questionId":"q1"})", "error: missing field `labels`"},
      {R"(["q1",["Yes"]])", R"({"questionId":"q1","labels":["Yes"]})"},
      {R"(["q1"])", "error: invalid length 1, expected struct UserInputAnswer with 2 elements"},
  });
}

TEST(RunRequestForms, WritesItsNullsAndOmissions) {
  // Unset model, reasoning and resume are written as null, while harness, attachments, worktree
  // and mcp are left out. Null is refused for attachments and modelOptions, although both may be
  // missing. Environment names are written sorted, so B, A comes back as A, B. The array ["p"]
  // fails with length 5, not 1: harness, model, reasoning and modelOptions may be absent, and cwd,
  // sixth in written order, is the first that may not.
  check_forms<RunRequest>({
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only"})",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only","autoApprove":false,"resume":null})"},
      {R"({"prompt":"p","cwd":"/w"})", "error: missing field `sandbox`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":null})", "error: invalid type: null, expected string or map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","harness":null,"attachments":[]})",
       R"({"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only","autoApprove":false,"resume":null})"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","attachments":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","modelOptions":null})",
       "error: invalid type: null, expected a map"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"workspace-write","harness":"codex","reasoning":{"high":null},
           "modelOptions":{"effort":2,"fast":true},"attachments":["a"],"extra":1,
           "worktree":{"repoPath":"/r","base":"main"},"mcp":{"name":"n","command":"c","env":{"B":"1","A":"2"}}})",
       R"({"prompt":"p","harness":"codex","model":null,"reasoning":"high","modelOptions":{"effort":2,"fast":true},"cwd":"/w","sandbox":"workspace-write","autoApprove":false,"resume":null,"attachments":["a"],"worktree":{"repoPath":"/r","base":"main"},"mcp":{"name":"n","command":"c","args":[],"env":{"A":"2","B":"1"}}})"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"read-only","worktree":{"repoPath":"/r"}})",
       "error: missing field `base`"},
      {R"({"prompt":"p","cwd":"/w","sandbox":"workspace_write"})",
       "error: unknown variant `workspace_write`, expected one of `read-only`, `workspace-write`, `danger-full-access`"},
      {R"(["p"])", "error: invalid length 5, expected struct RunRequest with 12 elements"},
  });
  // Position 0 is filled and the base at position 1 is missing, hence length 1.
  check_forms<WorktreeSpec>({{R"(["/r"])", "error: invalid length 1, expected struct WorktreeSpec with 3 elements"}});
  // The args may be absent, as the mcp row above shows, but the command may not, so a lone name
  // stops at position 1.
  check_forms<McpServer>({{R"(["n"])", "error: invalid length 1, expected struct McpServer with 4 elements"}});
}

TEST(ChatConfigForms, StrictReadAllKeysWritten) {
  // All five keys are written even when unset. The harness is required and null is refused, unlike
  // in a run request, where it is optional. Model options take any JSON values and keep their
  // input order: k stays ahead of j. Harness and reasoning names are matched with case, and the
  // error lists the accepted ones.
  check_forms<ChatConfig>({
      {R"({"harness":"codex","sandbox":"read-only"})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
      {R"({"harness":"codex","sandbox":"read-only","model":null,"reasoning":null,"x":[1]})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{},"sandbox":"read-only"})"},
      {R"({"harness":null,"sandbox":"read-only"})", "error: invalid type: null, expected string or map"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":null})", "error: invalid type: null, expected a map"},
      {R"({"harness":"codex","sandbox":"read-only","modelOptions":{"k":1,"j":[true,null]}})",
       R"({"harness":"codex","model":null,"reasoning":null,"modelOptions":{"k":1,"j":[true,null]},"sandbox":"read-only"})"},
      {R"({"harness":"Codex","sandbox":"read-only"})",
       "error: unknown variant `Codex`, expected one of `claude-code`, `codex`, `cursor`, `devin`, `grok`, `hermes`, `pi`, `opencode`, `antigravity`, `mock`"},
      {R"({"harness":"codex","sandbox":"read-only","reasoning":"High"})",
       "error: unknown variant `High`, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, `max`, `ultra`, `ultracode`, `ultrathink`"},
      {R"({"harness":"codex","sandbox":"read-only","model":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"sandbox":"read-only"})", "error: missing field `harness`"},
  });
}

TEST(SessionCommandForms, EntryPayloadStatusAndNested) {
  // The kind may stand anywhere in the object, and keys the variant does not use are ignored. A
  // missing messageId reads as null for steer but is an error for run. In the array form the first
  // element is the kind and is not counted: ["steer"] has length 0 and ["respondInput","r"] length
  // 1.
  check_forms<SessionCommandPayload>({
      {R"({"kind":"interrupt","prompt":"x"})", R"({"kind":"interrupt"})"},
      {R"({"prompt":"x","kind":"steer"})", R"({"kind":"steer","prompt":"x","messageId":null})"},
      {R"({"kind":"run","request":{"prompt":"p","cwd":"/w","sandbox":"read-only"}})", "error: missing field `messageId`"},
      {R"({"kind":"Run"})",
       "error: unknown variant `Run`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {R"({"kind":"RespondInput"})",
       "error: unknown variant `RespondInput`, expected one of `run`, `steer`, `interrupt`, `respondInput`"},
      {R"(["steer"])", "error: invalid length 0, expected struct variant SessionCommandPayload::Steer with 2 elements"},
      {R"(["respondInput","r"])",
       "error: invalid length 1, expected struct variant SessionCommandPayload::RespondInput with 2 elements"},
      {R"({"kind":"respondInput","requestId":"r","answers":[["q",["Yes"]]]})",
       R"({"kind":"respondInput","requestId":"r","answers":[{"questionId":"q","labels":["Yes"]}]})"},
      {R"(7)", "error: invalid type: integer `7`, expected internally tagged enum SessionCommandPayload"},
  });
  // Stops right before the value of issuedAt, so the text passed to entry has to begin with that
  // value. This lets the rows vary its type and range as well as the keys after it.
  constexpr std::string_view base = R"("id":"c","payload":{"kind":"interrupt"},"issuedBy":"u","issuedAt":)";
  auto entry = [&](std::string_view rest) { return "{" + std::string(base) + std::string(rest) + "}"; };
  // The unset basis, expiry and resolution are written as null, but an unset agent is left out.
  const std::string minimal_out =
      R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"u","issuedAt":5,"basedOn":null,"expiresAt":null,"status":"pending","resolution":null})";
  // Holds std::string pairs because FormCase stores views, which would dangle once the temporary
  // strings returned by entry are gone. In the rows, an empty basedOn object is kept as a basis
  // with two nulls, distinct from null, while an empty array is refused. The time must be an
  // integer: 1.0 fails, -5 passes, and 9223372036854775808 is one above the largest signed 64-bit
  // value.
  const std::string cases[][2] = {
      {entry(R"(5,"status":"pending")"), minimal_out},
      {entry(R"(5,"status":"pending","basedOn":null,"resolution":null,"agent":null)"), minimal_out},
      {entry(R"(5,"status":"pending","basedOn":{})"),
       R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"u","issuedAt":5,"basedOn":{"turnId":null,"frontier":null},"expiresAt":null,"status":"pending","resolution":null})"},
      {entry(R"(5,"status":"pending","agent":{"chatId":"c"})"), "error: missing field `deviceId`"},
      {entry(R"(5,"status":{"applied":null},"agent":{"deviceId":"d"})"),
       R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"u","issuedAt":5,"basedOn":null,"expiresAt":null,"status":"applied","resolution":null,"agent":{"deviceId":"d"}})"},
      {entry(R"(5,"status":"Applied")"),
       "error: unknown variant `Applied`, expected one of `pending`, `applied`, `rejected`, `expired`, `superseded`, `cancelled`"},
      {entry(R"(5,"status":{"applied":null,"x":null})"), "error: invalid value: map, expected map with a single key"},
      {entry(R"(5,"status":3)"), "error: invalid type: integer `3`, expected string or map"},
      {entry("5"), "error: missing field `status`"},
      {entry(R"(1.0,"status":"pending")"), "error: invalid type: floating point `1.0`, expected i64"},
      {entry(R"(-5,"status":"pending")"),
       R"({"id":"c","payload":{"kind":"interrupt"},"issuedBy":"u","issuedAt":-5,"basedOn":null,"expiresAt":null,"status":"pending","resolution":null})"},
      {entry(R"(9223372036854775808,"status":"pending")"),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {entry(R"(5,"status":"pending","basedOn":[])"), "error: invalid length 0, expected struct CommandBasedOn with 2 elements"},
      {entry(R"(5,"status":"pending","basedOn":"t")"), "error: invalid type: string \"t\", expected struct CommandBasedOn"},
      {entry(R"(5,"status":"pending","agent":[])"), "error: invalid length 0, expected struct AgentOrigin with 2 elements"},
      {R"(["c"])", "error: invalid length 1, expected struct SessionCommandEntry with 9 elements"},
      {R"({"payload":{"kind":"interrupt"}})", "error: missing field `id`"},
  };
  // The loop is written out because check_forms accepts only FormCase rows. The strings live in
  // the array, so passing them as views is fine here.
  for (const auto& c : cases) EXPECT_EQ(round_trip<SessionCommandEntry>(c[0]), c[1]) << c[0];
}

TEST(QueueGateForms, BothVariantsRoundTrip) {
  // The unknown key x is dropped, and a negative sinceMs passes because times are not
  // range-checked on reading. With two variants the error says "expected a or b" instead of
  // listing "one of", so adding a third would change this text.
  check_forms<QueueDeliveryGate>({
      {R"({"kind":"editing","leaseId":"l","ownerDeviceId":"d","ownerInstanceId":"i","acquiredAtMs":1,"expiresAtMs":2,"baseTextHash":"h","x":0})",
       R"({"kind":"editing","leaseId":"l","ownerDeviceId":"d","ownerInstanceId":"i","acquiredAtMs":1,"expiresAtMs":2,"baseTextHash":"h"})"},
      {R"({"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":-3,"baseTextHash":"h"})",
       R"({"kind":"reviewRequired","previousLeaseId":"l","ownerDeviceId":"d","sinceMs":-3,"baseTextHash":"h"})"},
      {R"({"kind":"editing"})", "error: missing field `leaseId`"},
      {R"({"kind":"paused"})", "error: unknown variant `paused`, expected `editing` or `reviewRequired`"},
  });
}

TEST(TurnOutcomeForms, TimesAndLimits) {
  // Finish times are converted to UTC: 05:04:05 at +02:00 becomes 03:04:05Z. A fraction keeps its
  // three digits, so .250 is not shortened to .25. A null limit is omitted. A limit has to name
  // its state, and a reset time alone does not imply one.
  check_forms<NativeTurnOutcome>({
      {R"({"status":"completed","finishedAt":"2026-01-02T05:04:05+02:00"})",
       R"({"status":"completed","finishedAt":"2026-01-02T03:04:05Z"})"},
      {R"({"status":"errored","finishedAt":"2026-01-02T03:04:05.250Z","limit":null})",
       R"({"status":"errored","finishedAt":"2026-01-02T03:04:05.250Z"})"},
      {R"({"status":"interrupted","finishedAt":"2026-01-02T03:04:05Z","limit":{"state":"noResetTime","x":1}})",
       R"({"status":"interrupted","finishedAt":"2026-01-02T03:04:05Z","limit":{"state":"noResetTime"}})"},
      {R"({"status":"completed","finishedAt":"2026-01-02T03:04:05Z","limit":{"resetsAt":"2026-01-03T00:00:00Z"}})",
       "error: missing field `state`"},
      {R"({"status":"done","finishedAt":"2026-01-02T03:04:05Z"})",
       "error: unknown variant `done`, expected one of `completed`, `interrupted`, `errored`"},
      {R"({"status":"completed"})", "error: missing field `finishedAt`"},
      {R"({"status":"completed","finishedAt":5})", "error: invalid type: integer `5`, expected a string"},
  });
  // Only the prefix is checked, which leaves the wording of the time parser's message open.
  EXPECT_TRUE(round_trip<NativeTurnOutcome>(R"({"status":"completed","finishedAt":"yesterday"})").starts_with("error: "));
}

TEST(MetaRecordForms, ProviderSessionsAndContextUsage) {
  // The output order does not follow the input: claude-code is written first although it was read
  // second. The array form gives session id, working directory and seen mark in that order. A
  // missing directory is written as an empty string, a missing seen mark is left out, and the
  // session id is required.
  check_forms<ProviderSessions>({
      {R"({"opencode":{"sessionId":"s2"},"claude-code":["s1","/w","m9"]})",
       R"({"claude-code":{"sessionId":"s1","cwd":"/w","seen":"m9"},"opencode":{"sessionId":"s2","cwd":""}})"},
      {R"({"codex":["s1"]})", R"({"codex":{"sessionId":"s1","cwd":""}})"},
      {R"({"codex":{"cwd":"/w"}})", "error: missing field `sessionId`"},
  });
  // Both numbers are optional and written as null when unset, so an empty object is a valid usage
  // record.
  check_forms<ContextUsage>({
      {R"({"tokens":1200})", R"({"tokens":1200,"window":null})"},
      {R"([5,200000])", R"({"tokens":5,"window":200000})"},
      {R"({})", R"({"tokens":null,"window":null})"},
  });
}

TEST(QueuedMessageForms, OmitsDefaultsWhenWritten) {
  // Neither row changes in the trip: attachments, holdForTurnEnd and editedAt are written when
  // set, as in the second row, and left out when absent, as in the first, with no null or false in
  // their place.
  check_forms<QueuedMessageEntry>({
      {R"({"id":"q","text":"t","issuedBy":"u","issuedAt":1})", R"({"id":"q","text":"t","issuedBy":"u","issuedAt":1})"},
      {R"({"id":"q","text":"t","attachments":["a"],"holdForTurnEnd":true,"issuedBy":"u","issuedAt":1,"editedAt":2})",
       R"({"id":"q","text":"t","attachments":["a"],"holdForTurnEnd":true,"issuedBy":"u","issuedAt":1,"editedAt":2})"},
  });
}

}  // namespace
}  // namespace tessarin::doc
