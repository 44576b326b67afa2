// The process the chat document host's crash test kills. It opens the host
// on a data folder with no sync service and appends numbered messages
// ("<chat>-<n>") to two chats in turn: "fresh", a chat2 chat with its
// snapshot writer, and "older", one still in its older form that the host
// saves itself. It prints "acked <chat> <n>" once `DocHost::durable` has
// answered for each. Meanwhile a second thread saves the chats every few
// milliseconds, as the host's settle step does once a second, so a kill
// lands before, inside and after the saves that drop outbox rows, and the
// saves race the commits.
//
// Usage: dochost_crash_child FOLDER COMMITS
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/dochost/doc_host.hpp"
#include "support/crash_child.hpp"

namespace {

using namespace tessarin;

int die(const std::string& what) { return test::crash_child::fail("dochost crash child", what); }

doc::SessionMessageEntry numbered(const std::string& id) {
  doc::SessionMessageEntry e;
  e.id = id;
  e.role = doc::MessageRole::User;
  e.parts.emplace_back(doc::part::Text{id + "-text", "message " + id});
  e.created_at = 1;
  e.device_id = "crash-device";
  return e;
}

struct Chat {
  std::string id;
  std::shared_ptr<engine::dochost::OpenChat> open;
  long next = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return die("usage: FOLDER COMMITS");
  const long commits = std::strtol(argv[2], nullptr, 10);

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto store = sync::DocsStore::open(argv[1], {.clock = rt::system_clock()});
  if (!store) return die(store.error().text());
  auto host = engine::dochost::DocHost::create({.device_id = "crash-device",
                                                .docs = *store,
                                                .edge = std::nullopt,
                                                .registry = nullptr,
                                                .standalone = 0,
                                                .executor = runtime.executor(),
                                                .clock = rt::system_clock()});
  std::vector<Chat> chats{{"fresh", nullptr, 0}, {"older", nullptr, 0}};
  for (auto& chat : chats) {
    auto opened = host->open_chat(chat.id);
    if (!opened) return die(opened.error().message());
    auto messages = (*opened)->doc->read_messages();
    if (!messages) return die(messages.error().message());
    chat.open = std::move(*opened);
    chat.next = static_cast<long>(messages->size());
  }
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (std::size_t round = 0; !done.load(); ++round) {
      if (!host->persist_snapshot(*chats[round % chats.size()].open)) std::_Exit(die("snapshot save failed"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (long i = 0; i < commits; ++i) {
    auto& chat = chats[static_cast<std::size_t>(i % 2)];
    const std::string id = chat.id + "-" + std::to_string(chat.next);
    if (auto r = chat.open->doc->append_message(numbered(id)); !r) return die(r.error().message());
    if (auto r = rt::block_on(runtime, host->durable(chat.open)); !r) return die(r.error().message());
    test::crash_child::report("acked " + chat.id + " " + std::to_string(chat.next));
    ++chat.next;
  }
  done = true;
  saver.join();
  chats.clear();
  (void)rt::block_on(runtime, host->shutdown());
  return 0;
}
