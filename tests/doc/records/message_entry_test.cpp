/*
 * Checks how message entries are rescued from damaged JSON, how continuation entries are merged,
 * and how a session command is judged before it is carried out. Rescue works on a parsed value:
 * sound entries come through as they are, damaged objects are repaired field by field, and a
 * missing id is derived from a fingerprint of the content. The command test feeds one shared
 * context to a table of entries placed around its time and ordering limits. A last small test pins
 * the wording of a transcript error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json/codec.hpp"
#include "doc/records/message_entry.hpp"
#include "doc/records/session_command.hpp"

namespace tessarin::doc {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns an entry. If the rescue fails, the default entry lets the caller's checks
// still run and report.
SessionMessageEntry salvage(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  auto entry = salvage_message_entry(*value);
  EXPECT_TRUE(entry) << text;
  return entry ? *entry : SessionMessageEntry{};
}

TEST(MessageEntry, StrictEntriesReadAsTheyAre) {
  auto e = salvage(R"({"id":"m","role":"user","createdAt":5,"deviceId":"d","status":null,
                       "parts":[{"id":"t0","kind":"text","text":"hi"}]})");
  // The null status is dropped and the part's kind moves ahead of its id, so the written text
  // differs from the input even for a sound entry.
  EXPECT_EQ(json::write(e), R"({"id":"m","role":"user","parts":[{"kind":"text","id":"t0","text":"hi"}],"createdAt":5,"deviceId":"d"})");
}

TEST(MessageEntry, SalvagesDamagedObjectsFieldByField) {
  // The unknown role spoils only itself: it falls back to Assistant, and the negative duration is
  // kept as given.
  auto e = salvage(R"({"id":"m","role":"robot","createdAt":5,"deviceId":"d","durationMs":-3})");
  EXPECT_EQ(e.role, MessageRole::Assistant);
  EXPECT_EQ(e.duration_ms, -3);

  // Without a kind, the part type follows from the key present: text, call, reasoning or message.
  // Made-up ids use the position in the input list, counting dropped items: 5 and {"foo":1} at
  // positions 1 and 2 vanish, so the call keeps number 3 and the last error number 6. The image
  // lacks a name and type, so it becomes an error part under its own id.
  e = salvage(R"({"id":"m","createdAt":1.5,"parts":[{"text":"hi"},5,{"foo":1},{"call":{"kind":"exec","command":"ls"}},
                   {"kind":"image","id":"i","path":"p"},{"reasoning":"r","id":"x"},{"message":"boom"}]})");
  // The fractional time 1.5 is not rounded but replaced by 0.
  EXPECT_EQ(e.created_at, 0);
  EXPECT_EQ(e.device_id, "");
  EXPECT_EQ(json::write(e.parts),
            R"([{"kind":"text","id":"m#recovered-0","text":"hi"},)"
            R"({"kind":"tool","id":"m#recovered-3","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true},)"
            R"({"kind":"error","id":"i","message":"Generated image unavailable"},)"
            R"({"kind":"reasoning","id":"x","text":"r"},{"kind":"error","id":"m#recovered-6","message":"boom"}])");
}

TEST(MessageEntry, RecoveredIdsAreStableAndFollowContent) {
  constexpr std::string_view a = R"({"role":"user","createdAt":1,"deviceId":"d"})";
  // Both calls parse afresh, so equal ids show that the id depends on content and not on a counter
  // or the clock.
  auto first = salvage(a);
  auto again = salvage(a);
  EXPECT_TRUE(first.id.starts_with("recovered-")) << first.id;
  EXPECT_EQ(first.id, again.id);
  EXPECT_NE(first.id, salvage(R"({"role":"user","createdAt":2,"deviceId":"d"})").id);
  // Lowercase hexadecimal without leading zeros.
  std::string hex = first.id.substr(10);
  // The digits start after the ten characters of "recovered-". The rescue receives a parsed value
  // and cannot see the source text, so the expected fingerprint is taken over that value written
  // back.
  EXPECT_EQ(hex, fmt::format("{:x}", entry_fingerprint(json::write(*json::parse(a)))));
  EXPECT_NE(hex.front(), '0');
}

TEST(MessageEntry, FingerprintIsSipHash13WithZeroKeys) {
  // SipHash-1-3, keys 0, over the bytes and one 0xFF byte: fixed values, so
  // recovered ids agree between versions and peers.
  EXPECT_EQ(entry_fingerprint(""), 0x30406ea523c53defULL);
  // The lengths exercise SipHash's 8-byte blocks: with the extra byte, 3 becomes 4 (a partial
  // block), 7 becomes 8 (exactly one block) and 16 becomes 17 (two blocks and a tail).
  EXPECT_EQ(entry_fingerprint("abc"), 0xef09e0f4895a251dULL);
  EXPECT_EQ(entry_fingerprint(R"({"a":1})"), 0xce95b977d32344d8ULL);
  EXPECT_EQ(entry_fingerprint("0123456789abcdef"), 0x3cdd3ee8e7c8d0cbULL);
}

TEST(MessageEntry, NonObjectsAreUnsalvageable) {
  // A bare number has no fields to rescue, so this is where the rescue reports an error instead of
  // filling in defaults.
  auto entry = salvage_message_entry(json::Value(7));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "invalid type: integer `7`, expected struct SessionMessageEntry");
}

TEST(MessageEntry, FoldsContinuationsIntoTheirTargets) {
  // Gives the entry exactly one part, so the number of parts after folding shows how many entries
  // were merged.
  auto make = [](std::string id, std::optional<std::string> of, std::optional<std::int64_t> ms) {
    SessionMessageEntry e;
    e.id = id;
    e.parts.push_back(part::Text{id + "-p", id});
    e.continuation_of = std::move(of);
    e.duration_ms = ms;
    return e;
  };
  // B continues A, so A ends with two parts and B's duration 7, not the sum 8. C names B, which
  // has itself been folded away, and D names an absent Z; both stay as entries of their own, in
  // input order.
  auto out = fold_continuations({make("A", {}, 1), make("B", "A", 7), make("C", "B", {}), make("D", "Z", {})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, "A");
  EXPECT_EQ(out[0].parts.size(), 2u);
  EXPECT_EQ(out[0].duration_ms, 7);
  EXPECT_EQ(out[1].id, "C");
  EXPECT_EQ(out[2].id, "D");
}

TEST(CommandClassify, DecidesHandledExpiredSupersededOrAct) {
  // Mind the order: the lambda takes the expiry before the basis, while the entry's initializer
  // takes the basis first.
  auto entry = [](std::string id, SessionCommandPayload p, std::int64_t issued, std::optional<std::int64_t> expires = {},
                  std::optional<CommandBasedOn> based = {}, CommandStatus status = CommandStatus::Pending) {
    return SessionCommandEntry{std::move(id), std::move(p), "u", issued, std::move(based), expires, status, {}, {}};
  };
  const SessionCommandPayload interrupt = command::Interrupt{};
  const SessionCommandPayload steer = command::Steer{"p", {}};
  // i1 is superseded by the later pending interrupts. i2 and i3 share time 200, and a tie does not
  // supersede, so i2 still acts. i4 is later than both but already applied, so it does not count.
  std::vector<SessionCommandEntry> all = {
      entry("i1", interrupt, 100), entry("i2", interrupt, 200), entry("i3", interrupt, 200),
      entry("i4", interrupt, 300, {}, {}, CommandStatus::Applied)};
  ClassifyContext ctx;
  // The context holds a pointer to the list, so the list must stay alive and in place while
  // classify runs.
  ctx.entries = &all;
  // Limits are inclusive: an expiry equal to now (1000) has passed, while 1001 has not. The same
  // holds for the age limit when no expiry is given.
  ctx.now_ms = 1000;
  ctx.is_handled = [](std::string_view id) { return id == "h"; };
  ctx.is_known_turn = [](std::string_view turn) { return turn == "old" || turn == "last"; };
  ctx.current_turn_id = "last";
  struct Case {
    SessionCommandEntry entry;
    CommandVerdict verdict;
  };
  // Only a turn that is known and not current supersedes the interrupt. An unknown turn, or a
  // basis without a turn, leaves it to act.
  const CommandBasedOn on_last{"last", {}}, on_old{"old", {}}, on_none{{}, "x"}, on_unknown{"gone", {}};
  const Case cases[] = {
      {entry("h", steer, 0), CommandVerdict::Handled},
      {entry("x", steer, 1000 - command_lifetime_ms), CommandVerdict::Expired},
      {entry("x", steer, 1001 - command_lifetime_ms), CommandVerdict::Act},
      {entry("x", steer, 0, 1000), CommandVerdict::Expired},
      {entry("x", steer, 0, 1001), CommandVerdict::Act},
      {entry("x", steer, 990, 999), CommandVerdict::Expired},
      {entry("i1", interrupt, 100), CommandVerdict::Superseded},
      {entry("i2", interrupt, 200), CommandVerdict::Act},
      {entry("i9", interrupt, 250), CommandVerdict::Act},
      {entry("i5", interrupt, 400, {}, on_last), CommandVerdict::Act},
      {entry("i5", interrupt, 400, {}, on_old), CommandVerdict::Superseded},
      {entry("i5", interrupt, 400, {}, on_unknown), CommandVerdict::Act},
      {entry("i5", interrupt, 400, {}, on_none), CommandVerdict::Act},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify(c.entry, ctx), c.verdict) << c.entry.id << " issued " << c.entry.issued_at;
}

}  // namespace
}  // namespace tessarin::doc

#include "doc/records/transcript_delta_error.hpp"

namespace tessarin::doc {
namespace {

TEST(TranscriptDeltaError, ShowsTheDetailAsGiven) {
  EXPECT_EQ(transcript_delta_error("append length mismatch on m1#t0: have 12, expected 10").message(),
            "transcript delta desync: append length mismatch on m1#t0: have 12, expected 10");
  // With no detail, the prefix keeps its trailing space.
  EXPECT_EQ(transcript_delta_error("").message(), "transcript delta desync: ");
}

}  // namespace
}  // namespace tessarin::doc
