// The process the docs store crash test kills. It reopens the store, rebuilds
// its chat from the saved snapshot and the outbox, then commits numbered
// changes ("<n>;" appended to a text) through the durable outbox and prints
// "acked <n>" once each one is acknowledged; now and then it saves a
// snapshot and retires the outbox rows the snapshot covers, as the room's
// acknowledgements would.
//
// Usage: docs_store_crash_child FOLDER CHAT PEER COMMITS
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "crdt/document.hpp"
#include "support/crash_child.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/local_updates.hpp"

namespace {

using namespace tessarin;

const crdt::ContainerId text_root = crdt::Document::root("body", crdt::ContainerType::text);

struct Record : sync::LocalUpdateHost {
  explicit Record(crdt::Document& d) : doc(d) {}
  crdt::Document& doc;
  std::mutex client_mu;
  std::atomic<bool> failed{false};
  crdt::Document& local_update_document() override { return doc; }
  std::unique_lock<std::mutex> lock_chat_client() override { return std::unique_lock(client_mu); }
  void push_update(std::string_view, std::span<const std::uint8_t>) override {}
  void retain_failed_batch(sync::OutboxBatch) override { failed = true; }
  std::vector<sync::OutboxBatch> retained_batches() const override { return {}; }
  void retained_batches_stored(std::size_t) override {}
};

int die(const std::string& what) { return test::crash_child::fail("crash child", what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return die("usage: FOLDER CHAT PEER COMMITS");
  const std::string chat = argv[2];
  const auto peer = static_cast<crdt::PeerId>(std::strtoull(argv[3], nullptr, 10));
  const long commits = std::strtol(argv[4], nullptr, 10);

  auto opened = sync::DocsStore::open(argv[1], {.clock = rt::system_clock()});
  if (!opened) return die(opened.error().text());
  auto store = *opened;
  auto snapshot = store->load_snapshot(chat);
  auto outbox = store->load_outbox(chat);
  if (!snapshot || !outbox) return die("cannot read the chat");
  crdt::Document doc(peer);
  if (*snapshot && !doc.import(**snapshot)) return die("snapshot does not import");
  for (const auto& batch : *outbox)
    if (!doc.import(batch.bytes)) return die("outbox batch does not import");
  const auto text = doc.text(text_root).value_or("");
  long next = static_cast<long>(std::count(text.begin(), text.end(), ';'));

  auto record = std::make_shared<Record>(doc);
  auto subscription = sync::LocalUpdatePublisher::subscribe(doc, chat, record, store);
  for (long i = 0; i < commits; ++i, ++next) {
    if (!doc.text_append(text_root, std::to_string(next) + ";")) return die("append failed");
    doc.commit();
    if (!store->flush_outbox() || record->failed) return die("outbox write failed");
    test::crash_child::report("acked " + std::to_string(next));
    if (i % 37 == 36) {
      if (!store->save_snapshot_verified(chat, doc.export_snapshot(), 0, 2)) return die("snapshot failed");
      auto rows = store->load_outbox(chat);
      if (!rows) return die("outbox read failed");
      for (const auto& row : *rows)
        if (!store->remove_outbox_batch(chat, row.batch_id)) return die("outbox removal failed");
    }
  }
  return 0;
}
