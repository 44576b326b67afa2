/*
 * Creates, loads and exports a chat's document, reads and writes keys of its "meta" map, and opens
 * and ends the keep scope. The setters share one path: take the lock, return early if the stored
 * value already matches, make the edit, and pass the result to settle(), which commits or rolls
 * back. Getters take no lock, which is what lets setters call them while holding the
 * non-re-entrant mutex. Provider sessions and context usage are each JSON text under a single key,
 * so a write replaces the whole record.
 */
#include "doc/chat/chat_doc.hpp"

#include <random>

#include "base/error.hpp"
#include "base/json/codec.hpp"
#include "doc/chat/doc_values.hpp"
#include "doc/chat/roots.hpp"

namespace tessarin::doc {

namespace {

crdt::PeerId random_peer() {
  std::random_device device;
  // std::random_device yields an unsigned int per call, so two draws are joined to fill the 64
  // bits.
  std::uint64_t peer = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return peer;
}

}  // namespace

ChatDoc::ChatDoc() : doc_(std::make_unique<crdt::Document>(random_peer())) {}

ChatDoc::ChatDoc(std::unique_ptr<crdt::Document> document) : doc_(std::move(document)) {}

Result<std::shared_ptr<ChatDoc>> ChatDoc::init_meta(std::string_view chat_id) {
  auto doc = std::make_shared<ChatDoc>();
  auto guard = doc->lock();
  // Joins both writes into one result, so a failure of either rolls back both and success makes a
  // single commit.
  auto written = [&]() -> Result<void> {
    if (auto r = roots::check(doc->doc_->map_set(roots::meta(), "chatId", crdt::Value(chat_id))); !r) return r;
    return roots::check(doc->doc_->map_set(roots::meta(), "schemaVersion", crdt::Value(std::int64_t{1})));
  }();
  if (auto r = doc->settle(std::move(written)); !r) return fail(std::move(r.error()));
  guard.unlock();
  return doc;
}

Result<std::shared_ptr<ChatDoc>> ChatDoc::load(std::span<const std::uint8_t> snapshot) {
  // Each load takes a new peer id, so two copies opened from the same snapshot do not give
  // different operations the same id.
  auto document = crdt::Document::from_blobs(random_peer(), snapshot, {});
  if (!document) return fail(Error::crdt(document.error()));
  return std::make_shared<ChatDoc>(std::move(*document));
}

std::optional<std::string> ChatDoc::meta_chat_id() const {
  return roots::string_of(doc_->get(roots::meta(), "chatId"));
}

Result<std::vector<std::uint8_t>> ChatDoc::export_snapshot() { return doc_->export_snapshot(); }

ChatDoc::Guard ChatDoc::lock() {
  // Taken before the wait below, so no other writer using this lock can commit between the wait
  // and the caller's edits.
  Guard guard(mu_);
  // A change kept now must build only on changes the keeper saw first: one
  // committed before still on its way to the subscribers (another thread
  // delivers it) would otherwise be stored after it.
  if (keeping_here()) doc_->wait_delivered();
  return guard;
}

ChatDoc::KeptChanges ChatDoc::keep_changes(ChangeKeeper keeper) {
  // The keeper is stored before the thread id that makes keeping_here() true. Other threads find
  // an id that is not theirs and never go on to read keeper_.
  keeper_ = std::move(keeper);
  keeping_on_.store(std::this_thread::get_id(), std::memory_order_release);
  return KeptChanges(this);
}

ChatDoc::KeptChanges::~KeptChanges() {
  // A moved-from scope holds null and must not end the scope that its successor now owns.
  if (!doc_) return;
  doc_->keeping_on_.store(std::thread::id{}, std::memory_order_release);
  doc_->keeper_ = nullptr;
}

std::optional<std::string> ChatDoc::fork_history_session() const {
  return roots::string_of(doc_->get(roots::meta(), "forkHistorySession"));
}

Result<void> ChatDoc::set_fork_history_session(std::string_view session_id) {
  auto guard = lock();
  if (fork_history_session() == session_id) return {};
  return settle(roots::check(doc_->map_set(roots::meta(), "forkHistorySession", crdt::Value(session_id))));
}

bool ChatDoc::provider_switched() const {
  auto value = doc_->get(roots::meta(), "providerSwitched");
  // An absent key, a value of another type and false all read as not switched. The type test has
  // to come first, because get_if gives null for another type.
  return value && value->is<bool>() && *value->get_if<bool>();
}

Result<void> ChatDoc::set_provider_switched() {
  auto guard = lock();
  if (provider_switched()) return {};
  return settle(roots::check(doc_->map_set(roots::meta(), "providerSwitched", crdt::Value(true))));
}

ProviderSessions ChatDoc::provider_sessions() const {
  auto text = roots::string_of(doc_->get(roots::meta(), "providerSessions"));
  if (!text) return {};
  auto sessions = json::read<ProviderSessions>(std::string_view(*text));
  if (!sessions) return {};
  return std::move(*sessions);
}

Result<void> ChatDoc::set_provider_session(std::string_view provider, const ProviderSessionMark& mark) {
  auto guard = lock();
  // The whole map is read, changed and written back under one hold of the lock; otherwise two
  // callers could start from the same map and one mark would be lost.
  auto sessions = provider_sessions();
  auto found = sessions.find(std::string(provider));
  if (found != sessions.end() && found->second == mark) return {};
  sessions.insert_or_assign(std::string(provider), mark);
  return settle(roots::check(doc_->map_set(roots::meta(), "providerSessions", crdt::Value(json::write(sessions)))));
}

std::optional<ContextUsage> ChatDoc::read_context_usage() const {
  auto text = roots::string_of(doc_->get(roots::meta(), "contextUsage"));
  if (!text) return std::nullopt;
  auto usage = json::read<ContextUsage>(std::string_view(*text));
  if (!usage) return std::nullopt;
  return *usage;
}

Result<void> ChatDoc::write_context_usage(std::optional<std::uint64_t> tokens, std::optional<std::uint64_t> window) {
  auto guard = lock();
  ContextUsage stored = read_context_usage().value_or(ContextUsage{});
  // A missing figure keeps the stored one, and so does a window of 0: with 900 tokens and a window
  // of 8000 stored, the arguments 1200 and 0 give 1200 and 8000. A token count of 0 does replace
  // the stored count.
  ContextUsage merged{tokens ? tokens : stored.tokens, window && *window != 0 ? window : stored.window};
  if (merged == stored) return {};
  return settle(roots::check(doc_->map_set(roots::meta(), "contextUsage", crdt::Value(json::write(merged)))));
}

namespace chat_doc {

std::optional<std::string> meta_chat_id(const ChatDoc& doc) { return doc.meta_chat_id(); }

// Makes the edit without settling it, so the caller holds the lock and commits or rolls back.
Result<crdt::ContainerId> insert_parts_list(crdt::Document& doc, const crdt::ContainerId& message_map) {
  return roots::check(doc.map_set_container(message_map, "parts", crdt::ContainerType::list));
}

Result<json::Value> value_to_json(const crdt::Value& value) { return doc_value_to_json(value); }

}  // namespace chat_doc

}  // namespace tessarin::doc
