// The admission's choices: the order candidates are admitted in, the chat
// a preemption is for, and the running chat it tears down.
#include <gtest/gtest.h>

#include "engine/chat_rooms/admission_order.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::chat_rooms {
namespace {

// Calls the admission's choices as plain functions on hand-built candidates and running chats; the
// attempt number and the time are handed in, so no clock takes part. Apart from the id check, each
// test walks a table of inputs with their expected answers. A beneficiary or a victim comes back
// as an index into the list that was passed, or as nothing, and the test maps the index back to a
// chat id. The sort works in place, and its result is compared as one string of ids.
Candidate waiting(std::string id, bool watched, std::uint64_t focus = 0, std::uint64_t served = 0,
                  std::int64_t admitted_at = 0) {
  Candidate c;
  c.chat_id = std::move(id);
  c.open = true;
  c.watched = watched;
  c.focus_seq = focus;
  c.focus_served = served;
  c.admitted_at_ms = admitted_at;
  return c;
}

// Takes the list by value, so each case sorts a fresh copy and the order left by one attempt
// cannot help the next. A missing preference goes in as a null pointer.
std::string order(std::vector<Candidate> list, std::uint64_t attempt, std::optional<std::string> preferred = {}) {
  sort_candidates(list, attempt, preferred ? &*preferred : nullptr);
  std::string out;
  for (const auto& c : list) out += (out.empty() ? "" : " ") + c.chat_id;
  return out;
}

TEST(AdmissionOrder, CandidatesSortByPreferenceWatchFocusAgeAndId) {
  // focused has focus 7 against 3 served, so its focus is pending; served stands at 5 of 5 and has
  // none pending. Among the unwatched, a-tie and bg-old share the age 100 and fall to the id,
  // while bg-new at 900 comes last.
  const std::vector<Candidate> list = {
      waiting("bg-old", false, 0, 0, 100), waiting("bg-new", false, 0, 0, 900), waiting("watched", true),
      waiting("focused", true, 7, 3), waiting("served", true, 5, 5), waiting("a-tie", false, 0, 0, 100)};
  struct Case {
    std::uint64_t attempt;
    std::optional<std::string> preferred;
    std::string expected;
  };
  const Case cases[] = {
      // Watched first, the pending focus first among them.
      {1, std::nullopt, "focused served watched a-tie bg-old bg-new"},
      {3, std::nullopt, "focused served watched a-tie bg-old bg-new"},
      // Every fourth attempt: unwatched first, focus ignored.
      {4, std::nullopt, "a-tie bg-old bg-new focused served watched"},
      {8, std::nullopt, "a-tie bg-old bg-new focused served watched"},
      // The preferred chat goes first whatever the turn.
      {1, "bg-new", "bg-new focused served watched a-tie bg-old"},
      {4, "watched", "watched a-tie bg-old bg-new focused served"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(order(list, c.attempt, c.preferred), c.expected) << "attempt " << c.attempt;
}

TEST(AdmissionOrder, BeneficiaryIsTheFocusedCandidateUnlessAStarvingOneHasItsTurn) {
  auto focused = waiting("f", true, 9, 1);
  auto other_focus = waiting("g", true, 4, 1);
  auto starving = waiting("s", false);
  // Waiting since 1,000 at now 40,000 makes 39,000 ms. The cases with this candidate pass now as
  // the blocked stamp, so only its own stamp can make it starve.
  starving.waiting_since_ms = 1'000;
  auto closed = Candidate{.chat_id = "closed"};  // not open: waits since the blocked stamp
  const std::int64_t now = 40'000;
  struct Case {
    std::vector<Candidate> list;
    std::uint64_t attempt;
    std::int64_t blocked_since;
    std::optional<std::string> expected;
    bool starving;
  };
  // The closed candidate has no stamp of its own, so the blocked stamp counts: 30,000 ms of
  // waiting starves, 29,999 does not. f beats g with focus 9 against 4, although g comes first in
  // the list.
  const Case cases[] = {
      {{other_focus, focused, starving}, 1, now, "f", false},
      {{other_focus, focused, starving}, 3, now, "s", true},  // attempt % 4 == 3: the starving one
      {{other_focus, focused}, 3, now, "f", false},           // nobody starves: focus holds
      {{starving}, 1, now, "s", true},
      {{closed}, 1, now - 30'000, "closed", true},
      {{closed}, 1, now - 29'999, std::nullopt, false},
      {{waiting("plain", false)}, 1, now, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto b = choose_beneficiary(c.list, c.attempt, now, c.blocked_since);
    ASSERT_EQ(b.has_value(), c.expected.has_value()) << "attempt " << c.attempt;
    if (!b) continue;
    EXPECT_EQ(c.list[b->index].chat_id, *c.expected);
    EXPECT_EQ(b->starving, c.starving);
  }
}

Running running(std::string id, bool watched, bool caught_up, bool outbox, std::uint64_t focus, std::int64_t admitted) {
  return Running{.chat_id = std::move(id), .watched = watched, .third_channel = false, .caught_up = caught_up,
                 .has_outbox = outbox, .focus_seq = focus, .admitted_at_ms = admitted, .protected_until_ms = 0};
}

TEST(AdmissionOrder, VictimRules) {
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    PreemptionInput in;
    std::optional<std::string> expected;
  };
  // Fills active from the list's size and leaves the focus fields at their defaults; a case about
  // focus sets them on the returned input.
  auto base = [&](std::vector<Running> list, bool at_capacity) {
    PreemptionInput in;
    in.running = std::move(list);
    in.at_capacity = at_capacity;
    in.now_ms = now;
    in.active = in.running.size();
    return in;
  };
  std::vector<Case> cases;
  // An idle unwatched chat goes before a watched one.
  cases.push_back({"unwatched first",
                   base({running("w", true, true, false, 1, now - 400'000), running("u", false, true, false, 0, now - 10)},
                        true),
                   "u"});
  // A fresh unwatched chat with an outbox does not qualify.
  cases.push_back({"busy unwatched kept", base({running("u", false, true, true, 0, now - 10)}, false), std::nullopt});
  // Not caught up: only while at capacity.
  cases.push_back({"catching up spared", base({running("u", false, false, false, 0, now - 400'000)}, false),
                   std::nullopt});
  cases.push_back({"catching up at capacity", base({running("u", false, false, false, 0, now - 400'000)}, true), "u"});
  {
    // Watched at capacity: only for a focused candidate with a newer focus.
    auto in = base({running("w", true, true, false, 3, now - 10)}, true);
    in.focused_candidate_seq = 5;
    // The case holds a copy of in, so the change to 2 below leaves this one at 5. The running
    // chat's focus is 3: 5 is newer and takes it, 2 is older and does not.
    cases.push_back({"watched for a newer focus", in, "w"});
    in.focused_candidate_seq = 2;
    cases.push_back({"watched kept for an older focus", in, std::nullopt});
  }
  {
    // The most recently focused chat is not preempted by the stale rule...
    auto in = base({running("w", true, true, false, 9, now - 400'000), running("x", true, true, false, 2, now - 5)},
                   false);
    // w was admitted 400 seconds ago but holds the most recent focus, 9; x has the older focus 2
    // but was admitted only 5 ms ago. Neither qualifies, so there is no victim.
    in.most_recent_focus = 9;
    cases.push_back({"recent focus spared", in, std::nullopt});
    // ...unless it is the only active chat.
    auto alone = base({running("w", true, true, false, 9, now - 400'000)}, false);
    alone.most_recent_focus = 9;
    alone.active = 1;
    cases.push_back({"only chat", alone, "w"});
  }
  {
    auto in = base({running("u", false, true, false, 0, now - 10)}, true);
    // One millisecond of protection is enough to keep a chat that is idle, unwatched and caught
    // up, even at capacity.
    in.running[0].protected_until_ms = now + 1;
    cases.push_back({"protected", in, std::nullopt});
  }
  {
    // Ties: third channel clear, then the smaller focus, age and id.
    auto a = running("b", false, true, false, 1, now - 50);
    auto b = running("a", false, true, false, 1, now - 50);
    auto c = running("c", false, true, false, 0, now - 50);
    // c has the smallest focus, 0, and would win if focus were compared first. The other two
    // differ only in their id; the variable b carries the id a and wins, though it comes second in
    // the list.
    c.third_channel = true;
    cases.push_back({"ties", base({a, b, c}, true), "a"});
  }
  for (const auto& c : cases) {
    auto v = choose_victim(c.in);
    ASSERT_EQ(v.has_value(), c.expected.has_value()) << c.name;
    if (v) {
      EXPECT_EQ(c.in.running[*v].chat_id, *c.expected) << c.name;
    }
  }
}

// chat-1.pre-chat2 begins with a valid id, so matching only the start of the name would let it in.
TEST(AdmissionOrder, OnlyChatIdsAreCandidates) {
  EXPECT_TRUE(is_chat_id("chat-1"));
  EXPECT_FALSE(is_chat_id("registry1"));
  EXPECT_FALSE(is_chat_id("chat-1.pre-chat2"));
  EXPECT_FALSE(is_chat_id("*"));
}

TEST(AdmissionOrder, AnOlderGenerationChatIsSeededOnlyByTheDeviceItsRowNames) {
  using Row = std::optional<dochost::ChatRowView>;
  struct Case {
    const char* name;
    Row row;
    OlderChatPlace place;
  };
  // The device decides first: generation 2 on this device is still Here. The generation matters
  // only for a row naming another device, where 2 gives Chat2 and 1 or none gives Elsewhere. A
  // missing row, passed as null, counts like one that names no device.
  const Case cases[] = {
      {"no row", std::nullopt, OlderChatPlace::Here},
      {"no device named", dochost::ChatRowView{std::nullopt, std::nullopt}, OlderChatPlace::Here},
      {"this device", dochost::ChatRowView{std::nullopt, "dev-a"}, OlderChatPlace::Here},
      {"this device, chat2", dochost::ChatRowView{2, "dev-a"}, OlderChatPlace::Here},
      {"another device", dochost::ChatRowView{std::nullopt, "dev-b"}, OlderChatPlace::Elsewhere},
      {"another device, generation 1", dochost::ChatRowView{1, "dev-b"}, OlderChatPlace::Elsewhere},
      {"another device, chat2", dochost::ChatRowView{2, "dev-b"}, OlderChatPlace::Chat2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(older_chat_place(c.row ? &*c.row : nullptr, "dev-a"), c.place) << c.name;
}

}  // namespace
}  // namespace tessarin::engine::chat_rooms
