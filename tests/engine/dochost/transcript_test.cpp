// What the window's transcript watch sends: the delta between two states
// of a transcript, the JSON form of an update, the opening tail of a long
// chat and the tail document uploaded beside a checkpoint.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/dochost/transcript_delta.hpp"
#include "engine/dochost/transcript_reads.hpp"
#include "support.hpp"

namespace tessarin::engine::dochost {
namespace {

using doc::MessagePart;
using doc::SessionMessageEntry;
using testing::message;
using testing::text;

std::string json_of(const TranscriptUpdate& update) { return json::write(*transcript_update_json(update)); }

// A diff as text: "reset", or its lists in a compact form.
std::string text_of(const std::variant<SendWholeTranscript, TranscriptChanges>& diff) {
  if (std::holds_alternative<SendWholeTranscript>(diff)) return "reset";
  const auto& d = std::get<TranscriptChanges>(diff);
  std::string out;
  // An upsert reads `up id@after`, where after is the entry it now follows and "-" means it comes
  // first.
  for (const auto& u : d.upsert) out += fmt::format("up {}@{} ", u.entry.id, u.after.value_or("-"));
  // For an append, the number after = is the part's length once the new text is in: "wor" plus
  // "ld" gives 5.
  for (const auto& a : d.append) out += fmt::format("app {}/{}+'{}'={} ", a.entry, a.part, a.text, a.len);
  for (const auto& r : d.remove) out += fmt::format("rm {} ", r);
  return out + fmt::format("n={}", d.count);
}

std::string diff_text(const std::vector<SessionMessageEntry>& before, const std::vector<SessionMessageEntry>& now) {
  return text_of(diff_transcript(shared_entries(before), shared_entries(now)));
}

// Whether `ids` counts exactly the ids of `entries`.
bool counts_ids_of(const TranscriptIds& ids, const TranscriptEntries& entries) {
  std::map<std::string, std::size_t> counted;
  for (const auto& e : entries) ++counted[e->id];
  for (const auto& [id, n] : counted)
    if (ids.count(id) != n) return false;
  // unique() has to be true exactly when no id occurs twice; for an empty list all_of gives true,
  // so it must be true there too.
  return ids.unique() == std::ranges::all_of(counted, [](const auto& c) { return c.second == 1; });
}

TEST(TranscriptDelta, NamesWhatChangedOrSendsTheWholeTranscript) {
  auto a = message("a", {text("a0", "hello")});
  auto b = message("b", {text("b0", "wor")});
  auto c = message("c", {});
  auto b_grown = message("b", {text("b0", "world")});
  auto b_rewritten = message("b", {text("b0", "WORLD")});
  auto b_two_parts = message("b", {text("b0", "world"), text("b1", "!")});
  auto b_done = b_grown;
  b_done.duration_ms = 40;
  auto b_complete = b_grown;
  b_complete.status = doc::MessageStatus::Complete;
  auto b_reasoning = message("b", {MessagePart(doc::part::Reasoning{"b0", "world"})});
  auto many = [](int n) {
    std::vector<SessionMessageEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(message(fmt::format("m{}", i), {}));
    return out;
  };
  // created_at is part of what makes entries differ, and no appended text can express it, so a
  // changed entry becomes an upsert. changed must not exceed n, as it indexes the list.
  auto many_then = [&](int n, int changed) {
    auto out = many(n);
    for (int i = 0; i < changed; ++i) out[i].created_at = 99;
    return out;
  };

  struct Case {
    std::vector<SessionMessageEntry> before, now;
    std::string diff;
  };
  // An entry is upserted also when its contents are equal but the entry before it is another: with
  // a removed from {a, b}, b goes from following a to being first, hence `up b@- rm a`. For the
  // reset rule, 3 of 5 counts as at least half (6 >= 5) while 2 of 5 does not (4 < 5); with 4
  // entries even 4 upserts are sent as a list.
  const Case cases[] = {
      {{a, b}, {a, b}, "n=2"},
      {{}, {a}, "up a@- n=1"},
      {{a}, {a, b}, "up b@a n=2"},
      {{a, b}, {b}, "up b@- rm a n=1"},
      {{a, b, c}, {a, c}, "up c@a rm b n=2"},
      // A streaming part that grew at its end is an append of the new text.
      {{a, b}, {a, b_grown}, "app b/b0+'ld'=5 n=2"},
      // The duration alone is not compared for an append.
      {{a, b}, {a, b_done}, "app b/b0+'ld'=5 n=2"},
      {{a, b_grown}, {a, b_done}, "up b@a n=2"},
      {{a, b}, {a, b_rewritten}, "up b@a n=2"},
      {{a, b}, {a, b_two_parts}, "up b@a n=2"},
      {{a, b}, {a, b_complete}, "up b@a n=2"},
      {{a, b}, {a, b_reasoning}, "up b@a n=2"},
      // A moved entry, and a grown one whose neighbour changed, are upserts.
      {{a, b}, {b, a}, "up b@- up a@b n=2"},
      {{a, c, b}, {a, b_grown}, "up b@a rm c n=2"},
      // Five entries or more with at least half of them upserted: reset.
      {many(4), many_then(4, 4), "up m0@- up m1@m0 up m2@m1 up m3@m2 n=4"},
      {many(5), many_then(5, 2), "up m0@- up m1@m0 n=5"},
      {many(5), many_then(5, 3), "reset"},
      {many(6), many_then(6, 3), "reset"},
  };
  for (const auto& row : cases) EXPECT_EQ(diff_text(row.before, row.now), row.diff);
}

// The alike ends of a long transcript are skipped; the delta is the one a
// walk of both whole lists gives, also where ids repeat.
TEST(TranscriptDelta, SkippingAlikeEndsGivesTheWholeWalksDelta) {
  // The part id is derived from the message id, so two messages made with the same id and body are
  // equal wherever they stand.
  auto m = [](const std::string& id, const std::string& body = "x") { return message(id, {text(id + "p", body)}); };
  auto chat = [&](int n) {
    std::vector<SessionMessageEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(m(fmt::format("m{}", i)));
    return out;
  };
  auto with = [](std::vector<SessionMessageEntry> v, auto edit) {
    edit(v);
    return v;
  };
  // The same part id with "x" grown to "xyz" makes an append; the next list's "other" does not
  // begin with "x", so that is an upsert.
  auto grown_last = with(chat(8), [](auto& v) { v.back().parts = {text("m7p", "xyz")}; });
  auto rewritten_last = with(chat(8), [](auto& v) { v.back().parts = {text("m7p", "other")}; });
  auto inserted = with(chat(8), [&](auto& v) { v.insert(v.begin() + 4, m("new")); });
  auto removed = with(chat(8), [](auto& v) { v.erase(v.begin() + 3); });
  auto removed_two = with(chat(8), [](auto& v) { v.erase(v.begin() + 2, v.begin() + 4); });
  // Gives m0 m1 m5 m3 m4 m2 m6 m7. m5, m3, m2 and m6 now follow another entry, while m4 still
  // follows m3: 4 upserts of 8 entries reach half, so a reset is expected. Swapping neighbours
  // changes just 3 predecessors and stays a delta.
  auto swapped = with(chat(8), [](auto& v) { std::swap(v[2], v[5]); });
  auto swapped_neighbours = with(chat(8), [](auto& v) { std::swap(v[2], v[3]); });
  auto moved_to_end = with(chat(8), [](auto& v) { std::rotate(v.begin() + 1, v.begin() + 2, v.end()); });
  auto first_dropped = with(chat(8), [](auto& v) { v.erase(v.begin()); });
  auto last_dropped = with(chat(8), [](auto& v) { v.pop_back(); });
  // Ids repeated: in the alike front, across the ends, in the middle.
  auto repeat_front = with(chat(8), [&](auto& v) { v[1] = m("m0"); });
  // Entries are compared with the first entry of their id in the earlier list. The second m0
  // follows m0, whereas the first one follows nothing, so it is upserted although it did not
  // change. Skipping the alike front without regard to repeats would lose that `up m0@m0`.
  auto repeat_front_grown = with(repeat_front, [&](auto& v) { v.push_back(m("m8")); });
  auto repeat_ends = with(chat(8), [&](auto& v) { v[7] = m("m0"); });
  // The edit at m4 lies between the two m0 entries. The last m0 is in the alike end, yet it is
  // still upserted, since it is compared with the one at the front.
  auto repeat_ends_edited = with(repeat_ends, [&](auto& v) { v[4] = m("m4", "y"); });
  auto repeat_new = with(chat(8), [&](auto& v) { v.push_back(m("m2")); });
  auto repeat_new_moved = with(chat(8), [&](auto& v) { v.insert(v.begin() + 5, m("m2", "z")); });

  struct Case {
    const char* name;
    std::vector<SessionMessageEntry> before, now;
    std::string diff;
  };
  const Case cases[] = {
      {"both empty", {}, {}, "n=0"},
      {"from empty", {}, chat(2), "up m0@- up m1@m0 n=2"},
      {"to empty", chat(2), {}, "rm m0 rm m1 n=0"},
      {"unchanged", chat(8), chat(8), "n=8"},
      {"append", chat(8), chat(9), "up m8@m7 n=9"},
      {"grow the last", chat(8), grown_last, "app m7/m7p+'yz'=3 n=8"},
      {"edit the last", chat(8), rewritten_last, "up m7@m6 n=8"},
      {"insert in the middle", chat(8), inserted, "up new@m3 up m4@new n=9"},
      {"remove in the middle", chat(8), removed, "up m4@m2 rm m3 n=7"},
      {"remove two", chat(8), removed_two, "up m4@m1 rm m2 rm m3 n=6"},
      {"remove the first", chat(8), first_dropped, "up m1@- rm m0 n=7"},
      {"remove the last", chat(8), last_dropped, "rm m7 n=7"},
      {"swap neighbours", chat(8), swapped_neighbours, "up m3@m1 up m2@m3 up m4@m2 n=8"},
      {"swap two apart", chat(8), swapped, "reset"},
      {"move to the end", chat(8), moved_to_end, "up m2@m0 up m1@m7 n=8"},
      {"repeat in the front", chat(8), repeat_front, "up m0@m0 up m2@m0 rm m1 n=8"},
      {"repeated front, append", repeat_front, repeat_front_grown, "up m0@m0 up m8@m7 n=9"},
      {"repeat across the ends", chat(8), repeat_ends, "up m0@m6 rm m7 n=8"},
      {"repeated ends, middle edited", repeat_ends, repeat_ends_edited, "up m4@m3 up m0@m6 n=8"},
      {"repeat appended", chat(8), repeat_new, "up m2@m7 n=9"},
      {"repeat inserted", chat(8), repeat_new_moved, "up m2@m4 up m5@m2 n=9"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto before = shared_entries(row.before);
    const auto now = shared_entries(row.now);
    // The whole walk is the reference, but both functions are held to the written delta, so a row
    // cannot pass by the two agreeing on a wrong one.
    EXPECT_EQ(text_of(diff_whole_transcripts(before, now)), row.diff);
    // Counted from the state before. diff_transcript takes the object along to the state now,
    // which the check after it confirms.
    TranscriptIds ids(before);
    EXPECT_EQ(text_of(diff_transcript(before, now, ids)), row.diff);
    EXPECT_TRUE(counts_ids_of(ids, now));
  }
}

// Random edits of a transcript whose untouched entries pass on by pointer,
// with the ids carried from one diff to the next as a watch carries them.
TEST(TranscriptDelta, CarriedIdsAgreeWithTheWholeWalkOverRandomEdits) {
  // The fixed seed makes the edits repeat from run to run with the same standard library, so a
  // failure named by run and step can be reached again.
  std::mt19937 random(7);
  // Gives 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap around to the
  // largest size_t.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int run = 0; run < 40; ++run) {
    const std::size_t id_space = run % 2 == 0 ? 1000 : 12;  // the small one repeats ids often
    auto fresh = [&](std::size_t id) {
      return std::make_shared<const SessionMessageEntry>(
          message(fmt::format("e{}", id), {text("p", std::string(1 + pick(3), 'a'))}));
    };
    TranscriptEntries current;
    for (std::size_t i = 0, n = pick(20); i < n; ++i) current.push_back(fresh(pick(id_space)));
    // Built once per run and then updated by the diffs alone, so a count left wrong by one step
    // can show in a later one.
    TranscriptIds ids(current);
    for (int step = 0; step < 60; ++step) {
      // Copies pointers and not messages, so entries the edits leave alone are the same objects in
      // both lists.
      TranscriptEntries next = current;
      for (std::size_t edits = 1 + pick(3); edits > 0; --edits) {
        const std::size_t at = next.empty() ? 0 : pick(next.size());
        // An empty list can take nothing but an insertion, so the choice is narrowed to case 0;
        // otherwise 0 to 5 are drawn, and 5 falls to default, an append at the end.
        switch (pick(next.empty() ? 1 : 6)) {
          case 0: next.insert(next.begin() + static_cast<std::ptrdiff_t>(next.empty() ? 0 : pick(next.size() + 1)),
                              fresh(pick(id_space)));
                  break;
          case 1: next.erase(next.begin() + static_cast<std::ptrdiff_t>(at)); break;
          case 2: {  // the same entry again, copied
            // A new pointer to equal contents: the diff must not take the changed pointer for a
            // changed message.
            next[at] = std::make_shared<const SessionMessageEntry>(*next[at]);
            break;
          }
          case 3: {  // the text grown, or rewritten
            // Shared entries are const and current may still hold this one, so the change is made
            // on a copy. The first part is a Text in each entry, as they come from fresh.
            auto changed = *next[at];
            auto& body = std::get<doc::part::Text>(changed.parts[0]).text;
            // "aa" becoming "aab" is a growth, "aa" becoming "c" a rewrite. A text that is already
            // "c" may stay as it was, which leaves the entry equal.
            body = pick(2) == 0 ? body + "b" : "c";
            next[at] = std::make_shared<const SessionMessageEntry>(std::move(changed));
            break;
          }
          case 4: std::swap(next[at], next[pick(next.size())]); break;
          default: next.push_back(fresh(pick(id_space))); break;
        }
      }
      SCOPED_TRACE(fmt::format("run {} step {}", run, step));
      const auto whole = text_of(diff_whole_transcripts(current, next));
      EXPECT_EQ(text_of(diff_transcript(current, next)), whole);
      EXPECT_EQ(text_of(diff_transcript(current, next, ids)), whole);
      // An ASSERT, as the following steps build on these counts.
      ASSERT_TRUE(counts_ids_of(ids, next));
      current = std::move(next);
    }
  }
}

TEST(TranscriptUpdateJson, KeysInOrderWithNullsAndLeftOutMembers) {
  auto entry = message("m", {text("t", "hi")});
  // A missing context usage is written as null, but a missing replay baseline leaves its key out.
  EXPECT_EQ(json_of(TranscriptDelta{{}, {}, {}, 3, std::nullopt, std::nullopt}),
            R"({"upsert":[],"append":[],"remove":[],"count":3,"contextUsage":null})");
  EXPECT_EQ(json_of(TranscriptDelta{{{std::nullopt, entry}, {"m", entry}},
                                    {{"m", "t", "!", 3}},
                                    {"x"},
                                    2,
                                    doc::ContextUsage{5, std::nullopt},
                                    ReplayBaseline{{{"m", {{"t", 2}}}}}}),
            R"({"upsert":[{"after":null,"entry":{"id":"m","role":"assistant","parts":[{"kind":"text","id":"t","text":"hi"}],)"
            R"("createdAt":1,"deviceId":"dev"}},{"after":"m","entry":{"id":"m","role":"assistant","parts":)"
            R"([{"kind":"text","id":"t","text":"hi"}],"createdAt":1,"deviceId":"dev"}}],)"
            R"("append":[{"entry":"m","part":"t","text":"!","len":3}],"remove":["x"],"count":2,)"
            R"("contextUsage":{"tokens":5,"window":null},"replayBaseline":{"entries":{"m":{"t":2}}}})");
  EXPECT_EQ(json_of(TranscriptReset{{}, doc::ContextUsage{1, 2}, ReplayBaseline{}, std::nullopt}),
            R"({"reset":[],"contextUsage":{"tokens":1,"window":2},"replayBaseline":{"entries":{}}})");
}

TEST(ReplayLengths, BaselineCountsTextBytesAndMergesTakeTheLarger) {
  doc::part::Tool tool;
  tool.id = "k";
  tool.call = doc::ToolCall(doc::tool::Unknown{});
  auto entries = std::vector{message("m", {text("t", "héllo"), MessagePart(doc::part::Reasoning{"r", "ab"}),
                                           MessagePart(tool)})};
  // Lengths are in bytes: é takes two in UTF-8, so "héllo" counts 6. The tool part counts 0 but
  // keeps its place in the map.
  ReplayLengths baseline = replay_baseline_of(entries);
  EXPECT_EQ(baseline, (ReplayLengths{{"m", {{"t", 6}, {"r", 2}, {"k", 0}}}}));
  // t stays 6 because 6 is larger than 3; x and n occur on one side alone and are taken over.
  EXPECT_EQ(merge_replay_lengths(baseline, {{"m", {{"t", 3}, {"x", 9}}}, {"n", {{"y", 1}}}}),
            (ReplayLengths{{"m", {{"t", 6}, {"r", 2}, {"k", 0}, {"x", 9}}}, {"n", {{"y", 1}}}}));
}

// The opening item's entries, as "id:parts" in order.
std::string opening_entries(const doc::ChatDoc& doc) {
  auto item = build_opening_tail(doc);
  EXPECT_TRUE(item) << item.error().message();
  std::string out;
  for (const auto& e : item->find("reset")->as_array()) {
    if (!out.empty()) out += " ";
    out += fmt::format("{}:{}", e.find("id")->as_string(), e.find("parts")->as_array().size());
  }
  return out;
}

TEST(OpeningTail, HoldsTheNewestMessagesUpTo128Parts) {
  // One message of 200 parts: only it, with its last 128 parts.
  {
    auto doc = testing::chat_doc("c1");
    testing::append(*doc, message("old", {text("o", "x")}));
    std::vector<MessagePart> parts;
    // The newest message uses up the budget by itself, so "old" is left out. Of p0 to p199 the
    // last 128 stay, beginning at 200 - 128 = 72.
    for (int i = 0; i < 200; ++i) parts.push_back(text(fmt::format("p{}", i), "t"));
    testing::append(*doc, message("big", parts));
    auto item = build_opening_tail(*doc);
    ASSERT_TRUE(item);
    const auto& reset = item->find("reset")->as_array();
    ASSERT_EQ(reset.size(), 1u);
    const auto& kept = reset[0].find("parts")->as_array();
    ASSERT_EQ(kept.size(), 128u);
    EXPECT_EQ(kept.front().find("id")->as_string(), "p72");
    EXPECT_EQ(kept.back().find("id")->as_string(), "p199");
    EXPECT_EQ(*item->find("historyPending"), json::Value(true));
    // The baseline covers the parts that were sent, not the 200 the document holds.
    EXPECT_EQ(item->find("replayBaseline")->find("entries")->find("big")->as_object().size(), 128u);
  }
  // Messages without parts cost one each: the newest 128 of 200.
  {
    auto doc = testing::chat_doc("c2");
    // A cost of zero would let all 200 through; at one each the list begins at 200 - 128 = 72.
    for (int i = 0; i < 200; ++i) testing::append(*doc, message(fmt::format("m{}", i), {}));
    auto entries = opening_entries(*doc);
    EXPECT_TRUE(entries.starts_with("m72:0 m73:0")) << entries;
    EXPECT_TRUE(entries.ends_with("m199:0")) << entries;
  }
  // A budget that runs out inside a message cuts it to its last parts; a
  // continuation whose origin is left out stands for the origin.
  {
    auto doc = testing::chat_doc("c3");
    std::vector<MessagePart> sixty;
    for (int i = 0; i < 60; ++i) sixty.push_back(text(fmt::format("a{}", i), "t"));
    testing::append(*doc, message("origin", {text("o0", "start")}));
    auto cont = message("cont", sixty);
    cont.continuation_of = "origin";
    testing::append(*doc, cont);
    testing::append(*doc, message("n1", sixty));
    testing::append(*doc, message("n2", sixty));
    // Counted from the newest, n2 and n1 take 60 parts each, leaving 128 - 120 = 8. cont gets
    // those and keeps its last eight, a52 to a59. Nothing is left for origin, so the cut entry
    // goes out under origin's id and without continuationOf, which would point to an entry not
    // sent.
    auto item = build_opening_tail(*doc);
    ASSERT_TRUE(item);
    const auto& reset = item->find("reset")->as_array();
    ASSERT_EQ(reset.size(), 3u);
    EXPECT_EQ(reset[0].find("id")->as_string(), "origin");
    EXPECT_EQ(reset[0].find("continuationOf"), nullptr);
    EXPECT_EQ(reset[0].find("parts")->as_array().size(), 8u);
    EXPECT_EQ(reset[0].find("parts")->as_array()[0].find("id")->as_string(), "a52");
  }
  // An empty chat: an empty reset with its stored usage.
  {
    auto doc = testing::chat_doc("c4");
    ASSERT_TRUE(doc->write_context_usage(10, 200));
    auto item = build_opening_tail(*doc);
    ASSERT_TRUE(item);
    EXPECT_EQ(json::write(*item),
              R"({"reset":[],"contextUsage":{"tokens":10,"window":200},"replayBaseline":{"entries":{}},)"
              R"("historyPending":true})");
  }
}

TEST(TailDocument, KeepsTheLast64LogicalMessagesAndCountsThemAll) {
  for (int n : {3, 100}) {
    auto doc = testing::chat_doc("chat-t");
    for (int i = 0; i < n; ++i) testing::append(*doc, message(fmt::format("m{}", i), {text("t", "x")}));
    // A continuation folds into its message: it is no message of its own.
    auto cont = message("extra", {text("t2", "y")});
    // Attached to the last message, so that one ends up with two parts, t and t2, in both runs.
    cont.continuation_of = fmt::format("m{}", n - 1);
    testing::append(*doc, cont);
    auto tail = build_tail_document(*doc, 1234);
    ASSERT_TRUE(tail);
    auto value = json::parse(*tail);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("chatId")->as_string(), "chat-t");
    EXPECT_EQ(value->find("schemaVersion")->as_uint(), 1u);
    // n and not n + 1, as the continuation is not counted, and the full number even where messages
    // holds 64.
    EXPECT_EQ(value->find("totalMessages")->as_uint(), static_cast<std::uint64_t>(n));
    EXPECT_EQ(value->find("updatedAt")->as_uint(), 1234u);
    const auto& messages = value->find("messages")->as_array();
    ASSERT_EQ(messages.size(), std::min<std::size_t>(n, 64));
    // Of 100 messages the last 64 begin at 100 - 64 = 36.
    EXPECT_EQ(messages.front().find("id")->as_string(), n == 3 ? "m0" : "m36");
    EXPECT_EQ(messages.back().find("parts")->as_array().size(), 2u);
  }
}

}  // namespace
}  // namespace tessarin::engine::dochost
