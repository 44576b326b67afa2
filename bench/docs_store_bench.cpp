// The durable outbox of chat changes: CHATS chats, each committing COMMITS
// small text appends (a streamed reply's ticks) from its own thread, every
// commit published through the local-update path into docs.sqlite3. Prints
// its figures last as one JSON line.
//
//   docs_store_bench [--chats=12] [--commits=20000] [--bytes=24]
//
// commits_per_s: commits per second measured until every one of them is
// durable (queued, then written by the store's writer many per transaction;
// the clock stops when flush_outbox returns). acked_each_per_s: the same
// with the committer waiting for durability after every single commit (one
// chat). add_each_per_s, the peer: one add_outbox_batch (its own
// transaction) per commit, as a store without the queue writes. full_per_s
// and full_acked_each_per_s: commits_per_s and acked_each_per_s with
// synchronous=FULL (an fsync per transaction).
// wal_bytes is the log's size at the end, rss_kb the process's peak.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_flags.hpp"
#include "crdt/document.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/local_updates.hpp"

using namespace tessarin;
using Clock = std::chrono::steady_clock;

namespace {


const crdt::ContainerId text_root = crdt::Document::root("body", crdt::ContainerType::text);

struct Chat : sync::LocalUpdateHost {
  explicit Chat(crdt::PeerId peer) : doc(peer) {}
  crdt::Document doc;
  std::mutex client_mu;
  bool failed = false;
  crdt::Document& local_update_document() override { return doc; }
  std::unique_lock<std::mutex> lock_chat_client() override { return std::unique_lock(client_mu); }
  void push_update(std::string_view, std::span<const std::uint8_t>) override {}
  void retain_failed_batch(sync::OutboxBatch) override { failed = true; }
  std::vector<sync::OutboxBatch> retained_batches() const override { return {}; }
  void retained_batches_stored(std::size_t) override {}
};

std::shared_ptr<sync::DocsStore> open_store(const std::filesystem::path& dir, sync::SyncLevel level) {
  std::filesystem::remove_all(dir);
  auto store = sync::DocsStore::open(dir, {.sync_level = level, .clock = rt::system_clock()});
  if (!store) {
    std::fprintf(stderr, "docs_store_bench: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  return *store;
}

// Commits per second until all are durable, CHATS threads at once.
double queued_run(const std::filesystem::path& dir, sync::SyncLevel level, long chats, long commits,
                  const std::string& delta, std::uintmax_t* wal_bytes) {
  auto store = open_store(dir, level);
  std::vector<std::shared_ptr<Chat>> all;
  std::vector<crdt::Subscription> subs;
  for (long c = 0; c < chats; ++c) {
    all.push_back(std::make_shared<Chat>(static_cast<crdt::PeerId>(c + 1)));
    auto& chat = all.back();
    subs.push_back(sync::LocalUpdatePublisher::subscribe(chat->doc, "chat-" + std::to_string(c), chat, store));
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& chat : all) {
    threads.emplace_back([&, chat] {
      for (long i = 0; i < commits; ++i) {
        (void)chat->doc.text_append(text_root, delta);
        chat->doc.commit();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (!store->flush_outbox()) std::exit(1);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& chat : all)
    if (chat->failed) std::exit(1);
  auto counts = store->pending_counts();
  if (!counts || counts->outbox != chats * commits) {
    std::fprintf(stderr, "docs_store_bench: the outbox holds the wrong number of batches\n");
    std::exit(1);
  }
  std::error_code ec;
  if (wal_bytes) *wal_bytes = std::filesystem::file_size(store->path().string() + "-wal", ec);
  return static_cast<double>(chats * commits) / seconds;
}

// One chat waiting for durability after every commit.
double acked_each_run(const std::filesystem::path& dir, sync::SyncLevel level, long commits, const std::string& delta) {
  auto store = open_store(dir, level);
  auto chat = std::make_shared<Chat>(1);
  auto sub = sync::LocalUpdatePublisher::subscribe(chat->doc, "chat", chat, store);
  const auto start = Clock::now();
  for (long i = 0; i < commits; ++i) {
    (void)chat->doc.text_append(text_root, delta);
    chat->doc.commit();
    if (!store->flush_outbox()) std::exit(1);
  }
  return static_cast<double>(commits) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The peer: one add_outbox_batch per commit, on the committing thread.
double add_each_run(const std::filesystem::path& dir, long commits, const std::string& delta) {
  auto store = open_store(dir, sync::SyncLevel::Normal);
  crdt::Document doc(1);
  std::vector<std::uint8_t> last;
  auto sub = doc.subscribe_local_update([&](std::span<const std::uint8_t> u) { last.assign(u.begin(), u.end()); });
  const auto start = Clock::now();
  for (long i = 0; i < commits; ++i) {
    (void)doc.text_append(text_root, delta);
    doc.commit();
    if (!store->add_outbox_batch("chat", sync::new_batch_id(), last)) std::exit(1);
  }
  return static_cast<double>(commits) / std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

using tessarin::bench::flag;

int main(int argc, char** argv) {
  const long chats = flag(argc, argv, "--chats", 12);
  const long commits = flag(argc, argv, "--commits", 20000);
  const std::string delta(static_cast<std::size_t>(flag(argc, argv, "--bytes", 24)), 'x');
  const auto dir = std::filesystem::temp_directory_path() / ("docs_store_bench-" + std::to_string(getpid()));

  std::uintmax_t wal_bytes = 0;
  const double queued = queued_run(dir, sync::SyncLevel::Normal, chats, commits, delta, &wal_bytes);
  const long rss = peak_rss_kb();
  const long single = std::min(commits, 20000L);
  const double acked_each = acked_each_run(dir, sync::SyncLevel::Normal, single, delta);
  const double full_acked_each = acked_each_run(dir, sync::SyncLevel::Full, std::min(commits, 1000L), delta);
  const double add_each = add_each_run(dir, single, delta);
  const double full = queued_run(dir, sync::SyncLevel::Full, chats, commits, delta, nullptr);
  std::filesystem::remove_all(dir);

  std::printf(
      "{\"bench\":\"docs_store\",\"chats\":%ld,\"commits_per_chat\":%ld,\"commits_per_s\":%.0f,"
      "\"acked_each_per_s\":%.0f,\"add_each_per_s\":%.0f,\"full_per_s\":%.0f,\"full_acked_each_per_s\":%.0f,"
      "\"wal_bytes\":%ju,\"rss_kb\":%ld}\n",
      chats, commits, queued, acked_each, add_each, full, full_acked_each, wal_bytes, rss);
  return 0;
}
