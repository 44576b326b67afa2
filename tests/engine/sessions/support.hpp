// The session runtime's test bench: a docs store and a chat document host in
// a temporary folder, the harness registry with the mock agent (or the
// session-keeping `SessionMock`), a journal and a credential source that
// record what they are given, and `Sessions` over them, all on a runtime
// the test thread drives in simulated time (one blocking thread, so a
// barrier through the blocking pool lets everything queued before it end).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime/blocking.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/support.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/registry/harness_registry.hpp"
#include "engine/sessions/session_mock.hpp"

namespace tessarin::engine::sessions::testing {

using engine::testing::TempDir;
using namespace std::chrono_literals;

struct RecordingJournal final : TurnJournal {
  std::vector<std::pair<std::string, doc::AgentEvent>> lines;
  void append(std::string_view chat_id, const doc::AgentEvent& event) override {
    lines.emplace_back(std::string(chat_id), event);
  }
  // The event kinds appended for the chat, by their tags.
  std::vector<std::string> tags(std::string_view chat_id) const;
};

struct FixedCredentials final : CredentialSource {
  std::optional<std::string> value;
  rt::Awaitable<std::optional<std::string>> fingerprint(doc::HarnessKind) override { co_return value; }
};

struct FakeRegistry final : SessionRegistry {
  std::map<std::string, ChatRunRow, std::less<>> rows;
  std::vector<SessionStatusRecord> puts;
  std::vector<std::pair<std::string, std::string>> last_messages;
  std::vector<ProviderSession> provider_sessions;
  Result<std::optional<ChatRunRow>> chat_run_row(std::string_view chat_id) const override {
    auto it = rows.find(chat_id);
    if (it == rows.end()) return std::optional<ChatRunRow>{};
    return std::optional<ChatRunRow>(it->second);
  }
  void put_session(const SessionStatusRecord& record) override { puts.push_back(record); }
  void set_last_message(std::string_view chat_id, std::string_view text) override {
    last_messages.emplace_back(chat_id, text);
  }
  void set_provider_session(std::string_view, const ProviderSession& session) override {
    provider_sessions.push_back(session);
  }
};

struct SessionsTest : ::testing::Test {
  TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1}};
  rt::SimClock clock{[this] { runtime.run_ready(); }};
  std::filesystem::path journals = dir / "journals";
  std::filesystem::path work = dir / "work";
  std::shared_ptr<sync::DocsStore> store;
  std::shared_ptr<dochost::DocHost> host;
  std::shared_ptr<harness::HarnessRegistry> harnesses = std::make_shared<harness::HarnessRegistry>();
  std::shared_ptr<SessionMock> agent;
  std::shared_ptr<RecordingJournal> journal = std::make_shared<RecordingJournal>();
  std::shared_ptr<FixedCredentials> credentials = std::make_shared<FixedCredentials>();
  std::shared_ptr<LimitResumes> limits;
  std::shared_ptr<Sessions> sessions;
  // The host's links, fresh with every host.
  std::shared_ptr<dochost::SessionPort> port;
  // What the next host and the next session table are built with.
  std::shared_ptr<dochost::PendingUploads> pending_uploads;
  std::shared_ptr<SessionRegistry> session_registry;
  std::shared_ptr<TitleService> titles_service;
  ImageIntake image_intake;
  AccountResetTime account_reset_time;
  std::optional<rt::WatchSender<SessionRecords>> statuses;
  std::optional<std::filesystem::path> codex_home;

  SessionsTest() {
    std::filesystem::create_directories(journals);
    std::filesystem::create_directories(work);
    open_host();
    limits = LimitResumes::load(dir / "limit-resumes.json");
  }
  ~SessionsTest() override {
    if (sessions) finish(sessions->shut_down_all());
    if (host) finish(host->shutdown());
  }

  void open_host();
  // The host shut down and opened again, with fresh links.
  void reopen_host();
  // The mock agent itself, or the session-keeping one.
  void use_mock();
  SessionMock& use_session_mock(doc::HarnessKind kind = doc::HarnessKind::Mock);
  std::shared_ptr<Sessions> make_sessions(SessionTimings timings = {});

  // Everything woken so far runs, blocking work included.
  void settle();
  void advance(std::chrono::milliseconds d);
  // Drives the runtime until `done` holds, for at most 60 s of real time
  // (for agents that are real programs); the simulated clock keeps pace.
  bool pump_until(const std::function<bool()>& done);
  template <class T>
  T finish(rt::Awaitable<T> work) {
    auto handle = rt::spawn(runtime.executor(), std::move(work));
    settle();
    auto out = rt::block_on(runtime, handle.join());
    EXPECT_TRUE(out.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  harness::SessionStart request(std::string prompt) const;
  TurnStart turn(std::string chat, std::string prompt, std::optional<std::string> message_id = std::nullopt) const;
  // Starts the turn and gives the runtime that took it (an empty text for a
  // skipped start, the error's text after "error: ").
  std::string start(std::string chat, std::string prompt, std::optional<std::string> message_id = std::nullopt);
  std::string start(TurnStart start);

  std::vector<doc::SessionMessageEntry> messages(std::string_view chat);
  // "role:status:parts" per message, parts as "text=..." (short texts),
  // "error=...", or their kind alone.
  std::vector<std::string> transcript(std::string_view chat);
  SessionStatus status(std::string_view chat) const;
  std::optional<TurnOutcomeStatus> outcome(std::string_view chat) const;
  bool marker(std::string_view chat, std::string_view ending) const;
};

}  // namespace tessarin::engine::sessions::testing
