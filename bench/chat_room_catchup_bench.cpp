// A chat's document catching up from its room against importing the same
// bytes from memory, in one run against the loopback fake sync service.
//
// Rows: another device's streamed turn, 10,000 rows (one commit each), sits
// in the room; a room client over the chat document sink (`ChatDocSink`)
// joins with cursor 0 and the run ends once the document holds all of it
// and the client is caught up. Beside it: the same 10,000 updates imported
// one by one into a fresh chat document.
// Checkpoint: a 10 MB checkpoint and 1,000 rows after it; the client fetches
// the checkpoint over HTTP while the rows stream. Beside it: the snapshot
// and the 1,000 updates imported from memory.
//
// Prints, last, one JSON line: catchup_ms, import_ms, catchup_ratio,
// checkpoint_ms, checkpoint_import_ms, checkpoint_ratio.
//
//   chat_room_catchup_bench [--rows=10000] [--checkpoint-mb=10] [--tail=1000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http/client.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "crdt/codec/blob.hpp"
#include "engine/chat_rooms/chat_doc_sink.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "support/fixed_tokens.hpp"
#include "sync/chat/session.hpp"
#include "sync/http/checkpoint_fetch.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin {
namespace {

using Clock = std::chrono::steady_clock;
const crdt::ContainerId turn = crdt::Document::root("turn", crdt::ContainerType::text);

struct Recorded {
  std::vector<std::string> updates;
  std::size_t chars = 0;
};

// Another device's turn: `n` commits of `chunk` characters, after what the
// document already holds.
void stream(crdt::Document& doc, Recorded& out, long n, std::size_t chunk, std::mt19937& rng) {
  auto sub = doc.subscribe_local_update([&](std::span<const std::uint8_t> u) { out.updates.emplace_back(u.begin(), u.end()); });
  std::string piece(chunk, 'a');
  for (long i = 0; i < n; ++i) {
    for (auto& c : piece) c = static_cast<char>('a' + rng() % 26);
    (void)doc.text_append(turn, piece);
    doc.commit();
    out.chars += chunk;
  }
}

std::size_t text_size(doc::ChatDoc& doc) {
  auto edit = doc.lock();
  return doc.document().text(turn).value_or("").size();
}

// The turn's length without reading its text out: the wait below looks
// every 200 µs, and a copy of a 10 MB text per look held the document's
// lock against the very import it waits for. The streamed text is ASCII,
// so code points count its bytes.
std::size_t text_length(doc::ChatDoc& doc) {
  auto edit = doc.lock();
  return doc.document().length(turn).value_or(0);
}

double import_ms(const std::vector<std::string>& blobs, std::size_t want) {
  auto doc = *doc::ChatDoc::init_meta("mem");
  const auto start = Clock::now();
  for (const auto& b : blobs) {
    auto edit = doc->lock();
    (void)doc->document().import(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()),
        engine::chat_rooms::replay_origin);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (text_size(*doc) != want) {
    std::fprintf(stderr, "chat_room_catchup_bench: the memory import holds %zu of %zu\n", text_size(*doc), want);
    std::exit(1);
  }
  return ms;
}

double catchup_ms(test::FakeSync& fake, const std::string& room, std::size_t want, const std::filesystem::path& folder) {
  auto store = *sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  http::Client http(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  auto tokens = std::make_shared<test::FixedTokens>("bench");
  auto doc = *doc::ChatDoc::init_meta(room);
  auto entry = std::make_shared<engine::dochost::OpenChat>(room, doc, 2, 0, 0);
  auto retirer = std::make_shared<engine::chat_rooms::OutboxRetirer>(store);
  auto sink = std::make_shared<engine::chat_rooms::ChatDocSink>(room, entry, store,
                                                                std::make_shared<sync::SyncCursor>(0, true), retirer);
  sync::JoinOptions options{.device = "reader",
                            .sink = sink,
                            .client = sync::ChatClientOptions{.executor = runtime.executor(), .clock = rt::system_clock(),
                                                              .start_cursor = 0, .http = {}}};
  const auto url = fake.room_url(room);
  options.connect = [&]() -> rt::Awaitable<Result<sync::RoomConnection>> {
    auto dialer = std::make_shared<sync::RoomDialer>(sync::RoomDialer{url, "reader", std::nullopt, tokens});
    sync::DialAddress address = [dialer]() { return dialer->dial_address(); };
    auto connected = co_await sync::connect_room_socket(sync::Budget::instance(), std::move(address), rt::system_clock());
    co_return connected;
  };
  sync::CheckpointFetcher fetcher{fake.base(), room, tokens, &http, nullptr, true};
  options.fetch_checkpoint = [fetcher](std::uint64_t max,
                                       std::shared_ptr<sync::CheckpointIntake> into) -> rt::Awaitable<Result<void>> {
    auto fetched = co_await fetcher.fetch_into(max, std::move(into));
    co_return fetched;
  };
  const auto start = Clock::now();
  auto joined = rt::block_on(runtime, sync::join_chat_room(std::move(options)));
  if (!joined) {
    std::fprintf(stderr, "chat_room_catchup_bench: %s\n", joined.error().message().c_str());
    std::exit(1);
  }
  const auto limit = start + std::chrono::seconds(300);
  while (!(joined->client.is_caught_up() && text_length(*doc) == want)) {
    if (Clock::now() > limit) {
      std::fprintf(stderr, "chat_room_catchup_bench: caught up %zu of %zu\n", text_size(*doc), want);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  rt::block_on(runtime, joined->close());
  http.shutdown();
  return ms;
}

}  // namespace
}  // namespace tessarin

int main(int argc, char** argv) {
  using namespace tessarin;
  const long rows = bench::flag(argc, argv, "--rows", 10'000);
  const long checkpoint_mb = bench::flag(argc, argv, "--checkpoint-mb", 10);
  const long tail = bench::flag(argc, argv, "--tail", 1'000);
  std::string pattern = (std::filesystem::temp_directory_path() / "chat-room-catchup-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  std::mt19937 rng(7);
  test::FakeSync fake;

  // Rows of a streamed turn.
  crdt::Document writer(42);
  Recorded turn_rows;
  stream(writer, turn_rows, rows, 24, rng);
  for (const auto& u : turn_rows.updates) fake.add_row("rows", "writer", u);
  const double import_rows = import_ms(turn_rows.updates, turn_rows.chars);
  const double catchup_rows = catchup_ms(fake, "rows", turn_rows.chars, dir / "rows");

  // A 10 MB checkpoint and the rows after it.
  crdt::Document big(43);
  Recorded base;
  stream(big, base, checkpoint_mb * 100, 10'000, rng);
  auto snapshot = big.export_snapshot();
  Recorded after;
  after.chars = base.chars;
  stream(big, after, tail, 24, rng);
  test::FakeSync::Checkpoint cp;
  cp.bytes.assign(snapshot.begin(), snapshot.end());
  cp.seq = 0;
  cp.identity = "cp-1";
  auto meta = crdt::read_blob_meta(snapshot);
  auto frontier = meta ? meta->end.encode() : std::vector<std::uint8_t>{};
  cp.frontier.assign(frontier.begin(), frontier.end());
  fake.set_checkpoint("cp", cp);
  for (const auto& u : after.updates) fake.add_row("cp", "writer", u);
  std::vector<std::string> memory{cp.bytes};
  memory.insert(memory.end(), after.updates.begin(), after.updates.end());
  const double import_cp = import_ms(memory, after.chars);
  const double catchup_cp = catchup_ms(fake, "cp", after.chars, dir / "cp");

  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::fprintf(stderr, "checkpoint bytes: %zu\n", cp.bytes.size());
  std::printf(
      "{\"rows\":%ld,\"catchup_ms\":%.1f,\"import_ms\":%.1f,\"catchup_ratio\":%.3f,\"checkpoint_bytes\":%zu,"
      "\"checkpoint_ms\":%.1f,\"checkpoint_import_ms\":%.1f,\"checkpoint_ratio\":%.3f}\n",
      rows, catchup_rows, import_rows, catchup_rows / import_rows, cp.bytes.size(), catchup_cp, import_cp,
      catchup_cp / import_cp);
  return 0;
}
