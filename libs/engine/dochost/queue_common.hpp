// Small pieces the queue's methods, its edit leases and its delivery share:
// fresh ids, the text hash of an edit lease, the host check, the display
// text of a document error, the publication of a changed queue and the
// taking back of a refused change.
//
// Plain functions, safe from any thread; `keep_queue_change` blocks on the
// store (the blocking pool), `publish_and_keep` waits for it and belongs in
// a task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "doc/records/queued_message.hpp"

namespace tessarin::engine::dochost {

class CallChanges;
class DocHost;
class OpenChat;

inline constexpr std::string_view queue_log_target = "tessarin_engine::doc_host";

// A random version-4 UUID, lowercase and hyphenated.
std::string new_queue_id();
// The SHA-256 digest of the text's UTF-8 bytes as 64 lowercase hex digits.
std::string text_hash(std::string_view text);
// A document error as the methods answer it ("doc: ..."); a change the
// store refused is answered with the store's error.
Error doc_error(const Error& e);
// Fails with "device <this device> does not host chat <chat>" when another
// device hosts the chat.
Result<void> check_hosted(const DocHost& host, std::string_view chat_id);
// A call's queue change made durable (`changes.durable()`), then the queue
// published to its watchers. A chat whose changes were not stored ahead and
// cannot be stored now is brought back to `before` (the queue as read
// before the change) first, so that a refused change leaves no trace.
// Blocking.
Result<void> keep_queue_change(DocHost& host, OpenChat& chat, CallChanges& changes,
                               const std::vector<doc::QueuedMessageEntry>& before);
// The chat's changes made durable, then the queue published, on the
// blocking pool: for a change no caller waits on (a lease's expiry).
rt::Awaitable<Result<void>> publish_and_keep(std::shared_ptr<DocHost> host, std::shared_ptr<OpenChat> chat);
// Brings the queue back to `before` and tells the watchers; a failure is
// logged ("queue change not taken back").
void take_back_queue(DocHost& host, OpenChat& chat, const std::vector<doc::QueuedMessageEntry>& before);
// Deletes the commands a refused call added (none: nothing happens); a
// failure is logged ("send not taken back").
void take_back_commands(OpenChat& chat, const std::vector<std::string>& ids);

}  // namespace tessarin::engine::dochost
