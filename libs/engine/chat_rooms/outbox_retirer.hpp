// Deletes acknowledged outbox batches in groups, on a thread of its own:
// the room client hands an ack's removal over under its state lock, so the
// removal must not wait on SQLite there. One transaction per chat takes
// every ack that arrived meanwhile. A crash before a group lands only
// replays batches the room drops as duplicates.
//
// Shared by every room sink of the engine; safe from any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/store/docs_store.hpp"

namespace tessarin::engine::chat_rooms {

class OutboxRetirer {
public:
  explicit OutboxRetirer(std::shared_ptr<sync::DocsStore> store);
  ~OutboxRetirer();
  OutboxRetirer(const OutboxRetirer&) = delete;
  OutboxRetirer& operator=(const OutboxRetirer&) = delete;

  // Queues the removal of one batch; returns at once.
  void remove(std::string_view chat_id, std::string_view batch_id);
  // Waits until every removal queued so far has landed. Blocking.
  void flush();

private:
  void run();

  std::shared_ptr<sync::DocsStore> store_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> queued_;  // under mu_
  bool busy_ = false;                                                     // under mu_
  bool stopping_ = false;                                                 // under mu_
  std::condition_variable ready_;
  std::condition_variable done_;
  std::thread thread_;  // last: it goes first
};

}  // namespace tessarin::engine::chat_rooms
