/*
 * Connects the voice hub to the engine's stores: chat rows in the workspace registry, turns and
 * live runtimes in the session table, and messages in the chat documents. The service's open step
 * builds the hub over an adapter for these, and the hub then reaches them through the VoiceChats
 * interface. For realtime voice, the adapter attaches a Codex runtime, waits for its voice handle
 * and bridges that handle to a link, cached per chat under one mutex. At the engine's stop the hub
 * shuts down first, then the bridges are ended and awaited.
 */
#include "engine/voice/voice_service.hpp"

#include "engine/graph/late_link.hpp"

#include "base/runtime/clock.hpp"
#include "engine/dochost/doc_host.hpp"
#include "engine/sessions/live_runtime.hpp"
#include "engine/sessions/sessions.hpp"
#include "engine/voice/codex_link.hpp"
#include "harness/codex/executable.hpp"
#include "harness/codex/realtime_session.hpp"
#include "engine/voice/voice_hub.hpp"
#include "engine/voice/voice_methods.hpp"
#include "engine/workspace/row_writers.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "engine/workspace/workspace_service.hpp"
#include "harness/registry/harness_registry.hpp"

namespace tessarin::engine::voice {

namespace {

// The binding is keyed on the session id: a row with a session folder or harness but no session id
// gets no binding. With an id set, the folder and harness are passed on as they are, and either
// may be empty.
VoiceChatRow row_of(const registry::Chat& chat) {
  VoiceChatRow row;
  row.id = chat.id;
  row.device_id = chat.device_id;
  row.archived = chat.archived;
  row.created_at_ms = registry::registry_ms(chat.created_at);
  row.config = chat.config;
  row.cwd = chat.cwd;
  if (chat.harness_session_id)
    row.binding = HarnessBinding{*chat.harness_session_id, chat.harness_session_cwd, chat.harness_session_harness};
  return row;
}

// Shares ownership of both the document host and the open chat, so the document stays reachable
// for as long as the voice session holds this object, whatever the caller of open_chat drops.
class EngineChatDoc final : public VoiceChatDoc {
public:
  EngineChatDoc(std::shared_ptr<dochost::DocHost> host, std::shared_ptr<dochost::OpenChat> chat)
      : host_(std::move(host)), chat_(std::move(chat)) {}

  Result<std::vector<std::string>> message_ids() override { return *chat_->doc->message_ids(); }

  // Writes a finished transcript as one complete message with a single text part. The id comes
  // from the caller and is not checked for duplicates here. A role other than Assistant is stored
  // as User, and the message is stamped with the document host's device, not one given by the
  // caller.
  Result<void> append_text_message(const std::string& id, api::TranscriptRole role, const std::string& text,
                                   std::int64_t created_at_ms) override {
    doc::SessionMessageEntry entry;
    entry.id = id;
    entry.role = role == api::TranscriptRole::Assistant ? doc::MessageRole::Assistant : doc::MessageRole::User;
    entry.created_at = created_at_ms;
    entry.device_id = host_->device_id();
    entry.status = doc::MessageStatus::Complete;
    entry.parts.push_back(doc::part::Text{"t0", text});
    return chat_->doc->append_message(entry);
  }

private:
  std::shared_ptr<dochost::DocHost> host_;
  std::shared_ptr<dochost::OpenChat> chat_;
};

// The session table and the document host may be null, and the methods that use them check first:
// without sessions no turn is running and no link exists, and without documents open_chat fails.
// The registry is dereferenced unchecked, so it must be set; the service's open step returns early
// when it is missing.
class EngineVoiceChats final : public VoiceChats {
public:
  EngineVoiceChats(rt::Executor executor, env::Environment env, std::string device_id,
                   std::shared_ptr<workspace::WorkspaceHost> registry, std::shared_ptr<sessions::Sessions> sessions,
                   std::shared_ptr<dochost::DocHost> docs, std::shared_ptr<harness::HarnessRegistry> harnesses,
                   harness::executable::ExecutableCachePtr executables)
      : executor_(std::move(executor)),
        env_(std::move(env)),
        device_id_(std::move(device_id)),
        registry_(std::move(registry)),
        sessions_(std::move(sessions)),
        docs_(std::move(docs)),
        harnesses_(std::move(harnesses)),
        executables_(std::move(executables)) {}

  Result<std::vector<VoiceChatRow>> chat_rows() override {
    std::vector<VoiceChatRow> out;
    for (const auto& chat : workspace::chat_rows(*registry_)) out.push_back(row_of(chat));
    return out;
  }

