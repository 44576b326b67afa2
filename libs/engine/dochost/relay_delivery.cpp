/*
 * Brings a queued command, and the staged files it refers to, over a peer link to the remote
 * device that hosts the chat. `spawn_relay` starts `relay_queued_command` as a background task
 * bound to the shutdown token; it finishes the attachment phase before the command phase, and a
 * failed attachment phase ends the relay. Both phases repeat their attempts with a doubling
 * back-off that a wake or network notice cuts short, and give up after a failed attempt once
 * `relay_phase_limit` has passed. The command phase also ends without sending when document sync
 * has settled the room.
 */
#include "engine/dochost/relay_delivery.hpp"

#include <charconv>
#include <fmt/format.h>

#include "base/bytes/base64.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "base/text/unicode.hpp"
#include "engine/dochost/command_drain.hpp"
#include "engine/dochost/doc_host.hpp"

namespace tessarin::engine::dochost {

namespace {

constexpr std::string_view log_target = "tessarin_engine::doc_host";
// A staged file is referred to as this prefix, the upload id, a slash and the file name;
// `send_attachment` builds that form and `command_transfers` takes it apart.
constexpr std::string_view pending_prefix = "pending://";

// `attachment_phase` gives up at once on a permanent failure and retries a transient one.
// `command_phase` does not look at the severity and retries after either.
enum class Severity : std::uint8_t { Permanent, Transient };
struct Failure {
  Severity severity = Severity::Transient;
  std::string text;
};

std::int64_t whole_ms(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The wake and reachable notices of one phase.
struct Notices {
  rt::BroadcastReceiver<rt::ResumedFromSuspend> wake = rt::subscribe_resumed_from_suspend();
  rt::BroadcastReceiver<rt::NetworkReachable> reachable = rt::subscribe_network_reachable();

  // Until the back-off passes or a notice comes; notices from before the
  // wait do not count.
  rt::Awaitable<void> wait(const rt::Clock& clock, rt::Duration backoff) {
    // Without emptying both receivers, a notice that came during the failed attempt would end the
    // wait at once and void the back-off.
    while (wake.try_recv()) {
    }
    while (reachable.try_recv()) {
    }
    // Nothing signals this local notify, so only the deadline or one of the two notices ends the
    // wait.
    rt::Notify never;
    rt::DeadlineSource deadline{clock, clock.now() + backoff, never};
    rt::Select select;
    (void)co_await select.ready(deadline, wake, reachable);
  }
};

// Reads one part of a version: digits with at most one leading plus sign. "+7" gives 7, while "",
// "++7" and "7a" give nothing, as does a number too large for 64 bits, which `from_chars` reports
// as an error.
std::optional<std::uint64_t> parse_part(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A failed call: the link is forgotten unless the host answered a refusal.
Failure call_failure(DocHost& host, const std::string& device, const rpc::RpcError& error,
                     std::string_view refused, std::string_view failed, Severity refusal) {
  // A `Message` error is the host's own answer, so the link works and is kept. The caller chooses
  // how grave a refusal is: permanent for chunks and commits, transient for the relayed command.
  if (error.kind == rpc::RpcErrorKind::Message) return {refusal, fmt::format("{}{}", refused, error.detail)};
  if (auto peers = host.relay_peers()) peers->forget(device);
  return {Severity::Transient, fmt::format("{}{}", failed, error.text())};
}

// One call with its limit; a passed limit forgets the link.
rt::Awaitable<std::expected<json::Value, Failure>> limited_call(DocHost& host, const std::string& device,
                                                               rpc::Client& client, std::string method,
                                                               json::Value params, rt::Duration limit,
                                                               std::string_view timed_out, std::string_view refused,
                                                               std::string_view failed, Severity refusal) {
  // The result has two layers: the outer one is empty when the limit passed, the inner one holds
  // the reply or the call's own error.
  auto answer = co_await rt::with_timeout(host.clock(), limit, client.call(std::move(method), std::move(params)));
  if (!answer) {
    if (auto peers = host.relay_peers()) peers->forget(device);
    co_return std::unexpected(Failure{Severity::Transient, std::string(timed_out)});
  }
  if (!*answer) co_return std::unexpected(call_failure(host, device, answer->error(), refused, failed, refusal));
  co_return std::move(**answer);
}

rt::Awaitable<std::expected<std::shared_ptr<rpc::Client>, Failure>> dial(DocHost& host, const std::string& device,
                                                                        Severity unwired) {
  // Missing peer links are permanent for the attachment phase but transient for the command phase,
  // hence the caller's `unwired`.
  auto peers = host.relay_peers();
  if (!peers) co_return std::unexpected(Failure{unwired, "peer links not wired"});
  auto client = co_await peers->dial(device);
  if (!client) co_return std::unexpected(Failure{Severity::Transient, "peer link: " + client.error().text()});
  co_return std::move(*client);
}

// Clears an attachment's progress however its send ends.
struct ProgressEntry {
  // A reference is enough because the phase that awaits the send holds the host's shared pointer
  // for longer than this entry lives.
  DocHost& host;
  std::string upload_id;
  ~ProgressEntry() { host.transfers().clear(upload_id); }
};

rt::Awaitable<std::optional<Failure>> send_attachment(DocHost& host, const std::string& device, rpc::Client& client,
                                                      const api::AttachmentTransfer& attachment) {
  auto read = [uploads = host.uploads(), ref = fmt::format("{}{}/{}", pending_prefix, attachment.upload_id,
                                                          attachment.file_name)]() -> Result<std::string> {
    auto path = uploads->resolve(ref);
    if (!path) return fail("no staged file for " + ref);
    return fs::read_file(*path);
  };
  auto staged = co_await rt::run_blocking(std::move(read));
  // Permanent, since another attempt would look for the same staged file.
  if (!staged) co_return Failure{Severity::Permanent, "staged attachment missing: " + staged.error().message()};
  // Taken before the bytes are cleared below; progress is counted in the file's bytes, not in
  // base64 characters.
  const std::uint64_t total = staged->size();
  ProgressEntry progress{host, attachment.upload_id};
  host.transfers().publish(attachment.upload_id, attachment.file_name, 0, total);
  const std::string text = bytes::base64_encode(*staged);
  staged->clear();
  std::size_t p = 0;
  std::uint64_t seq = 0;
  // The body runs at least once, so an empty file still sends one chunk with empty data and number
  // 0 ahead of its commit.
  do {
    // Chunks are cut from the encoded text, so the limit counts base64 characters, four for every
    // three bytes of the file.
    const std::size_t end = std::min(text.size(), p + relay_chunk_chars);
    json::Object params;
    params.set("uploadId", json::Value(attachment.upload_id));
    params.set("data", json::Value(text.substr(p, end - p)));
    params.set("seq", json::Value(seq));
    auto sent = co_await limited_call(host, device, client, "UploadChunk", json::Value(std::move(params)),
                                      chunk_call_limit, "chunk push timed out; peer link suspect",
                                      "host refused chunk: ", "chunk push failed: ", Severity::Permanent);
    if (!sent) co_return std::move(sent.error());
    ++seq;
    p = end;
    // Turns characters sent back into bytes. Padding can make this too high, hence the cap: a file
    // of 5 bytes encodes to 8 characters, which gives 6 and is cut to 5.
    host.transfers().publish(attachment.upload_id, attachment.file_name, std::min<std::uint64_t>(total, p * 3 / 4),
                             total);
  } while (p < text.size());
  json::Object commit;
  commit.set("uploadId", json::Value(attachment.upload_id));
  commit.set("fileName", json::Value(attachment.file_name));
  // Sent only after each chunk was accepted; a failed chunk returns earlier, and the next attempt
  // starts again from number 0.
  auto committed = co_await limited_call(host, device, client, "UploadCommit", json::Value(std::move(commit)),
                                         commit_call_limit, "commit timed out; peer link suspect",
                                         "host refused commit: ", "commit failed: ", Severity::Permanent);
  if (!committed) co_return std::move(committed.error());
  co_return std::nullopt;
}

// One attempt of the attachment phase: every attachment, the first again.
rt::Awaitable<std::optional<Failure>> attachments_attempt(DocHost& host, const std::string& device,
                                                          const std::vector<api::AttachmentTransfer>& attachments) {
  if (!host.relay_peers()) co_return Failure{Severity::Permanent, "peer links not wired"};
  if (!host.uploads()) co_return Failure{Severity::Permanent, "uploads not wired"};
  auto client = co_await dial(host, device, Severity::Permanent);
  if (!client) co_return std::move(client.error());
  // One link serves the whole list, and the first failure ends the attempt. Attachments already
  // sent in it are sent again by the next one.
  for (const auto& attachment : attachments)
    if (auto failed = co_await send_attachment(host, device, **client, attachment)) co_return failed;
  co_return std::nullopt;
}

// Whether the attachments reached the host (or there is none to send to).
rt::Awaitable<bool> attachment_phase(std::shared_ptr<DocHost> host, const std::string& chat_id,
                                     const std::vector<api::AttachmentTransfer>& attachments) {
  const auto& clock = host->clock();
  Notices notices;
  rt::Duration backoff = attachment_first_backoff;
  const auto deadline = clock.now() + relay_phase_limit;
  for (;;) {
    // Looked up anew for each attempt, as the chat's host may change during a back-off. With no
    // remote host there is nothing to transfer, which counts as success.
    auto device = host->remote_host_of(chat_id);
    if (!device) co_return true;
    auto failed = co_await attachments_attempt(*host, *device, attachments);
    if (!failed) {
      LOG_INFO(log_target, "queued attachments delivered", {"chat", chat_id}, {"device", *device},
               {"count", attachments.size()});
      // Wakes the remote host only now that the files have been committed there.
      auto wake = [host, chat_id] { host->schedule_remote_wake(chat_id); };
      (void)co_await rt::run_blocking(std::move(wake));
      co_return true;
    }
    if (failed->severity == Severity::Permanent) {
      LOG_WARN(log_target, "queued attachment transfer failed permanently", {"chat", chat_id}, {"device", *device},
               {"error", failed->text});
      co_return false;
    }
    LOG_WARN(log_target, "queued attachment transfer retrying", {"chat", chat_id}, {"device", *device},
             {"error", failed->text}, {"backoff_ms", whole_ms(backoff)});
    // Checked only after a failed attempt, so a wait begun shortly before the limit is still
    // followed by one more attempt.
    if (clock.now() >= deadline) {
      LOG_WARN(log_target, "queued attachment transfer gave up (wait cap)", {"chat", chat_id});
      co_return false;
    }
    co_await notices.wait(clock, backoff);
    // The waits grow as one, two, four times the first back-off up to the cap, also when a notice
    // ended the last wait early.
    backoff = std::min<rt::Duration>(backoff * 2, relay_backoff_cap);
  }
}

// A missing registry or an unknown version closes the gate, so nothing is relayed to a device
// whose version cannot be told.
bool version_gate(const DocHost& host, const std::string& device) {
  const auto* registry = host.registry();
  if (!registry) return false;
  auto version = registry->device_version(device);
  return version && passes_relay_version_gate(*version);
}

rt::Awaitable<std::expected<std::string, Failure>> command_attempt(DocHost& host, const std::string& device,
                                                                  const std::string& chat_id,
                                                                  const doc::SessionCommandEntry& entry) {
  // Asked on each attempt and reported as transient, so a device whose registered version rises
  // during the phase is reached by a later attempt.
  if (!version_gate(host, device))
    co_return std::unexpected(Failure{Severity::Transient, "host does not support relay delivery (version gate)"});
  auto client = co_await dial(host, device, Severity::Transient);
  if (!client) co_return std::unexpected(std::move(client.error()));
  json::Object params;
  params.set("chatId", json::Value(chat_id));
  params.set("entry", json::to_value(entry));
  // A refusal is transient here because its cause can pass, as with attachments that have not
  // landed yet on the host.
  auto reply = co_await limited_call(host, device, **client, "RelayCommand", json::Value(std::move(params)),
                                     relay_call_limit, "relay call timed out; peer link suspect", "host refused: ",
                                     "relay call failed: ", Severity::Transient);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Whatever value the host replies with ends the relay as delivered; the outcome word is only
  // logged.
  co_return relay_outcome_of(*reply);
}

rt::Awaitable<void> command_phase(std::shared_ptr<DocHost> host, const std::string& chat_id, const std::string& device,
                                  const doc::SessionCommandEntry& entry) {
  const auto& clock = host->clock();
  Notices notices;
  // Counted from the same moment as the settle window, so the time spent waiting for sync is part
  // of the phase limit.
  const auto deadline = clock.now() + relay_phase_limit;
  const auto settle_end = clock.now() + relay_settle_window;
  // Sync carries the command when the room is live with nothing pending.
  while (clock.now() < settle_end) {
    // Polled once a second, so the usual path through sync gets its chance before a peer link is
    // dialled.
    if (host->chat_room_settled(chat_id)) co_return;
    co_await rt::sleep(clock, std::chrono::seconds(1));
  }
  rt::Duration backoff = command_first_backoff;
  for (;;) {
    // Asked again before each attempt, because sync may have caught up during the back-off and the
    // relay is then not needed.
    if (host->chat_room_settled(chat_id)) co_return;
    auto outcome = co_await command_attempt(*host, device, chat_id, entry);
    if (outcome) {
      LOG_INFO(log_target, "command delivered via peer relay", {"chat", chat_id}, {"device", device},
               {"command", entry.id}, {"outcome", *outcome});
      co_return;
    }
    LOG_WARN(log_target, "peer-relay delivery retrying", {"chat", chat_id}, {"device", device},
             {"error", outcome.error().text}, {"backoff_ms", whole_ms(backoff)});
    if (clock.now() >= deadline) {
      LOG_WARN(log_target, "peer-relay delivery gave up; command remains queued in the doc", {"chat", chat_id},
               {"command", entry.id});
      co_return;
    }
    co_await notices.wait(clock, backoff);
    backoff = std::min<rt::Duration>(backoff * 2, relay_backoff_cap);
  }
}

}  // namespace

bool passes_relay_version_gate(std::optional<std::string_view> version) {
  if (!version) return false;
  auto text = tessarin::text::trim(*version);
  std::string_view parts[3];
  for (int i = 0; i < 2; ++i) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    parts[i] = text.substr(0, dot);
    text.remove_prefix(dot + 1);
  }
  // Cuts off a pre-release or build suffix, so "0.2.12-rc1" is compared as 0.2.12. Without a
  // suffix the whole rest is taken.
  parts[2] = text.substr(0, text.find_first_of("-+"));
  std::uint64_t numbers[3];
  for (int i = 0; i < 3; ++i) {
    auto n = parse_part(parts[i]);
    if (!n) return false;
    numbers[i] = *n;
  }
  const auto [major, minor, patch] = numbers;
  // Passes from 0.2.12 on: 0.2.11 fails on its patch number, 0.3.0 passes by its minor number and
  // 1.0.0 by its major number.
  return major > 0 || minor > 2 || (minor == 2 && patch >= 12);
}

// Narrows the reply to one of the four known words. A reply without the field, or with another
// word, still means the host answered and becomes "accepted".
std::string relay_outcome_of(const json::Value& reply) {
  if (const auto* outcome = reply.find("outcome"); outcome && outcome->is_string()) {
    for (std::string_view known : {"expired", "executed", "duplicate", "superseded"})
      if (outcome->as_string() == known) return std::string(known);
  }
  return "accepted";
}

// Only run and steer commands can name staged files: a run lists them among its attachments, a
// steer has them inside its prompt text. Other commands give an empty list, and the relay then
// goes straight to the command phase.
std::vector<api::AttachmentTransfer> command_transfers(const doc::SessionCommandEntry& command) {
  std::vector<std::string> refs;
  if (const auto* run = std::get_if<doc::command::Run>(&command.payload)) {
    for (const auto& a : run->request.attachments)
      if (a.starts_with(pending_prefix)) refs.push_back(a);
  } else if (const auto* steer = std::get_if<doc::command::Steer>(&command.payload)) {
    refs = pending_refs_in_text(steer->prompt);
  }
  std::vector<api::AttachmentTransfer> transfers;
  for (const auto& ref : refs) {
    std::string_view rest = std::string_view(ref).substr(pending_prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) continue;
    transfers.push_back({std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))});
  }
  return transfers;
}

// Takes its arguments by value because the task outlives the call that spawned it; both phases
// borrow them by reference while this coroutine awaits them.
rt::Awaitable<void> relay_queued_command(std::shared_ptr<DocHost> host, std::string chat_id,
                                         doc::SessionCommandEntry entry,
                                         std::vector<api::AttachmentTransfer> attachments) {
  auto device = host->remote_host_of(chat_id);
  if (!device) co_return;
  if (!attachments.empty()) {
    const bool moved = co_await attachment_phase(host, chat_id, attachments);
    // Without its files the command would only be refused by the host, so it is not relayed.
    if (!moved) co_return;
  }
  co_await command_phase(host, chat_id, *device, entry);
}

// Returns at once and reports nothing back; without an executor no relay is started.
void spawn_relay(const std::shared_ptr<DocHost>& host, std::string chat_id, doc::SessionCommandEntry entry,
                 std::vector<api::AttachmentTransfer> attachments) {
  if (!host->executor()) return;
  auto work = rt::with_cancel(host->shutdown_token(),
                              relay_queued_command(host, std::move(chat_id), std::move(entry), std::move(attachments)));
  (void)host->tasks().spawn(host->executor(), std::move(work));
}

}  // namespace tessarin::engine::dochost
