// The process the session runtime's kill test kills: an engine's chat
// documents, run journals and sessions on a data folder, running the mock
// agent (paced by TESSARIN_MOCK_DELAY_MS, so a kill lands inside turns).
// It first recovers what an earlier child left running, then starts TURNS
// turns on two chats in turn, each with a message "<tag>-<n>", and prints
// "acked <chat> <id>" once the turn was taken and `DocHost::durable`
// answered for the chat, and "ended <chat> <id>" when the turn is over.
//
// Usage: sessions_crash_child FOLDER TURNS TAG
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/journal/run_journals.hpp"
#include "engine/sessions/journal_writer.hpp"
#include "engine/sessions/sessions.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "support/crash_child.hpp"

namespace {

using namespace tessarin;

int die(const std::string& what) { return test::crash_child::fail("sessions crash child", what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return die("usage: FOLDER TURNS TAG");
  const std::filesystem::path folder = argv[1];
  const long turns = std::strtol(argv[2], nullptr, 10);
  const std::string tag = argv[3];

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto store = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!store) return die(store.error().text());
  auto host = engine::dochost::DocHost::create({.device_id = "crash-device",
                                                .docs = *store,
                                                .edge = std::nullopt,
                                                .registry = nullptr,
                                                .standalone = 0,
                                                .executor = runtime.executor(),
                                                .clock = rt::system_clock()});
  auto journals = engine::journal::RunJournals::create(folder / "journals");
  if (!journals) return die(journals.error().message());
  auto harnesses = std::make_shared<harness::HarnessRegistry>();
  harnesses->insert_ready(doc::HarnessKind::Mock, std::make_shared<harness::MockHarness>(harness::mock::base_script(),
      env::Environment::from_process(), rt::system_clock()));
  auto sessions = engine::sessions::Sessions::create(
      {.device_id = "crash-device",
       .journal_dir = (*journals)->dir(),
       .journals = *journals,
       .run_gate = nullptr,
       .scratch_root = folder / "scratch",
       .env = env::Environment::from_process(),
       .harnesses = harnesses,
       .doc_host = host,
       .limit_resumes = engine::sessions::LimitResumes::load(folder / "limit-resumes.json"),
       .mcp = std::nullopt,
       .timings = {},
       .executor = runtime.executor(),
       .clock = rt::system_clock(),
       .mirror_to_registry = false,
       .journal = std::make_shared<engine::sessions::JournalWriter>(*journals, runtime.executor())});
  (void)sessions->recover_stale_sessions();

  const std::string chats[] = {"chat-a", "chat-b"};
  auto idle = [&](const std::string& chat) { return !sessions->has_runtime(chat) && !sessions->is_turn_running(chat); };
  for (long n = 0; n < turns; ++n) {
    const auto& chat = chats[n % 2];
    // A turn the recovery resumed runs first.
    while (!idle(chat)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string id = tag + "-" + std::to_string(n);
    harness::SessionStart request;
    request.prompt = "turn " + id;
    request.cwd = folder.string();
    auto started = rt::block_on(runtime, sessions->start_turn({.chat_id = chat,
                                                              .kind = doc::HarnessKind::Mock,
                                                              .request = std::move(request),
                                                              .message_id = id}));
    if (!started) return die(started.error().message());
    if (started->empty()) return die("turn skipped: " + id);
    auto opened = host->open_chat(chat);
    if (!opened) return die(opened.error().message());
    auto durable = rt::block_on(runtime, host->durable(*opened));
    if (!durable) return die(durable.error().message());
    test::crash_child::report("acked " + chat + " " + id);
    while (!idle(chat)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    test::crash_child::report("ended " + chat + " " + id);
  }
  (void)rt::block_on(runtime, sessions->shut_down_all());
  (void)rt::block_on(runtime, host->shutdown());
  return 0;
}
