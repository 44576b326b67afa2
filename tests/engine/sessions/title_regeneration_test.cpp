// RegenerateChatTitle: the source text the agent titles, the refusals with
// their texts (nothing written, the guard released), a rename during the
// run that wins, and the title written.
#include "engine/sessions/title_regeneration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"

namespace tessarin::engine::sessions {
namespace {

using doc::MessageRole;

// Turns each text into its own part of one message. The id comes from the number of texts, so it
// isn't unique: two single-text messages are both "m1", and an empty one is "m0".
doc::SessionMessageEntry message(MessageRole role, std::vector<std::string> texts) {
  doc::SessionMessageEntry m;
  m.id = "m" + std::to_string(texts.size());
  m.role = role;
  for (auto& t : texts) m.parts.push_back(doc::part::Text{"p", std::move(t)});
  return m;
}

// Holds one row and answers with it for whatever chat id is asked, so a test can change the row
// directly, also while a regeneration is under way.
class FakeRows final : public sessions::SessionRegistry {
public:
  // Starts as a present row with default fields; a test that needs a missing row must reset it.
  std::optional<sessions::ChatRunRow> row = sessions::ChatRunRow{};
  bool fail_read = false;
  int title_writes = 0;
  Result<std::optional<sessions::ChatRunRow>> chat_run_row(std::string_view) const override {
    // A failed read is an error, unlike a missing row, which is a successful read holding nothing.
    if (fail_read) return fail("replica unreadable");
    return row;
  }
  void put_session(const sessions::SessionStatusRecord&) override {}
  void set_last_message(std::string_view, std::string_view) override {}
  void set_provider_session(std::string_view, const sessions::ProviderSession&) override {}
  rt::Awaitable<Result<bool>> set_chat_title(std::string, std::string title) override {
    if (!row) co_return false;
    row->title = std::move(title);
    // Counts only titles stored through this method. A test's rename assigns the row directly and
    // leaves the count alone.
    ++title_writes;
    co_return true;
  }
};

struct TitleRegenerationTest : ::testing::Test {
  rt::Runtime runtime;
  sessions::TitleGuards guards;
  FakeRows rows;
  ChatMessages messages;
  std::optional<std::string> answer = "Fix the parser";
  std::string asked;
  doc::HarnessKind asked_kind = doc::HarnessKind::Mock;
  // Runs while the agent writes.
  std::function<void()> meanwhile = [] {};

  // Blocks until the whole regeneration has ended, so the callbacks can capture the fixture and
  // use its fields without locking.
  Result<api::ChatTitleResult> regenerate() {
    TitleRegeneration with{
        .guards = &guards,
        .registry = &rows,
        .read_messages = [this](std::string) -> rt::Awaitable<Result<ChatMessages>> { co_return messages; },
        .write_title = [this](std::string, doc::HarnessKind kind, std::string source,
                              std::string) -> rt::Awaitable<Result<std::optional<std::string>>> {
          asked = std::move(source);
          asked_kind = kind;
          // Runs before the answer is handed back, so a rename made here falls between the request
          // for a title and the attempt to store it.
          meanwhile();
          co_return answer;
        }};
    return rt::block_on(runtime, regenerate_chat_title(with, "c1"));
  }
};

TEST_F(TitleRegenerationTest, SourceIsTheFirstAndLastThreeUserTextsEachCut) {
  ChatMessages six;
  for (int i = 1; i <= 6; ++i) {
    six.push_back(message(MessageRole::User, {"u" + std::to_string(i)}));
    six.push_back(message(MessageRole::Assistant, {"a" + std::to_string(i)}));
  }
  // Of six user texts the first and the last three remain: u2 and u3 drop out, and the assistant's
  // texts don't count.
  EXPECT_EQ(title_source_text(six), "u1\n\nu4\n\nu5\n\nu6");

  ChatMessages mixed{message(MessageRole::User, {"  ", "\n"}), message(MessageRole::User, {"one", "two"}),
                     message(MessageRole::User, {}), message(MessageRole::User, {"three"})};
  // Texts within a message are joined by one newline, messages by a blank line.
  EXPECT_EQ(title_source_text(mixed), "one\ntwo\n\nthree") << "blank messages are skipped";

  std::string long_text(1000, 'x');
  ChatMessages one{message(MessageRole::User, {long_text + std::string(500, 'y')})};
  // The cut falls after 1000 characters, exactly where the y's begin.
  EXPECT_EQ(title_source_text(one), long_text);
  ChatMessages wide{message(MessageRole::User, {"\xC3\xA9" + std::string(1000, 'x')})};
  // The first character takes two bytes, so 1000 characters are 1001 bytes here; a cut by bytes
  // would keep only 998 x's.
  EXPECT_EQ(title_source_text(wide), "\xC3\xA9" + std::string(999, 'x')) << "characters, not bytes";

  EXPECT_EQ(title_source_text({message(MessageRole::Assistant, {"only me"})}), "");
}

TEST_F(TitleRegenerationTest, WritesTheNewTitleAndGivesThePrevious) {
  rows.row->title = "Old name";
  rows.row->config = doc::ChatConfig{};
  // Differs from the Mock that asked_kind starts with, so the later check shows that the kind came
  // from the row's config.
  rows.row->config->harness = doc::HarnessKind::Codex;
  messages = {message(MessageRole::User, {"please fix the parser"})};
  auto made = regenerate();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, (api::ChatTitleResult{"Fix the parser", "Old name"}));
  EXPECT_EQ(rows.row->title, "Fix the parser");
  EXPECT_EQ(asked, "please fix the parser");
  EXPECT_EQ(asked_kind, doc::HarnessKind::Codex);
  // The guard must be free after a success too, or the next call would be refused as busy.
  EXPECT_FALSE(guards.held("c1"));

