// The chat document host under a full load of streaming agents: CHATS open
// chats (a sync service configured, so every local change goes to the
// durable outbox), each streaming one turn of MESSAGES assistant messages
// built from agent events (reasoning, text deltas, a tool call and its
// result), one write per event as the session runtime makes them, while
// the host's change loops and snapshot writers run. Prints its figures last
// as one JSON line.
//
//   dochost_bench [--chats=12] [--messages=2000] [--deltas=4]
//
// commits_per_s counts the commits of all chats from the first write until
// every outbox batch they produced is stored (the docs store's flush
// returned: a crash after that loses none of them); rss_mb is the peak
// resident size of the process, doc_memory_mb the documents' own share of
// it by the CRDT library's estimate. Targets (Release): rss_mb at most 40,
// commits_per_s at least 20,000.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_flags.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "doc/records/turn_message.hpp"
#include "engine/dochost/doc_host.hpp"

using namespace tessarin;
using Clock = std::chrono::steady_clock;

namespace {


[[noreturn]] void die(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "dochost_bench: %.*s: %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
  std::exit(1);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One turn: MESSAGES assistant messages, each written event by event.
void stream_turn(const std::shared_ptr<doc::ChatDoc>& doc, int chat, long messages, long deltas) {
  const std::string sentence = "The change reads the file, updates the index and runs the tests. ";
  const std::string output(200, 'o');
  for (long m = 0; m < messages; ++m) {
    auto id = "c" + std::to_string(chat) + "-m" + std::to_string(m);
    auto handle = doc->begin_message(id, "bench-device", 1'700'000'000'000 + m);
    if (!handle) die("begin", handle.error().message());
    doc::TurnMessage turn;
    std::vector<doc::AgentEvent> events;
    events.emplace_back(doc::event::ReasoningDelta{"Looking at the failing test first."});
    for (long d = 0; d < deltas; ++d) events.emplace_back(doc::event::TextDelta{sentence});
    events.emplace_back(doc::event::ToolCall{"t" + std::to_string(m), doc::ToolCall(doc::tool::Exec{"make test"})});
    events.emplace_back(doc::event::ToolResult{"t" + std::to_string(m), false, output, std::nullopt});
    for (const auto& event : events) {
      turn.apply_event(event);
      if (auto r = doc::write_message_parts(*handle, turn); !r) die("write", r.error().message());
    }
    auto finished = 1'700'000'000'000 + m;
    if (auto r = doc->finish_message_at(std::move(*handle), turn.parts, doc::MessageStatus::Complete, finished); !r)
      die("finish", r.error().message());
  }
}

}  // namespace

using tessarin::bench::flag;

int main(int argc, char** argv) {
  const int chats = static_cast<int>(flag(argc, argv, "--chats", 12));
  const long messages = flag(argc, argv, "--messages", 2000);
  const long deltas = flag(argc, argv, "--deltas", 4);

  char folder_template[] = "/tmp/dochost-bench-XXXXXX";
  const char* tmp = mkdtemp(folder_template);
  if (!tmp) die("temp folder", "mkdtemp failed");
  const std::filesystem::path folder = tmp;

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  auto store = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!store) die("docs store", store.error().text());
  auto host = engine::dochost::DocHost::create({.device_id = "bench-device",
                                                .docs = *store,
                                                .edge = engine::dochost::EdgeSettings{"http://127.0.0.1:9"},
                                                .registry = nullptr,
                                                .standalone = 0,
                                                .executor = runtime.executor(),
                                                .clock = rt::system_clock()});

  std::atomic<long> commits{0};
  std::vector<std::shared_ptr<engine::dochost::OpenChat>> open;
  std::vector<crdt::Subscription> counters;
  for (int c = 0; c < chats; ++c) {
    auto chat = host->open_chat("bench-chat-" + std::to_string(c));
    if (!chat) die("open", chat.error().message());
    counters.push_back((*chat)->doc->document().subscribe_local_update(
        [&commits](std::span<const std::uint8_t>) { commits.fetch_add(1, std::memory_order_relaxed); }));
    open.push_back(std::move(*chat));
  }

  auto start = Clock::now();
  std::vector<std::thread> turns;
  for (int c = 0; c < chats; ++c)
    turns.emplace_back([doc = open[static_cast<std::size_t>(c)]->doc, c, messages, deltas] {
      stream_turn(doc, c, messages, deltas);
    });
  for (auto& t : turns) t.join();
  if (auto flushed = (*store)->flush_outbox(); !flushed) die("flush", flushed.error().text());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  auto pending = (*store)->pending_counts();
  // What the documents themselves hold, by the CRDT library's estimate.
  std::size_t doc_bytes = 0;
  for (const auto& chat : open) doc_bytes += chat->doc->document().memory_estimate();
  counters.clear();
  open.clear();
  (void)rt::block_on(runtime, host->shutdown());
  host.reset();
  store->reset();
  runtime.shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);

  std::printf(
      "{\"chats\":%d,\"messages_per_chat\":%ld,\"commits\":%ld,\"outbox_rows\":%lld,\"seconds\":%.3f,"
      "\"doc_memory_mb\":%.1f,\"commits_per_s\":%.0f,\"rss_mb\":%.1f}\n",
      chats, messages, commits.load(), pending ? static_cast<long long>(pending->outbox) : -1LL, seconds,
      static_cast<double>(doc_bytes) / (1024.0 * 1024.0), static_cast<double>(commits.load()) / seconds,
      peak_rss_mb());
  return 0;
}
