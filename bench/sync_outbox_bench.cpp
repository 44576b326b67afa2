// Local updates through the chat room client against the same frames over a
// bare WebSocket, in one run against the loopback fake sync service.
//
// Client: N recorded local updates of about 1 KiB each go through
// ChatClient::push_update (the durable outbox queue of a docs store, written
// many per transaction) and out as push frames; the run ends when the fake
// has acknowledged every one and the acks have retired their outbox rows
// (in groups, one transaction each).
// Bare: the same push frames over a plain Beast client, ending with the
// last ack. Prints, last, one JSON line: acked_per_s, bare_per_s and
// outbox_ratio (client time / bare time).
//
//   sync_outbox_bench [--updates=20000]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/runtime/task.hpp"
#include "support/fixed_tokens.hpp"
#include "bench_flags.hpp"
#include "crdt/document.hpp"
#include "support/fake_sync/fake_sync.hpp"
#include "sync/chat/frames.hpp"
#include "sync/chat/session.hpp"
#include "sync/http/room_requests.hpp"
#include "sync/room_peer/peer/doc_sink.hpp"

namespace tessarin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

struct Update {
  std::string id;
  std::string bytes;
};

// Local updates of a chat document, each appending about 1 KiB of text.
std::vector<Update> record_updates(long n) {
  crdt::Document doc(7);
  const auto text = crdt::Document::root("lines", crdt::ContainerType::text);
  std::vector<Update> out;
  auto sub = doc.subscribe_local_update([&](std::span<const std::uint8_t> u) {
    out.push_back({"batch-" + std::to_string(out.size()), std::string(u.begin(), u.end())});
  });
  std::string line(1000, 'x');
  for (long i = 0; i < n; ++i) {
    line[i % line.size()] = static_cast<char>('a' + i % 26);
    (void)doc.text_append(text, line);
    doc.commit();
  }
  return out;
}

double client_seconds(test::FakeSync& fake, const std::vector<Update>& updates, const std::filesystem::path& folder) {
  auto store = sync::DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!store) {
    std::fprintf(stderr, "sync_outbox_bench: %s\n", store.error().text().c_str());
    std::exit(1);
  }
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto tokens = std::make_shared<test::FixedTokens>("bench");
  crdt::Document doc(9);
  std::mutex doc_mutex;
  auto sink = std::make_shared<sync::testing::DocSink>(*store, "client", doc, doc_mutex);
  sync::JoinOptions options{.device = "bench",
                            .sink = sink,
                            .client = sync::ChatClientOptions{.executor = runtime.executor(), .clock = rt::system_clock(),
                                                              .start_cursor = 0, .http = {}}};
  const auto url = fake.room_url("client");
  options.connect = [&]() -> rt::Awaitable<Result<sync::RoomConnection>> {
    auto dialer = std::make_shared<sync::RoomDialer>(sync::RoomDialer{url, "bench", std::nullopt, tokens});
    sync::DialAddress address = [dialer]() { return dialer->dial_address(); };
    auto connected = co_await sync::connect_room_socket(sync::Budget::instance(), std::move(address), rt::system_clock());
    co_return connected;
  };
  options.fetch_checkpoint = [](std::uint64_t, std::shared_ptr<sync::CheckpointIntake>) -> rt::Awaitable<Result<void>> {
    co_return fail("none");
  };
  auto joined = rt::block_on(runtime, sync::join_chat_room(std::move(options)));
  if (!joined) {
    std::fprintf(stderr, "sync_outbox_bench: %s\n", joined.error().message().c_str());
    std::exit(1);
  }
  auto client = joined->client;
  const auto start = Clock::now();
  for (const auto& u : updates) client.push_update(u.id, u.bytes);
  while (client.status().pending_pushes != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  sink->flush_removals();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (auto left = (*store)->load_outbox("client"); !left || !left->empty()) {
    std::fprintf(stderr, "sync_outbox_bench: acknowledged batches are still in the outbox\n");
    std::exit(1);
  }
  rt::block_on(runtime, joined->close());
  if (fake.rows("client").size() != updates.size()) {
    std::fprintf(stderr, "sync_outbox_bench: the room holds %zu rows\n", fake.rows("client").size());
    std::exit(1);
  }
  return seconds;
}

double bare_seconds(test::FakeSync& fake, const std::vector<Update>& updates) {
  asio::io_context io;
  double seconds = 0;
  auto run = [&]() -> asio::awaitable<void> {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(io);
    auto address = fake.base().substr(std::string("http://").size());
    const auto colon = address.find(':');
    auto [rec, endpoints] = co_await resolver.async_resolve(address.substr(0, colon), address.substr(colon + 1), tuple);
    beast::websocket::stream<asio::ip::tcp::socket> ws(io);
    auto [cec, ep] = co_await asio::async_connect(ws.next_layer(), endpoints, tuple);
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
    auto [hec] = co_await ws.async_handshake(address, "/chat2/bare/ws?token=bench&device=bare", tuple);
    if (rec || cec || hec) std::exit(1);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(sync::hello_frame(0, "bare")), tuple);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, tuple);  // the state frame
    const auto start = Clock::now();
    // Writes and reads side by side, as the client's socket task does.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const auto& u : updates) co_await ws.async_write(asio::buffer(sync::push_frame(u.id, u.bytes)), tuple);
        },
        asio::detached);
    std::size_t acks = 0;
    while (acks < updates.size()) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, tuple);
      if (ec) std::exit(1);
      if (static_cast<const char*>(buffer.cdata().data())[0] == sync::frame_kind::ack) ++acks;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_await ws.async_close(beast::websocket::close_code::normal, tuple);
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return seconds;
}

}  // namespace
}  // namespace tessarin

int main(int argc, char** argv) {
  using namespace tessarin;
  const long n = bench::flag(argc, argv, "--updates", 20'000);
  const auto updates = record_updates(n);
  std::string pattern = (std::filesystem::temp_directory_path() / "sync-outbox-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  test::FakeSync fake;
  const double bare = bare_seconds(fake, updates);
  const double client = client_seconds(fake, updates, dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("{\"updates\":%ld,\"acked_per_s\":%.0f,\"bare_per_s\":%.0f,\"outbox_ratio\":%.3f}\n", n,
              static_cast<double>(n) / client, static_cast<double>(n) / bare, client / bare);
  return 0;
}