  // The same title again: nothing is written.
  auto same = regenerate();
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (api::ChatTitleResult{"Fix the parser", "Fix the parser"}));
  EXPECT_EQ(rows.title_writes, 1);

  // No title before: "previous" is null.
  rows.row->title.reset();
  auto first = regenerate();
  ASSERT_TRUE(first);
  // The key has to be present with a null value; leaving it out would fail here.
  ASSERT_NE(json::to_value(*first).find("previous"), nullptr);
  EXPECT_TRUE(json::to_value(*first).find("previous")->is_null());
}

TEST_F(TitleRegenerationTest, RefusalsWriteNothingAndReleaseTheGuard) {
  struct Case {
    std::string name;
    std::function<void(TitleRegenerationTest&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"no row", [](auto& t) { t.rows.row.reset(); }, "chat has no workspace row"},
      {"unreadable row", [](auto& t) { t.rows.fail_read = true; }, "replica unreadable"},
      {"assistant only", [](auto& t) { t.messages = {message(MessageRole::Assistant, {"hello"})}; },
       "This session has no messages to title yet"},
      {"no title", [](auto& t) { t.answer.reset(); }, "Could not write a title. Try again."},
      {"renamed", [](auto& t) { t.meanwhile = [&t] { t.rows.row->title = "Mine"; }; },
       "The session was renamed meanwhile, so that title stays"},
      {"named from none", [](auto& t) { t.rows.row->title.reset(); t.meanwhile = [&t] { t.rows.row->title = "Mine"; }; },
       "The session was renamed meanwhile, so that title stays"},
      {"row gone", [](auto& t) { t.meanwhile = [&t] { t.rows.row.reset(); }; }, "chat has no workspace row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so what an earlier case changed is set back before the
    // next is arranged.
    rows = FakeRows{};
    rows.row->title = "Old";
    messages = {message(MessageRole::User, {"hi"})};
    answer = "New";
    meanwhile = [] {};
    c.arrange(*this);
    auto made = regenerate();
    // Stops at the first case that wrongly succeeds, since reading the error below needs a failed
    // result.
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_EQ(rows.title_writes, 0);
    EXPECT_FALSE(guards.held("c1"));
  }

  auto held = guards.take("c1");
  // The last case left no row behind, yet the busy text is expected: the guard is checked before
  // the row is.
  auto busy = regenerate();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "This session's title is already being written");
  EXPECT_TRUE(guards.held("c1")) << "the other writer keeps its guard";
}

}  // namespace
}  // namespace tessarin::engine::sessions
