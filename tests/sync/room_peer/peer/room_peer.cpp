// A room peer: one chat room client over a CRDT document whose outbox lives
// in the docs store of a given folder, against a room on the sync service.
// Once joined it prints event -1; at the end of input, -2. Each line read from standard input is appended to the document's "lines"
// text as one change; every client event and the status after it are
// printed as JSON lines:
//   {"event":K,"value":V,"text":"...","status":{...}}
// End of input (or a line "quit") closes the room and exits.
//
//   room_peer --room-url ws://... --base http://... --outbox DIR --device ID [--chat ID]
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/codec.hpp"
#include "base/runtime/task.hpp"
#include "support/fixed_tokens.hpp"
#include "sync/room_peer/peer/doc_sink.hpp"
#include "sync/chat/session.hpp"
#include "sync/http/checkpoint_fetch.hpp"
#include "sync/http/room_requests.hpp"

namespace tessarin::sync {
namespace {

struct PeerLine {
  int event = 0;
  std::uint64_t value = 0;
  std::string text;
  ChatSyncStatus status;
};
TESSARIN_JSON_RECORD(PeerLine, "PeerLine", (event, "event", required), (value, "value", required),
                     (text, "text", required), (status, "status", required));

std::string arg(int argc, char** argv, std::string_view name, std::string fallback = {}) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

int run(int argc, char** argv) {
  const auto room_url = arg(argc, argv, "--room-url");
  const auto base = arg(argc, argv, "--base");
  const auto folder = arg(argc, argv, "--outbox");
  const auto device = arg(argc, argv, "--device", "peer");
  const auto chat = arg(argc, argv, "--chat", "c1");
  if (room_url.empty() || base.empty() || folder.empty()) {
    std::fprintf(stderr, "usage: room_peer --room-url URL --base URL --outbox DIR --device ID [--chat ID]\n");
    return 2;
  }
  auto store = DocsStore::open(folder, {.clock = rt::system_clock()});
  if (!store) {
    std::fprintf(stderr, "room_peer: %s\n", store.error().text().c_str());
    return 1;
  }
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  http::Client http_client(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  auto tokens = std::make_shared<test::FixedTokens>("room-peer");
  crdt::Document doc(std::hash<std::string>{}(device) | 1);
  std::mutex doc_mutex;
  const auto lines = crdt::Document::root("lines", crdt::ContainerType::text);
  auto sink = std::make_shared<testing::DocSink>(*store, chat, doc, doc_mutex);

  JoinOptions options{.device = device,
                      .sink = sink,
                      .client = ChatClientOptions{.executor = runtime.executor(), .clock = rt::system_clock(),
                                                  .start_cursor = 0, .http = {}}};
  options.connect = [&]() -> rt::Awaitable<Result<RoomConnection>> {
    auto dialer = std::make_shared<RoomDialer>(RoomDialer{room_url, device, std::nullopt, tokens});
    DialAddress address = [dialer]() { return dialer->dial_address(); };
    auto connected = co_await connect_room_socket(Budget::instance(), std::move(address), rt::system_clock());
    co_return connected;
  };
  options.fetch_checkpoint = [&](std::uint64_t max, std::shared_ptr<CheckpointIntake> into) -> rt::Awaitable<Result<void>> {
    CheckpointFetcher f{base, chat, tokens, &http_client, nullptr, false};
    co_return co_await f.fetch_into(max, std::move(into));
  };
  auto joined = rt::block_on(runtime, join_chat_room(std::move(options)));
  if (!joined) {
    std::fprintf(stderr, "room_peer: %s\n", joined.error().message().c_str());
    return 1;
  }
  auto client = joined->client;
  std::mutex out_mutex;
  auto print = [&](int event, std::uint64_t value) {
    PeerLine line;
    line.event = event;
    line.value = value;
    {
      std::lock_guard lock(doc_mutex);
      line.text = doc.text(lines).value_or("");
    }
    line.status = client.status();
    std::lock_guard lock(out_mutex);
    std::cout << json::write(line) << std::endl;
  };
  // Local changes go to the room through the client.
  std::uint64_t next_batch = 0;
  auto subscription = doc.subscribe_local_update([&](std::span<const std::uint8_t> update) {
    client.push_update(device + "-" + std::to_string(++next_batch), std::string(update.begin(), update.end()));
  });
  auto printer = rt::spawn(runtime.executor(), [&]() -> rt::Awaitable<void> {
    auto events = client.subscribe_events();
    for (;;) {
      auto item = co_await events.recv();
      if (auto* e = std::get_if<ChatClientEvent>(&item)) print(e->kind, e->value);
      else if (std::holds_alternative<rt::Closed>(item)) co_return;
    }
  });
  print(-1, 0);
  std::string text;
  while (std::getline(std::cin, text) && text != "quit") {
    std::lock_guard lock(doc_mutex);
    (void)doc.text_append(lines, text + "\n");
    doc.commit();
  }
  print(-2, 0);
  printer.abort();
  rt::block_on(runtime, joined->close());
  http_client.shutdown();
  (void)(*store)->flush_outbox();
  return 0;
}

}  // namespace
}  // namespace tessarin::sync

int main(int argc, char** argv) { return tessarin::sync::run(argc, argv); }
