/*
 * Gives the queue code its ids, hashes and error answers, and settles a document change once the
 * store has accepted or refused it. A caller reads the queue, changes the document and then calls
 * keep_queue_change, which publishes the result or hands the earlier entries to take_back_queue.
 * Both paths end in a publish, so watchers are told about a refused change too.
 */
#include "engine/dochost/queue_common.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/bytes/sha256.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/dochost/call_changes.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

std::string new_queue_id() {
  // The generator is not safe to share between threads, so each thread keeps its own and no lock
  // is needed.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

std::string text_hash(std::string_view text) { return bytes::sha256_hex(text); }

Error doc_error(const Error& e) {
  if (e.kind() == ErrorKind::Store) return e;
  return Error::doc(e.message());
}

Result<void> check_hosted(const DocHost& host, std::string_view chat_id) {
  if (host.hosts_chat(chat_id)) return {};
  return fail("device " + host.device_id() + " does not host chat " + std::string(chat_id));
}

rt::Awaitable<Result<void>> publish_and_keep(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat) {
  auto publish = [host, chat] {
    auto kept = host->make_durable(*chat);
    // Published whatever the store answered, because the document already holds the change; the
    // result still goes to the caller.
    host->publish_queue(*chat);
    return kept;
  };
  co_return co_await rt::run_blocking(std::move(publish));
}

Result<void> keep_queue_change(DocHost& host, OpenChat& chat, CallChanges& changes,
                               const std::vector<doc::QueuedMessageEntry>& before) {
  auto kept = changes.durable();
  // A refusal with ahead() true leaves the document as it is and publishes it, yet the error is
  // still returned below. take_back_queue publishes by itself, hence the else.
  if (!kept && !changes.ahead()) take_back_queue(host, chat, before);
  else host.publish_queue(chat);
  return kept;
}

void take_back_queue(DocHost& host, OpenChat& chat, const std::vector<doc::QueuedMessageEntry>& before) {
  // The restoring commit is not stored either while the disk is full; the
  // snapshot writer stores the document once it can, with both changes
  // (a chat of the older generation only: no other keeps a refused change).
  if (auto restored = chat.doc->restore_queue(before); !restored)
    LOG_WARN(queue_log_target, "queue change not taken back", {"chat", chat.chat_id},
             {"error", restored.error().message()});
  host.publish_queue(chat);
}

void take_back_commands(OpenChat& chat, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (auto removed = chat.doc->remove_commands(ids); !removed)
    LOG_WARN(queue_log_target, "send not taken back", {"chat", chat.chat_id}, {"error", removed.error().message()});
}

}  // namespace tessarin::engine::dochost
