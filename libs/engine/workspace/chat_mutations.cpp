/*
 * Turns each chat request into registry row writes plus the session hooks that must go with them.
 * An operation usually looks for the chat's row, refuses if there is none, ends a session that the
 * change would invalidate, and then writes through a row writer or rewrite_chat. Hooks come from
 * MutateServices and run between registry calls, so a row seen by an early check can be gone by
 * the write; writers therefore report a missing row again. Deletion differs: it succeeds without a
 * row and still runs its hooks.
 */
#include "engine/workspace/chat_mutations.hpp"

#include "engine/workspace/row_writers.hpp"

namespace tessarin::engine::workspace {

namespace {

// Matched as an id prefix: a parent "voice-orchestrator-7" is dropped, while
// "my-voice-orchestrator-7" is kept.
constexpr std::string_view voice_orchestrator = "voice-orchestrator-";

template <class Hook, class... Args>
void call(const Hook& hook, Args&&... args) {
  // A hook left unset is skipped, so an operation works the same with only some services wired.
  if (hook) hook(std::forward<Args>(args)...);
}

// A time in milliseconds that a record can show.
bool representable(std::int64_t ms) { return registry::registry_ms(registry::registry_time(ms)) == ms; }

// A field write of a chat without a row would be lost: an update never
// makes a row, here or in the registry room, so the caller hears of it.
std::unexpected<Error> refuse_missing_chat() { return refuse(std::string(missing_chat_refusal)); }

bool has_chat_row(const Registry& registry, const std::string& chat_id) {
  return registry.read([&](const registry::RegistryDoc& doc) { return doc.row_exists("chats", chat_id); });
}

// Reads the row, changes it, and writes it back whole under a second hold
// of the lock; a chat without a row is left alone (false).
template <class Change>
bool rewrite_chat(Registry& registry, const std::string& chat_id, Change change) {
  // The row is copied out, so `change` works on a private copy with no lock held.
  auto chat = registry.read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
  if (!chat) return false;
  change(*chat);
  registry.write([&](registry::RegistryDoc& doc) { registry::write_chat_row(doc, *chat); });
  return true;
}

}  // namespace

MutateResult create_chat_op(const MutateServices& s, const api::CreateChat& args) {
  api::CreateChat chat = args;
  // A voice orchestrator is no chat of the sidebar: its children stand alone.
  if (chat.parent_chat_id && chat.parent_chat_id->starts_with(voice_orchestrator)) chat.parent_chat_id.reset();
  auto made = create_chat(*s.registry, chat);
  if (!made) return refuse(made.error());
  // An empty branch is skipped here, whereas an empty title is still written below. Both need the
  // row that create_chat has just made, since a field write never makes one.
  if (args.branch && !args.branch->empty()) set_chat_branch(*s.registry, args.chat_id, *args.branch);
  // Written as renameChat writes it, so that the row is the same as after one.
  if (args.title) set_chat_title(*s.registry, args.chat_id, *args.title);
  return {};
}

MutateResult rename_chat(const MutateServices& s, const std::string& chat_id, std::string title) {
  if (!set_chat_title(*s.registry, chat_id, std::move(title))) return refuse_missing_chat();
  return {};
}

MutateResult set_chat_branch_op(const MutateServices& s, const std::string& chat_id, std::string branch) {
  if (!set_chat_branch(*s.registry, chat_id, std::move(branch))) return refuse_missing_chat();
  return {};
}

MutateResult set_chat_cwd_op(const MutateServices& s, const std::string& chat_id, std::string cwd) {
  // Checked before the hook so that a refused call leaves the voice session running; the writer
  // checks again because the lock was free in between.
  if (!has_chat_row(*s.registry, chat_id)) return refuse_missing_chat();
  call(s.end_voice_session, chat_id);
  if (!set_chat_cwd(*s.registry, chat_id, std::move(cwd))) return refuse_missing_chat();
  return {};
}

MutateResult set_chat_host(const MutateServices& s, const std::string& chat_id, std::string device_id) {
  if (!has_chat_row(*s.registry, chat_id)) return refuse_missing_chat();
  call(s.end_voice_session, chat_id);
  // Worked out before the lambda below moves device_id away; afterwards the string could no longer
  // be compared.
  const bool leaves = device_id != s.registry->device_id();
  if (!rewrite_chat(*s.registry, chat_id, [&](registry::Chat& chat) { chat.device_id = std::move(device_id); }))
    return refuse_missing_chat();
  // Hosted elsewhere now: its session here ends and its credential with it,
  // as when it is archived.
  if (leaves) call(s.end_chat_session, chat_id);
  return {};
}

MutateResult set_chat_activity(const MutateServices& s, const std::string& chat_id,
                               std::optional<std::int64_t> last_message_at_ms,
                               std::optional<std::int64_t> created_at_ms) {
  const bool written = rewrite_chat(*s.registry, chat_id, [&](registry::Chat& chat) {
    // The two times treat a bad value differently. No last_message_at_ms leaves the field alone,
    // and one that does not survive the round trip through registry time clears it. A
    // created_at_ms that fails the same test is ignored, so the stored creation time stays.
    if (last_message_at_ms)
      chat.last_message_at = representable(*last_message_at_ms)
                                 ? std::optional(registry::registry_time(*last_message_at_ms))
                                 : std::nullopt;
    if (created_at_ms && representable(*created_at_ms)) chat.created_at = registry::registry_time(*created_at_ms);
  });
  if (!written) return refuse_missing_chat();
  return {};
}

MutateResult set_chat_archived_op(const MutateServices& s, const std::string& chat_id, bool archived) {
  auto written = set_chat_archived(*s.registry, chat_id, archived);
  if (!written) return refuse(written.error());
  // Two failures are told apart: an error carries the writer's own message, while a plain false
  // means there was no row.
  if (!*written) return refuse_missing_chat();
  // Only archiving ends the session; taking a chat out of the archive starts nothing.
  if (archived) call(s.end_chat_session, chat_id);
  return {};
}

bool chat_host_can_switch_provider(const Registry& registry, std::string_view chat_id) {
  return registry.read([&](const registry::RegistryDoc& doc) {
    auto chat = registry::chat_row(doc, chat_id);
    if (!chat || chat->device_id == registry.device_id()) return true;
    for (const auto& d : registry::device_rows(doc))
      if (d.id == chat->device_id)
        return std::ranges::find(d.capabilities, "provider-switch-v1") != d.capabilities.end();
    // The chat names a device that has no row here, so nothing shows that it has the capability,
    // and the answer is no.
    return false;
  });
}

MutateResult set_chat_config_op(const MutateServices& s, const std::string& chat_id, const doc::ChatConfig& config) {
  auto stored = s.registry->read([&](const registry::RegistryDoc& doc) { return registry::chat_row(doc, chat_id); });
  if (!stored) return refuse_missing_chat();
  // Only a change from one harness to another is checked. A chat with no stored config, or a new
  // config with the same harness, goes straight to the write.
  if (stored->config && stored->config->harness != config.harness) {
    if (s.is_turn_running && s.is_turn_running(chat_id)) return refuse(std::string(turn_running_refusal));
    if (!chat_host_can_switch_provider(*s.registry, chat_id)) return refuse(std::string(old_host_refusal));
  }
  // Comes after the provider checks, so a switch refused by them does not cut off a voice session.
  call(s.end_voice_session, chat_id);
  auto written = set_chat_config(*s.registry, chat_id, config);
  if (!written) return refuse(written.error());
  if (!*written) return refuse_missing_chat();
  return {};
}

MutateResult mark_chat_seen_op(const MutateServices& s, const std::string& chat_id, std::optional<std::int64_t> at_ms) {
  // A missing time, or one a record cannot show, becomes the registry's current time.
  const auto at = at_ms && representable(*at_ms) ? registry::registry_time(*at_ms) : s.registry->now();
  const bool marked = s.registry->write([&](registry::RegistryDoc& doc) {
    // Tested under the same hold as the mark, so the row cannot vanish between the two.
    if (!doc.row_exists("chats", chat_id)) return false;
    registry::mark_chat_seen(doc, chat_id, at);
    return true;
  });
  if (!marked) return refuse_missing_chat();
  return {};
}

MutateResult delete_chat_op(const MutateServices& s, const std::string& chat_id) {
  auto& registry = *s.registry;
  std::vector<std::string> children;
  bool cloud = false;
  // Must run before the rows are deleted, since the chat's device and its children's parent links
  // are read from them. Only direct children on cloud devices are collected; for a chat hosted
  // elsewhere the list stays empty and no child is touched.
  registry.read([&](const registry::RegistryDoc& doc) {
    auto chat = registry::chat_row(doc, chat_id);
    if (!chat || !is_cloud_device(chat->device_id)) return;
    cloud = true;
    for (const auto& c : registry::chat_rows(doc))
      if (is_cloud_device(c.device_id) && c.parent_chat_id == chat_id) children.push_back(c.id);
  });

  call(s.end_voice_session, chat_id);
  delete_chat_rows(registry, chat_id);
  call(s.end_chat_session, chat_id);
  call(s.forget_chat_doc, chat_id);
  call(s.drop_design_state, chat_id);
  for (const auto& child : children) {
    call(s.end_voice_session, child);
    delete_chat_rows(registry, child);
    call(s.end_chat_session, child);
    call(s.forget_chat_doc, child);
  }
  // Runs once, after all the rows are gone, with the parent first: deleting cloud chat A with
  // cloud children B and C hands over {A, B, C}.
  if (cloud && s.start_cloud_teardown) {
    std::vector<std::string> ids{chat_id};
    ids.insert(ids.end(), children.begin(), children.end());
    s.start_cloud_teardown(std::move(ids));
  }
  return {};
}

}  // namespace tessarin::engine::workspace
