/*
 * Turns changes to chats, agent sessions and spaces into queued row operations on the registry
 * document. The single-field setters go through update_chat, which looks for the row and queues
 * the update under one hold of the lock, so a setter does not bring back a chat without a row.
 * ensure_chat_row and create_chat insert through with_doc and call notify_watchers themselves,
 * which lets them stay silent when the row was there already. set_last_message uses both ways: it
 * makes the row if needed, then updates it.
 */
#include "engine/workspace/row_writers.hpp"

#include <random>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/workspace/chat_folder.hpp"
#include "proto/paths_and_schedules.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tessarin::engine::workspace {

namespace {

constexpr std::string_view log_target = "tessarin_engine::registry";

using registry::FieldMap;
using registry::RegistryDoc;
using registry::RowOpKind;

json::Value ms_value(std::int64_t ms) { return json::Value(static_cast<long long>(ms)); }

// An update of one chat's fields, only when the chat has a row.
bool update_chat(Registry& registry, std::string_view chat_id, FieldMap set) {
  return registry.write([&](RegistryDoc& doc) {
    if (!doc.row_exists("chats", chat_id)) return false;
    doc.queue_row_op("chats", std::string(chat_id), RowOpKind::Update, std::move(set));
    return true;
  });
}

std::string new_space_id() {
  // A generator must not be used by two threads at once, so each thread keeps its own.
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Converts both times to registry milliseconds; a session without a start time stays without one
// instead of getting zero.
registry::RawSession raw_session(const registry::Session& s) {
  return registry::RawSession{
      .last_turn_outcome = s.last_turn_outcome,
      .terminal_activity = s.terminal_activity,
      .last_completed_turn = s.last_completed_turn,
      .chat_id = s.chat_id,
      .device_id = s.device_id,
      .status = s.status,
      .started_at = s.started_at ? std::optional(registry::registry_ms(*s.started_at)) : std::nullopt,
      .updated_at = registry::registry_ms(s.updated_at),
      .running_subagents = s.running_subagents};
}

// Takes the value whole so that keys and values can be moved out of it. The value must be a JSON
// object.
FieldMap field_map(json::Value object) {
  FieldMap set;
  for (auto& m : object.as_object().entries) set.insert_or_assign(std::move(m.key), std::move(m.value));
  return set;
}

// The space of this device for a chat's folder: the one at the folder, else
// the one at (or at the same directory as) the folder's main repository.
struct SpaceChoice {
  std::optional<std::string> id;
  std::optional<std::filesystem::path> main_root;
};

// The result tells ensure_chat_row what to do: an id means use that space, a main_root alone means
// make a space there, and neither means make one at the folder itself. For a worktree /w/fix of
// /src/app, a space at /w/fix wins; failing that, one at /src/app is taken; failing both, only
// main_root = /src/app comes back.
SpaceChoice choose_space(const std::vector<registry::Space>& own, const std::string& folder) {
  for (const auto& s : own)
    if (s.path == folder) return {s.id, std::nullopt};
  auto main_root = linked_worktree_main_root(folder);
  if (!main_root) return {};
  for (const auto& s : own)
    if (s.path == main_root->string() || same_directory(s.path, *main_root)) return {s.id, main_root};
  return {std::nullopt, main_root};
}

}  // namespace

Error doc_failure(const Error& e) { return Error::doc(e.message()); }

bool set_chat_title(Registry& registry, std::string_view chat_id, std::string title) {
  return update_chat(registry, chat_id, FieldMap{{"title", json::Value(std::move(title))}});
}

bool set_chat_branch(Registry& registry, std::string_view chat_id, std::string branch) {
  return update_chat(registry, chat_id, FieldMap{{"branch", json::Value(std::move(branch))}});
}

bool set_chat_cwd(Registry& registry, std::string_view chat_id, std::string cwd) {
  return update_chat(registry, chat_id, FieldMap{{"cwd", json::Value(std::move(cwd))}});
}

bool flip_chat_to_chat2(Registry& registry, std::string_view chat_id) {
  return update_chat(registry, chat_id, FieldMap{{"roomGen", json::Value(2)}});
}

bool set_chat_checkout_id(Registry& registry, std::string_view chat_id, std::string checkout_id) {
  return update_chat(registry, chat_id, FieldMap{{"checkoutId", json::Value(std::move(checkout_id))}});
}

void set_harness_session(Registry& registry, std::string_view chat_id, std::string session_id,
                         std::string session_cwd, std::optional<proto::HarnessKind> kind) {
  // A missing kind is written as an explicit null, not left out, so that the kind of an earlier
  // session does not stay beside the new session id.
  update_chat(registry, chat_id,
              FieldMap{{"harnessSessionId", json::Value(std::move(session_id))},
                       {"harnessSessionCwd", json::Value(std::move(session_cwd))},
                       {"harnessSessionHarness", kind ? json::to_value(*kind) : json::Value(nullptr)}});
}

Result<bool> set_chat_config(Registry& registry, std::string_view chat_id, const doc::ChatConfig& config) {
  return update_chat(registry, chat_id, FieldMap{{"config", json::to_value(config)}});
}

void set_last_message(Registry& registry, std::string_view chat_id, std::string_view text) {
  // Passing no folder means a row made here has neither cwd nor spaceId. The lock is released
  // between this call and update_chat, so if the chat is deleted in between, the preview is
  // dropped without a log line.
  if (auto made = ensure_chat_row(registry, chat_id, std::nullopt); !made) {
    LOG_WARN(log_target, "registry last-message write failed", {"chat", chat_id},
             {"error", made.error().message()});
    return;
  }
  const auto now = registry.now_ms();
  update_chat(registry, chat_id,
              FieldMap{{"lastMessagePreview", json::Value(std::string(text::first_chars(text, preview_chars)))},
                       {"lastMessageAt", ms_value(now)}});
}

Result<void> ensure_chat_row(Registry& registry, std::string_view chat_id, std::optional<std::string> folder) {
  // What the folder decides needs the file system, so it is looked at with
  // the lock released; the check for the row and its insert then share one
  // hold of the lock.
  std::vector<registry::Space> own;
  const bool exists = registry.read([&](const RegistryDoc& doc) {
    if (doc.row_exists("chats", chat_id)) return true;
    // Moved into `own` so that choose_space can search them once the lock is gone.
    for (auto& s : registry::space_rows(doc))
      if (s.device_id == registry.device_id()) own.push_back(std::move(s));
    return false;
  });
  if (exists) return {};

  const auto now = registry.now_ms();
  std::optional<std::string> cwd;
  bool wants_space = false;
  SpaceChoice space;
  if (folder) {
    if (proto::is_home_path(*folder) || proto::is_scratch_path(*folder)) {
      cwd = chat_scratch_cwd(*folder, chat_id, now);
    } else {
      cwd = *folder;
      wants_space = true;
      space = choose_space(own, *folder);
    }
  }

  bool wrote_space = false;
  const bool wrote = registry.with_doc([&](RegistryDoc& doc) {
    // The lock was free since the first check, so the row is looked for again; otherwise the
    // upsert below could write over a row another caller has just made.
    if (doc.row_exists("chats", chat_id)) return false;
    std::optional<std::string> space_id = space.id;
    if (wants_space && !space_id) {
      // A linked worktree gets its space at the main repository. A first chat in /w/fix, a
      // worktree of /src/app, makes the space at /src/app, and a later chat in /w/other of the
      // same repository then finds it through choose_space.
      const std::string path = space.main_root ? space.main_root->string() : *folder;
      // Another writer may have made that space meanwhile.
      for (const auto& s : registry::space_rows(doc))
        if (s.device_id == registry.device_id() && s.path == path) space_id = s.id;
      if (!space_id) {
        registry::Space made;
        made.id = new_space_id();
        made.device_id = registry.device_id();
        made.path = path;
        made.created_at = registry::registry_time(now);
        registry::write_space_row(doc, made);
        space_id = made.id;
        wrote_space = true;
      }
    }
    FieldMap set{{"id", json::Value(std::string(chat_id))},
                 {"deviceId", json::Value(registry.device_id())},
                 {"createdAt", ms_value(now)}};
    if (cwd) set.emplace("cwd", json::Value(*cwd));
    if (space_id) set.emplace("spaceId", json::Value(*space_id));
    // The space row, if one was made, is queued ahead of the chat row that names it and in the
    // same hold of the lock, so no reader under the lock finds a chat pointing at a space that is
    // not there yet.
    doc.queue_row_op("chats", std::string(chat_id), RowOpKind::Upsert, std::move(set));
    return true;
  });
  // One signal covers both rows, given after the lock is released.
  if (wrote || wrote_space) registry.notify_watchers();
  return {};
}

void put_session(Registry& registry, const registry::Session& session) {
  // Has no check for a row, unlike the chat setters: the first call creates the session's row and
  // later ones write over it.
  registry.write([&](RegistryDoc& doc) {
    doc.queue_row_op("sessions", session.chat_id, RowOpKind::Upsert,
                     field_map(json::to_value(raw_session(session))));
  });
}

Result<bool> set_chat_archived(Registry& registry, std::string_view chat_id, bool archived) {
  const auto now = registry.now();
  return registry.write([&](RegistryDoc& doc) -> Result<bool> {
    if (!doc.row_exists("chats", chat_id)) return false;
    doc.queue_row_op("chats", std::string(chat_id), RowOpKind::Update, FieldMap{{"archived", json::Value(archived)}});
    // Shares the hold of the lock with the unarchiving, so no reader under the lock sees the chat
    // restored but not yet marked.
    if (!archived) registry::mark_chat_seen_if_unread(doc, chat_id, now);
    return true;
  });
}

bool delete_chat_rows(Registry& registry, std::string_view chat_id) {
  return registry.write([&](RegistryDoc& doc) {
    // Asked before the deletes are queued, so the answer describes the row as the call found it.
    const bool existed = doc.row_exists("chats", chat_id);
    doc.queue_row_deletes({{"chats", std::string(chat_id)}, {"sessions", std::string(chat_id)}});
    return existed;
  });
}

std::vector<registry::Chat> chat_rows(const Registry& registry) {
  return registry.read([](const RegistryDoc& doc) { return registry::chat_rows(doc); });
}

Result<void> create_chat(Registry& registry, const api::CreateChat& chat) {
  const auto now = registry.now_ms();
  // There are three outcomes: an error with nothing queued, false when the row exists already, and
  // true when it was written. Only true leads to notify_watchers.
  auto written = registry.with_doc([&](RegistryDoc& doc) -> Result<bool> {
    // Comes before the arguments are checked, so repeating a call for an existing chat succeeds
    // even when its space has been deleted since.
    if (doc.row_exists("chats", chat.chat_id)) return false;
    std::optional<registry::Space> space;
    std::string device;
    if (chat.space_id) {
      space = registry::space_row(doc, *chat.space_id);
      if (!space) return fail("no such space: " + *chat.space_id);
      // The space decides the device; a device_id given along with a space_id is not looked at.
      device = space->device_id;
    } else if (chat.device_id) {
      device = *chat.device_id;
    } else {
      return fail("createChat needs a spaceId or a deviceId");
    }

    std::string cwd;
    // Used only for a chat without a space. In a space, a cwd that was given is kept as it is,
    // even a home or scratch path.
    const bool placeless = !chat.cwd || proto::is_home_path(*chat.cwd) || proto::is_scratch_path(*chat.cwd);
    if (space) {
      cwd = chat.cwd ? *chat.cwd : space->path;
    } else if (!placeless) {
      cwd = *chat.cwd;
    } else {
      const std::string_view given = chat.cwd ? std::string_view(*chat.cwd) : std::string_view();
      // This device gets a scratch folder without further checks. Another device gets one only if
      // its row lists the capability; with no such row or no such entry, cwd becomes "~".
      bool scratch = device == registry.device_id();
      if (!scratch)
        for (const auto& d : registry::device_rows(doc))
          if (d.id == device)
            scratch = std::ranges::find(d.capabilities, "projectless-scratch-v1") != d.capabilities.end();
      cwd = scratch ? chat_scratch_cwd(given, chat.chat_id, now) : "~";
    }

    std::optional<std::string> parent;
    // A parent id of blanks alone counts as none; any other is stored as given.
    if (chat.parent_chat_id && !text::trim(*chat.parent_chat_id).empty()) parent = chat.parent_chat_id;

    registry::Chat row;
    row.id = chat.chat_id;
    row.device_id = std::move(device);
    row.cwd = std::move(cwd);
    row.config = chat.config;
    row.created_at = registry::registry_time(now);
    if (space) row.space_id = space->id;
    // The value flip_chat_to_chat2 writes, so a chat made here needs no flip later.
    row.room_gen = 2;
    row.parent_chat_id = std::move(parent);
    registry::write_chat_row(doc, row);
    return true;
  });
  if (!written) return std::unexpected(written.error());
  if (*written) registry.notify_watchers();
  return {};
}

}  // namespace tessarin::engine::workspace