  // Scans the registry's rows from the start on each call and converts just the match. An unknown
  // id is a success holding an empty optional, not an error, so callers must test both layers.
  Result<std::optional<VoiceChatRow>> chat_row(std::string_view chat_id) override {
    for (const auto& chat : workspace::chat_rows(*registry_))
      if (chat.id == chat_id) return std::optional<VoiceChatRow>(row_of(chat));
    return std::optional<VoiceChatRow>{};
  }

  Result<void> create_chat(const std::string& chat_id, const doc::ChatConfig& config,
                           const std::optional<HarnessBinding>& binding) override {
    // The row has to exist before the title and the binding, since both are written to it by chat
    // id. The chat is placed on this device; the caller has no say in that.
    auto created = workspace::create_chat(*registry_, {.chat_id = chat_id, .device_id = device_id_, .config = config});
    if (!created) return created;
    if (!workspace::set_chat_title(*registry_, chat_id, "Voice session")) return fail("voice chat has no row");
    if (binding) {
      // The kind stays empty when the binding names no harness, and a missing session folder is
      // written as an empty string.
      std::optional<proto::HarnessKind> kind;
      if (binding->harness) kind = proto::harness_from_id(*binding->harness);
      workspace::set_harness_session(*registry_, chat_id, binding->id, binding->cwd.value_or(""), kind);
    }
    return {};
  }

  Result<void> set_chat_config(std::string_view chat_id, const doc::ChatConfig& config) override {
    auto written = workspace::set_chat_config(*registry_, chat_id, config);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  }
  void delete_chat_rows(std::string_view chat_id) override { workspace::delete_chat_rows(*registry_, chat_id); }
  void forget_chat_doc(std::string_view chat_id) override {
    if (docs_) docs_->forget_chat(chat_id);
  }
  void set_last_message(std::string_view chat_id, std::string_view text) override {
    workspace::set_last_message(*registry_, chat_id, text);
  }

  bool is_turn_running(std::string_view chat_id) override { return sessions_ && sessions_->is_turn_running(chat_id); }
  // The chat's entry as its status shows it: a question waiting for the
  // user is "awaiting input", any other running turn "working".
  SessionEntryState session_entry_state(std::string_view chat_id) override {
    if (!sessions_) return SessionEntryState::None;
    auto record = sessions_->status_of(chat_id);
    if (!record) return SessionEntryState::None;
    using Activity = decltype(record->status);
    if (record->status == Activity::Working) return SessionEntryState::Working;
    if (record->status == Activity::AwaitingInput) return SessionEntryState::AwaitingInput;
    // Any other status the record can hold counts as no entry, the same as a chat without a
    // record.
    return SessionEntryState::None;
  }
  rt::Awaitable<Result<void>> stop_chat_session(std::string chat_id) override {
    // With no session table there is nothing to stop, so this is a success. Otherwise the value of
    // a successful stop is dropped and only its error is passed on.
    if (!sessions_) co_return Result<void>{};
    auto stopped = co_await sessions_->stop_chat_session(std::move(chat_id));
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return Result<void>{};
  }
  rt::WatchReceiver<std::uint64_t> session_changes() override {
    if (sessions_) return sessions_->changes();
    // The temporary sender is gone once the call returns, so this receiver keeps its initial 0 and
    // never sees a new value.
    return rt::WatchSender<std::uint64_t>(0).subscribe();
  }

  rt::Awaitable<Result<std::shared_ptr<VoiceChatDoc>>> open_chat(std::string chat_id) override {
    if (!docs_) co_return fail("chat documents unavailable");
    auto open = co_await docs_->open(std::move(chat_id));
    if (!open) co_return std::unexpected(std::move(open.error()));
    co_return std::shared_ptr<VoiceChatDoc>(std::make_shared<EngineChatDoc>(docs_, std::move(*open)));
  }

  // The Codex adapter is there when its program can be resolved.
  rt::Awaitable<bool> codex_available() override {
    co_return harness::codex::resolve_executable(std::nullopt, env_, *executables_).has_value();
  }

