// LimitResume through the method table: cancel and resume-now of a turn
// stopped at a usage limit, what neither finds, a cancel that leaves an
// entry being resumed, and a resume that cannot start.
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "engine/sessions/session_methods.hpp"
#include "engine/commands/support.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

using commands::testing::CommandsTest;
using commands::testing::RecordingRegistry;

struct LimitResumeArm : CommandsTest {
  std::shared_ptr<const dispatch::MethodTable> methods;

  void make_table(bool with_sessions = true) {
    dispatch::MethodTableBuilder builder;
    EXPECT_TRUE(sessions::register_session_methods(builder,
                                                   {.host = host, .sessions = with_sessions ? sessions : nullptr}));
    methods = std::move(builder).freeze();
  }
  std::string call(std::string chat, std::string_view action) {
    auto params = json::parse(R"({"chatId":")" + chat + R"(","action":")" + std::string(action) + R"("})");
    auto ran = finish(methods->arm(api::Method::LimitResume)->run(api::params_envelope(*params)));
    if (!ran) return "err: " + ran.error().text();
    return json::write(std::get<json::Value>(*ran));
  }
};

TEST_F(LimitResumeArm, CancelAndResumeNow) {
  auto& mock = use_session_mock();
  make_sessions();
  make_table();
  const struct {
    std::string chat;
    std::string_view action, reply;
  } nothing[] = {
      {"chat-9", "cancel", R"({"applied":false})"},
      {"chat-9", "resumeNow", R"({"applied":false})"},
      {"chat-9", "later", "err: bad params: "},
  };
  for (const auto& c : nothing) {
    auto got = call(c.chat, c.action);
    if (c.reply == "err: bad params: ") EXPECT_TRUE(got.starts_with(c.reply)) << got;
    else EXPECT_EQ(got, c.reply) << c.action;
  }

  // Resume now, long before the limit resets: the same message runs again.
  start("chat-1", "/limit", "msg-1");
  ASSERT_TRUE(limits->get("chat-1"));
  ASSERT_TRUE(sessions->status_of("chat-1")->last_turn_outcome->limit);
  const auto runs = mock.requests.size();
  EXPECT_EQ(call("chat-1", "resumeNow"), R"({"applied":true})");
  settle();
  ASSERT_EQ(mock.requests.size(), runs + 1);
  EXPECT_EQ(mock.requests.back().prompt, "/limit");
  EXPECT_FALSE(limits->get("chat-1"));
  EXPECT_EQ(outcome("chat-1"), sessions::TurnOutcomeStatus::Completed);
  EXPECT_FALSE(sessions->status_of("chat-1")->last_turn_outcome->limit);

  // Cancel: the entry leaves the store and the file, and nothing resumes it.
  sessions->start_limit_resumes();
  sessions::LimitResumeRecord waiting;
  waiting.message_id = "msg-1";
  waiting.harness = doc::HarnessKind::Mock;
  waiting.stopped_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms()))};
  waiting.resets_at = proto::UtcTime{Timestamp(std::chrono::milliseconds(clock.wall_ms() + 60'000))};
  limits->put("chat-1", waiting);
  EXPECT_EQ(call("chat-1", "cancel"), R"({"applied":true})");
  EXPECT_FALSE(limits->get("chat-1"));
  EXPECT_EQ(engine::testing::read_text(dir / "limit-resumes.json"), "{}");
  EXPECT_EQ(call("chat-1", "cancel"), R"({"applied":false})");
  advance(61s);
  EXPECT_EQ(mock.requests.size(), runs + 1);
}

TEST_F(LimitResumeArm, EntriesInOtherHandsAndFailedResumes) {
  use_session_mock();
  make_sessions();
  make_table();
  start("chat-1", "/limit", "msg-1");
  ASSERT_TRUE(limits->update("chat-1", [](sessions::LimitResumeEntry& e) {
    e.saved.resuming_since = e.saved.stopped_at;
    return true;
  }));
  EXPECT_EQ(call("chat-1", "cancel"), R"({"applied":false})") << "being resumed";
  EXPECT_EQ(call("chat-1", "resumeNow"), R"({"applied":false})") << "being resumed";
  EXPECT_TRUE(limits->get("chat-1"));

  // A stopped message that is gone: the resume fails, and the entry says so.
  sessions::LimitResumeRecord lost = limits->get("chat-1")->saved;
  lost.message_id = "msg-gone";
  lost.resuming_since.reset();
  limits->put("chat-1", lost);
  EXPECT_EQ(call("chat-1", "resumeNow"), "err: the stopped message is gone");
  ASSERT_TRUE(limits->get("chat-1"));
  EXPECT_EQ(limits->get("chat-1")->saved.state, sessions::LimitResumeState::Failed);
  EXPECT_FALSE(limits->get("chat-1")->saved.resuming_since);

  // Without the session runtime nothing is pending.
  make_table(false);
  EXPECT_EQ(call("chat-1", "resumeNow"), R"({"applied":false})");
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
