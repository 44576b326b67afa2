/*
 * Builds the fixture's document host and session table, then steps a test's turns through them on
 * the test thread. A host has to be open and an agent registered before a turn can run, and
 * `make_sessions` hands the table whatever the fixture's members hold at that call. `start` spawns
 * the turn and settles the runtime, so the helpers that read back see what the queued work has
 * done. Messages are read from the host's chat documents, status and outcome from the session
 * table, and markers from the journals folder.
 */
#include "engine/sessions/support.hpp"

#include <thread>

#include "base/json/codec.hpp"
#include "engine/sessions/markers.hpp"

namespace tessarin::engine::sessions::testing {

// Gives the tags in append order, repeats included. Each event has to encode to a JSON object with
// a string `type`, because the lookup is dereferenced unchecked.
std::vector<std::string> RecordingJournal::tags(std::string_view chat_id) const {
  std::vector<std::string> out;
  for (const auto& [chat, event] : lines) {
    if (chat != chat_id) continue;
    auto value = json::to_value(event);
    out.push_back(value.as_object().find("type")->as_string());
  }
  return out;
}

// A failed open returns from here with `host` unset; the destructor allows for that.
void SessionsTest::open_host() {
  // The store gets the system clock, while the host below gets the simulated one that `advance`
  // moves.
  auto opened = sync::DocsStore::open(dir.path(), {.clock = rt::system_clock()});
  ASSERT_TRUE(opened) << opened.error().text();
  store = *opened;
  host = dochost::DocHost::create({.device_id = "dev-A",
                                   .docs = store,
                                   .edge = std::nullopt,
                                   .registry = nullptr,
                                   .standalone = 0,
                                   .executor = runtime.executor(),
                                   .clock = clock,
                                   .sessions = port = std::make_shared<dochost::SessionPort>(),
                                   .uploads = pending_uploads});
}

// The shutdown runs to its end before the folder is opened a second time. A session table made
// earlier was given the former host, so call `make_sessions` again afterwards.
void SessionsTest::reopen_host() {
  finish(host->shutdown());
  host.reset();
  open_host();
}

void SessionsTest::use_mock() {
  harnesses->insert_ready(doc::HarnessKind::Mock,
                          std::make_shared<harness::MockHarness>(harness::mock::base_script(),
                              env::Environment::from_process(), clock));
}

// `agent` is set for the Mock kind only; for another kind the returned reference is the caller's
// way to the mock.
SessionMock& SessionsTest::use_session_mock(doc::HarnessKind kind) {
  auto mock = std::make_shared<SessionMock>(clock, kind);
  harnesses->insert_ready(kind, mock);
  if (kind == doc::HarnessKind::Mock) agent = mock;
  return *mock;
}

// Replaces the fixture's table without shutting the former one down. The destructor shuts down
// just the latest, so end an earlier one first.
std::shared_ptr<Sessions> SessionsTest::make_sessions(SessionTimings timings) {
  sessions = Sessions::create({.device_id = "dev-A",
                               .journal_dir = journals,
                               .journals = nullptr,
                               .run_gate = nullptr,
                               .scratch_root = dir / "scratch",
                               .env = env::Environment::from_process(),
                               .harnesses = harnesses,
                               .doc_host = host,
                               .limit_resumes = limits,
                               .mcp = std::nullopt,
                               .codex_home = codex_home,
                               .timings = timings,
                               .executor = runtime.executor(),
                               .clock = clock,
                               .mirror_to_registry = true,
                               .registry = session_registry,
                               .titles = titles_service,
                               .journal = journal,
                               .credentials = credentials,
                               .turn_hook = {},
                               .account_reset_time = account_reset_time,
                               .image_intake = image_intake,
                               .statuses = statuses});
  return sessions;
}

void SessionsTest::settle() {
  // One round is not enough: a finished blocking job can wake a task that queues another. Eight
  // rounds follow such a chain about eight jobs deep.
  for (int i = 0; i < 8; ++i) {
    (void)rt::block_on(runtime, rt::run_blocking([] {}));
    runtime.run_ready();
  }
}

void SessionsTest::advance(std::chrono::milliseconds d) {
  // Tasks must reach their sleeps before the clock moves, or their delay would count from the
  // later time.
  settle();
  clock.advance(d);
  settle();
}

bool SessionsTest::pump_until(const std::function<bool()>& done) {
  // 6000 rounds of 10 ms make the 60 s. `done` is first asked after one advance, so even a
  // condition that already holds costs 10 ms of simulated time.
  for (int i = 0; i < 6000; ++i) {
    advance(std::chrono::milliseconds(10));
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

harness::SessionStart SessionsTest::request(std::string prompt) const {
  harness::SessionStart r;
  r.prompt = std::move(prompt);
  r.cwd = work.string();
  r.harness = doc::HarnessKind::Mock;
  return r;
}

TurnStart SessionsTest::turn(std::string chat, std::string prompt, std::optional<std::string> message_id) const {
  return TurnStart{.chat_id = std::move(chat),
                   .kind = doc::HarnessKind::Mock,
                   .request = request(std::move(prompt)),
                   .message_id = std::move(message_id)};
}

std::string SessionsTest::start(std::string chat, std::string prompt, std::optional<std::string> message_id) {
  return start(turn(std::move(chat), std::move(prompt), std::move(message_id)));
}

std::string SessionsTest::start(TurnStart start) {
  auto started = finish(sessions->start_turn(std::move(start)));
  settle();
  if (!started) return "error: " + started.error().message();
  return *started;
}

std::vector<doc::SessionMessageEntry> SessionsTest::messages(std::string_view chat) {
  auto opened = host->open_chat(chat);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  auto list = (*opened)->doc->read_messages();
  EXPECT_TRUE(list);
  return list ? *list : std::vector<doc::SessionMessageEntry>{};
}

std::vector<std::string> SessionsTest::transcript(std::string_view chat) {
  std::vector<std::string> out;
  for (const auto& m : messages(chat)) {
    std::string line(doc::message_role_name(m.role));
    line += ":";
    line += m.status ? std::string(doc::message_status_name(*m.status)) : std::string("-");
    line += ":";
    bool first = true;
    for (const auto& p : m.parts) {
      if (!first) line += ",";
      first = false;
      // The limit counts bytes: a 40-byte text is written out, a 41-byte one becomes plain "text".
      if (const auto* t = std::get_if<doc::part::Text>(&p)) line += t->text.size() <= 40 ? "text=" + t->text : "text";
      else if (const auto* e = std::get_if<doc::part::Error>(&p)) line += "error=" + e->message;
      else if (const auto* tool = std::get_if<doc::part::Tool>(&p)) line += tool->resolved ? "tool" : "tool(open)";
      else if (const auto* input = std::get_if<doc::part::Input>(&p)) line += input->resolved ? "input" : "input(open)";
      else line += "part";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// A chat without a record reads as Idle too.
SessionStatus SessionsTest::status(std::string_view chat) const {
  auto record = sessions->status_of(chat);
  return record ? record->status : SessionStatus::Idle;
}

// Empty both for an unknown chat and for one with no turn outcome yet.
std::optional<TurnOutcomeStatus> SessionsTest::outcome(std::string_view chat) const {
  auto record = sessions->status_of(chat);
  if (!record || !record->last_turn_outcome) return std::nullopt;
  return record->last_turn_outcome->status;
}

bool SessionsTest::marker(std::string_view chat, std::string_view ending) const {
  return marker_exists(journals, chat, ending);
}

}  // namespace tessarin::engine::sessions::testing