  // The chat's realtime link: the voice router over the voice side of the
  // chat's live Codex runtime, made once per run.
  std::shared_ptr<RealtimeLink> current_link(std::string_view chat_id) override {
    if (!sessions_) return nullptr;
    // The slot's pointer is untyped here and the cast is unchecked, so a realtime slot must hold
    // nothing but a VoiceHandle. It is read before the lock is taken, which keeps the call into
    // the session table outside mu_.
    auto slot = sessions_->realtime_slot(chat_id);
    auto handle = slot ? std::static_pointer_cast<harness::codex_voice::VoiceHandle>(slot->get()) : nullptr;
    std::lock_guard lock(mu_);
    auto it = links_.find(chat_id);
    // Links are matched by handle identity. With handle A the first call makes link 1 and later
    // calls return it; once the runtime has handle B, link 1 is retired and link 2 made. With no
    // handle the answer is null, and the old entry stays in the map until a new handle or the
    // stop. The entry owns its handle, so a new handle cannot reuse the old address and pass for
    // it.
    if (it != links_.end() && it->second.handle == handle) return it->second.link;
    if (!handle) return nullptr;
    if (it != links_.end()) retire(std::move(it->second));
    LinkEntry entry;
    entry.handle = handle;
    // The bridge is given the tracker by reference, so it sits behind a shared pointer: its
    // address stays put when the entry moves from the map to the retired list.
    entry.tasks = std::make_shared<rt::TaskTracker>();
    entry.link = bridge_codex_voice(executor_, *entry.tasks, handle->commands, fresh_events(*handle));
    auto link = entry.link;
    links_.insert_or_assign(std::string(chat_id), std::move(entry));
    return link;
  }

  // A turnless start of the chat's Codex runtime (or its live one), once
  // its voice side is ready.
  rt::Awaitable<std::expected<std::shared_ptr<RealtimeLink>, VoiceUnavailable>> start_realtime_session(
      std::string chat_id) override {
    // Each failure on the way, from a missing session table to a timeout, is reported as
    // Unsupported; the caller cannot tell the causes apart.
    if (!sessions_) co_return std::unexpected(VoiceUnavailable::Unsupported);
    auto request = sessions_->run_request_for(chat_id, "");
    if (!request) co_return std::unexpected(VoiceUnavailable::Unsupported);
    // An empty working folder is replaced by the home folder before the request is handed over.
    if (request->cwd.empty()) request->cwd = "~";
    auto attaching = sessions_->attach_session(chat_id, doc::HarnessKind::Codex, std::move(*request));
    auto slot = co_await std::move(attaching);
    if (!slot) co_return std::unexpected(VoiceUnavailable::Unsupported);
    auto ready = sessions::until_set((*slot)->ready.subscribe());
    auto bounded = rt::with_timeout(sessions_->clock(), voice_side_limit, std::move(ready));
    auto waited = co_await std::move(bounded);
    // Being ready is not enough: the slot is read again, as the wait may have timed out or the
    // slot may hold no handle.
    if (!waited || !(*slot)->get()) co_return std::unexpected(VoiceUnavailable::Unsupported);
    // This looks the slot up afresh through the session table, so a runtime that has lost its
    // handle since the wait gives null and ends as Unsupported.
    auto link = current_link(chat_id);
    if (!link) co_return std::unexpected(VoiceUnavailable::Unsupported);
    co_return link;
  }

  // Every link's bridge, at the engine's stop (the runtimes end with the
  // session table).
  rt::Awaitable<void> stop_all_runtimes() {
    std::map<std::string, LinkEntry, std::less<>> all;
    std::vector<LinkEntry> retired;
    {
      // Both collections are swapped out under the lock and worked on after it is released,
      // because a std::mutex must not be held across the co_await below.
      std::lock_guard lock(mu_);
      all.swap(links_);
      retired.swap(retired_);
    }
    for (auto& [id, entry] : all) retired.push_back(std::move(entry));
    for (auto& entry : retired) {
      // The link is marked ended before its tasks are aborted, so whoever holds it can see the end
      // by the time the bridge stops. Waiting comes last and keeps the tracker alive until its
      // tasks are done.
      entry.link->ended = true;
      entry.tasks->abort_all();
      co_await entry.tasks->wait();
    }
  }

private:
  // The voice router of one run: the bridge's tasks and the link it serves.
  struct LinkEntry {
    std::shared_ptr<harness::codex_voice::VoiceHandle> handle;
    std::shared_ptr<RealtimeLink> link;
    std::shared_ptr<rt::TaskTracker> tasks;
  };

  // The voice side may take the app server's start-up and thread start.
  static constexpr auto voice_side_limit = std::chrono::seconds(30);

  // Events from now on: what the handle kept of earlier sessions is passed.
  static rt::BroadcastReceiver<harness::codex_voice::VoiceEvent> fresh_events(
      const harness::codex_voice::VoiceHandle& handle) {
    // Drains a copy of the handle's receiver until it is empty or closed, then returns that copy.
    // Without the check for Closed, a closed channel could keep the loop from ending.
    auto events = handle.events;
    for (;;) {
      auto item = events.try_recv();
      if (!item || std::holds_alternative<rt::Closed>(*item)) break;
    }
    return events;
  }

