#include "engine/dochost/side_chat_fork.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "doc/registry/tables.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/workspace/kept_writers.hpp"

namespace tessarin::engine::dochost {

namespace {

struct Rows {
  std::optional<registry::Chat> source;
  std::optional<registry::Chat> existing;
};

// Copies the source's conversation up to its last completed answer into the
// new chat's document, then the marker; saves it. Blocking.
Result<void> copy_conversation(DocHost& host, const registry::Chat& source, const std::string& chat_id) {
  auto source_chat = host.open_chat(source.id);
  if (!source_chat) return std::unexpected(source_chat.error());
  auto messages = (*source_chat)->doc->read_messages();
  if (!messages) return std::unexpected(messages.error());
  auto cut = std::find_if(messages->rbegin(), messages->rend(), [](const doc::SessionMessageEntry& m) {
    return m.role == doc::MessageRole::Assistant && m.status == doc::MessageStatus::Complete;
  });
  if (cut == messages->rend()) return fail("Wait for a completed response before starting a side chat");
  const auto last = messages->begin() + (messages->rend() - cut);

  auto target = host.open_chat(chat_id);
  if (!target) return std::unexpected(target.error());
  auto held = (*target)->doc->read_messages();
  if (!held) return std::unexpected(held.error());
  std::set<std::string, std::less<>> present;
  for (const auto& m : *held) present.insert(m.id);
  for (auto it = messages->begin(); it != last; ++it) {
    if (present.contains(it->id)) continue;
    auto copy = *it;
    // A question the source left open is not open in the side chat.
    for (auto& part : copy.parts)
      if (auto* input = std::get_if<doc::part::Input>(&part)) input->resolved = true;
    if (auto r = (*target)->doc->append_message(copy); !r) return r;
  }
  const std::string marker_id = std::string(fork_marker_prefix) + chat_id;
  if (!present.contains(marker_id)) {
    doc::SessionMessageEntry marker;
    marker.id = marker_id;
    marker.role = doc::MessageRole::System;
    marker.status = doc::MessageStatus::Complete;
    marker.device_id = host.device_id();
    marker.created_at = host.clock().wall_ms();
    std::string title = source.title && !source.title->empty() ? *source.title
                        : source.last_message_preview && !source.last_message_preview->empty()
                            ? *source.last_message_preview
                            : std::string("New session");
    marker.parts.push_back(doc::part::Fork{marker_id, source.id, std::move(title)});
    if (auto r = (*target)->doc->append_message(marker); !r) return r;
  }
  if (!host.persist_snapshot(**target)) return fail("the side chat could not be saved");
  return {};
}

}  // namespace

rt::Awaitable<Result<api::ChatRowReply>> fork_side_chat(std::shared_ptr<DocHost> host,
                                                        std::shared_ptr<workspace::WorkspaceHost> registry,
                                                        api::ForkParams params) {
  std::string parent = params.parent_chat_id && !tessarin::text::trim(*params.parent_chat_id).empty()
                           ? *params.parent_chat_id
                           : params.source_chat_id;
  auto rows = registry->read([&](const registry::RegistryDoc& doc) {
    return Rows{registry::chat_row(doc, params.source_chat_id), registry::chat_row(doc, params.chat_id)};
  });
  if (!rows.source) co_return fail("Source chat no longer exists");
  if (rows.source->device_id != registry->device_id()) co_return fail("Fork must be created on the source device");
  if (rows.existing) {
    if (rows.existing->parent_chat_id == parent) co_return *rows.existing;
    co_return fail("Chat id already exists");
  }

  auto copy = [host, source = *rows.source, chat_id = params.chat_id] {
    return copy_conversation(*host, source, chat_id);
  };
  auto copied = co_await rt::run_blocking(std::move(copy));
  if (!copied) co_return std::unexpected(copied.error());
  auto chat = co_await host->open(params.chat_id);
  if (!chat) co_return std::unexpected(chat.error());
  auto durable = co_await host->durable(*chat);
  if (!durable) co_return std::unexpected(durable.error());

  registry::Chat row = *rows.source;
  row.id = params.chat_id;
  row.parent_chat_id = parent;
  row.created_at = registry->now();
  row.room_gen = 2;
  row.archived = false;
  row.title.reset();
  row.last_message_preview.reset();
  row.last_message_at.reset();
  row.last_seen_at.reset();
  row.harness_session_id.reset();
  row.harness_session_cwd.reset();
  // Answered once the row is stored; a row the store refuses is taken
  // back, and a later call copies nothing twice.
  std::function<void()> write = [&] {
    registry->write([&](registry::RegistryDoc& doc) { registry::write_chat_row(doc, row); });
  };
  if (auto kept = co_await workspace::write_kept(registry, std::move(write)); !kept)
    co_return std::unexpected(kept.error());
  co_return row;
}

Result<void> register_fork_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<DocHost> host,
                                   std::shared_ptr<workspace::WorkspaceHost> registry) {
  auto fork = dispatch::make_arm<api::ForkParams>(
      [host, registry](api::ForkParams params) -> rt::Awaitable<Result<api::ChatRowReply>> {
        if (!registry) co_return fail("workspace host not wired");
        co_return co_await fork_side_chat(host, registry, std::move(params));
      });
  return table.add(api::Method::ForkSideChat, std::move(fork));
}

}  // namespace tessarin::engine::dochost
