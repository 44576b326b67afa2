// The session runtime over the registry replica: a chat's run request comes
// from its row, and its session row, last message and agent session go back
// into the registry as turns run.
#include <gtest/gtest.h>

#include "doc/registry/tables.hpp"
#include "engine/sessions/support.hpp"
#include "engine/sessions/workspace_link.hpp"
#include "engine/workspace/load.hpp"
#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::sessions::testing {
namespace {

class Registry : public SessionsTest {
protected:
  std::shared_ptr<workspace::WorkspaceHost> workspace_host = load();

  std::shared_ptr<workspace::WorkspaceHost> load() {
    workspace::WorkspaceHostOptions o;
    o.device_id = "dev-A";
    o.device_name = "Test machine";
    o.platform = "linux";
    o.registry_scope = "local";
    o.local_only = true;
    o.engine_version = "0.4.0";
    o.clock = &clock;
    auto host = workspace::load_workspace_host(std::make_shared<workspace::FileSnapshotStore>(dir.path()), o);
    EXPECT_TRUE(host) << host.error().message();
    return host ? *host : nullptr;
  }

  std::optional<registry::Chat> chat_row(std::string_view chat) {
    return workspace_host->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat); });
  }
  std::vector<registry::Session> session_rows() {
    return workspace_host->read([](const registry::RegistryDoc& doc) { return registry::session_rows(doc).sessions; });
  }
};

TEST_F(Registry, ChatRowGivesTheRunAndTurnsGoBackIntoTheRegistry) {
  use_session_mock();
  make_sessions();
  sessions->set_registry(std::make_shared<WorkspaceLink>(workspace_host));
  doc::ChatConfig config;
  config.harness = doc::HarnessKind::Mock;
  config.model = "mock-fable-5";
  config.reasoning = doc::ReasoningLevel::High;
  workspace::NewChat chat;
  chat.chat_id = "chat-1";
  chat.device_id = "dev-A";
  chat.config = config;
  chat.cwd = work.string();
  ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));

  auto link = WorkspaceLink(workspace_host);
  auto row = link.chat_run_row("chat-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->cwd, work.string());
  EXPECT_EQ((*row)->config->model, "mock-fable-5");
  EXPECT_TRUE((*row)->limit_resume);
  EXPECT_FALSE(*link.chat_run_row("no-such-chat"));

  start("chat-1", "hello", "msg-1");
  auto written = chat_row("chat-1");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->harness_session_id, "mock-session-1");
  EXPECT_EQ(written->harness_session_harness, "mock");
  ASSERT_TRUE(written->last_message_preview);
  auto sessions_rows = session_rows();
  ASSERT_EQ(sessions_rows.size(), 1u);
  EXPECT_EQ(sessions_rows[0].chat_id, "chat-1");
  EXPECT_EQ(sessions_rows[0].device_id, "dev-A");
  EXPECT_EQ(sessions_rows[0].status, SessionStatus::Idle);
  ASSERT_TRUE(sessions_rows[0].last_turn_outcome);
  EXPECT_EQ(sessions_rows[0].last_turn_outcome->status, TurnOutcomeStatus::Completed);

  // The live list the workspace's session view merges.
  workspace_host->attach_live_sessions(sessions->watch_statuses());
  auto live = workspace_host->live_sessions().get();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().chat_id, "chat-1");
}

// A new engine knows the chat's agent session from its row.
TEST_F(Registry, NextRuntimeResumesTheSessionTheRowNames) {
  auto& first = use_session_mock();
  make_sessions();
  sessions->set_registry(std::make_shared<WorkspaceLink>(workspace_host));
  workspace::NewChat chat;
  chat.chat_id = "chat-1";
  chat.device_id = "dev-A";
  chat.cwd = work.string();
  ASSERT_TRUE(workspace::create_chat(*workspace_host, chat));
  start("chat-1", "hello", "msg-1");
  EXPECT_EQ(first.runs, 1);
  finish(sessions->shut_down_all());

  auto& next = use_session_mock();
  make_sessions();
  sessions->set_registry(std::make_shared<WorkspaceLink>(workspace_host));
  start("chat-1", "again", "msg-2");
  ASSERT_EQ(next.requests.size(), 1u);
  EXPECT_EQ(next.requests[0].resume, "mock-session-1");
}

}  // namespace
}  // namespace tessarin::engine::sessions::testing