  // A replaced run's bridge ends with its events; kept until the stop.
  void retire(LinkEntry entry) {  // under mu_
    // Each retirement first sweeps out entries whose link has ended and whose tasks are done, so
    // repeated restarts do not pile up finished bridges. Both conditions must hold: an entry with
    // a running task still owns the tracker that task is counted in.
    std::erase_if(retired_, [](const LinkEntry& e) { return e.link->ended.load() && e.tasks->running() == 0; });
    retired_.push_back(std::move(entry));
  }

  rt::Executor executor_;
  env::Environment env_;
  // Guards links_ and retired_ only. The other members are set in the constructor and not
  // reassigned.
  std::mutex mu_;
  std::map<std::string, LinkEntry, std::less<>> links_;  // under mu_
  std::vector<LinkEntry> retired_;                       // under mu_
  std::string device_id_;
  std::shared_ptr<workspace::WorkspaceHost> registry_;
  std::shared_ptr<sessions::Sessions> sessions_;
  std::shared_ptr<dochost::DocHost> docs_;
  std::shared_ptr<harness::HarnessRegistry> harnesses_;
  harness::executable::ExecutableCachePtr executables_;
};

}  // namespace

std::shared_ptr<VoiceChats> engine_voice_chats(rt::Executor executor, env::Environment env, std::string device_id,
                                               std::shared_ptr<workspace::WorkspaceHost> registry,
                                               std::shared_ptr<sessions::Sessions> sessions,
                                               std::shared_ptr<dochost::DocHost> docs,
                                               std::shared_ptr<harness::HarnessRegistry> harnesses,
                                               harness::executable::ExecutableCachePtr executables) {
  return std::make_shared<EngineVoiceChats>(std::move(executor), std::move(env), std::move(device_id),
                                            std::move(registry), std::move(sessions), std::move(docs),
                                            std::move(harnesses), std::move(executables));
}

rt::Awaitable<void> stop_voice_runtimes(VoiceChats& chats) {
  // Another implementation of VoiceChats has no bridges known here, so for it the call does
  // nothing.
  if (auto* engine = dynamic_cast<EngineVoiceChats*>(&chats)) co_await engine->stop_all_runtimes();
}

graph::ServiceDecl voice_service() {
  return {.name = "voice",
          .needs = {graph::handle<workspace::WorkspaceHost>(), graph::handle<sessions::Sessions>(),
                    graph::handle<dochost::DocHost>(), graph::handle<harness::HarnessRegistry>(),
                    graph::handle<harness::executable::ExecutableCache>(),
                    // The start-up gate's way to the voice sessions: its
                    // sign-in calls that change the account end them too.
                    graph::handle<graph::LateLink<workspace::VoiceStop>>()},
          .provides = {graph::handle<VoiceHub>(), graph::handle<workspace::VoiceStop>()},
          .method_needs = {},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& facts = scope.facts();
            auto registry = scope.need<workspace::WorkspaceHost>();
            // Without a registry or an executor the service opens successfully but provides no
            // hub. The stop and methods steps below then find none and do nothing, so no voice
            // call is registered.
            if (!registry || !facts.executor) return {};
            auto hub = VoiceHub::create(
                {.executor = facts.executor,
                 .clock = facts.clock,
                 .device_id = facts.device_id,
                 .chats = engine_voice_chats(facts.executor, facts.env, facts.device_id, registry,
                                             scope.need<sessions::Sessions>(),
                                             scope.need<dochost::DocHost>(), scope.need<harness::HarnessRegistry>(),
                                             scope.need<harness::executable::ExecutableCache>())});
            // The stop callbacks hold the hub weakly: they are handed to other services and must
            // not keep it alive. A call after the hub is gone does nothing.
            std::weak_ptr<VoiceHub> weak = hub;
            auto stop = std::make_shared<workspace::VoiceStop>(workspace::VoiceStop{
                .stop_chat = [weak](std::string_view chat_id) {
                  if (auto h = weak.lock()) h->stop_chat(chat_id);
                },
                .stop_all = [weak] {
                  if (auto h = weak.lock()) h->stop_all();
                }});
            // The gate is bound before the provide calls because the next line moves the pointer
            // away. Both get the same VoiceStop object.
            if (auto gate = scope.need<graph::LateLink<workspace::VoiceStop>>()) (void)gate->bind(stop);
            scope.provide(std::move(stop));
            scope.provide(std::move(hub));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            auto hub = scope.need<VoiceHub>();
            if (!hub) co_return;
            co_await hub->shutdown();
            // The hub is still held here, which keeps its VoiceChats alive through the wait for
            // the bridges.
            co_await stop_voice_runtimes(*hub->chats());
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) -> Result<void> {
            auto hub = scope.need<VoiceHub>();
            if (!hub) return {};
            return register_voice_methods(table, std::move(hub));
          }};
}

}  // namespace tessarin::engine::voice
