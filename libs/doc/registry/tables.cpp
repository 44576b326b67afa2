#include "doc/registry/tables.hpp"

#include <algorithm>

#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "doc/registry/decoded_chat_rows.hpp"

namespace tessarin::registry {

namespace {

constexpr std::string_view log_target = "tessarin_doc::registry";
// The chat row reader keeps the target the workspace code has always used.
constexpr std::string_view chat_log_target = "tessarin_doc::workspace";

std::optional<RegistryTime> opt_time(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  return registry_time(*ms);
}
std::optional<std::int64_t> opt_ms(const std::optional<RegistryTime>& time) {
  if (!time) return std::nullopt;
  return registry_ms(*time);
}

FieldMap to_field_map(json::Value object) {
  FieldMap set;
  for (auto& member : object.as_object().entries) set.insert_or_assign(std::move(member.key), std::move(member.value));
  return set;
}

void warn_malformed(std::string_view table, std::string_view id, const Error& error) {
  LOG_WARN(log_target, "skipping malformed registry row", {"kind", table}, {"row", id}, {"error", error.message()});
}

Chat to_chat(RawChat raw) {
  std::optional<ChatConfig> config;
  if (raw.config)
    if (auto read = json::read<ChatConfig>(std::move(*raw.config))) config = std::move(*read);
  return Chat{.id = std::move(raw.id),
              .device_id = std::move(raw.device_id),
              .title = std::move(raw.title),
              .archived = raw.archived,
              .cwd = std::move(raw.cwd),
              .branch = std::move(raw.branch),
              .checkout_id = std::move(raw.checkout_id),
              .source_context = std::move(raw.source_context),
              .config = std::move(config),
              .last_message_preview = std::move(raw.last_message_preview),
              .last_message_at = opt_time(raw.last_message_at),
              .created_at = registry_time(raw.created_at),
              .harness_session_id = std::move(raw.harness_session_id),
              .harness_session_cwd = std::move(raw.harness_session_cwd),
              .harness_session_harness = std::move(raw.harness_session_harness),
              .space_id = std::move(raw.space_id),
              .last_seen_at = opt_time(raw.last_seen_at),
              .room_gen = raw.room_gen,
              .parent_chat_id = std::move(raw.parent_chat_id)};
}

Space to_space(RawSpace raw) {
  return Space{.id = std::move(raw.id),
               .device_id = std::move(raw.device_id),
               .path = std::move(raw.path),
               .name = std::move(raw.name),
               .git_detected = raw.git_detected,
               .git_checked_at = opt_time(raw.git_checked_at),
               .checkout_id = std::move(raw.checkout_id),
               .repository_id = std::move(raw.repository_id),
               .github_repo = std::move(raw.github_repo),
               .created_at = registry_time(raw.created_at)};
}

Device to_device(RawDevice raw) {
  std::optional<std::string> cursor;
  if (raw.version && raw.cursor_sdk_engine_version && *raw.version == *raw.cursor_sdk_engine_version)
    cursor = std::move(raw.cursor_sdk_version);
  return Device{.id = std::move(raw.id),
                .name = std::move(raw.name),
                .platform = std::move(raw.platform),
                .last_seen_at = opt_time(raw.last_seen_at),
                .created_at = opt_time(raw.created_at),
                .version = std::move(raw.version),
                .cursor_sdk_version = std::move(cursor),
                .capabilities = std::move(raw.capabilities)};
}

Session to_session(RawSession raw) {
  return Session{.last_turn_outcome = std::move(raw.last_turn_outcome),
                 .terminal_activity = std::move(raw.terminal_activity),
                 .last_completed_turn = std::move(raw.last_completed_turn),
                 .chat_id = std::move(raw.chat_id),
                 .device_id = std::move(raw.device_id),
                 .status = raw.status,
                 .started_at = opt_time(raw.started_at),
                 .updated_at = registry_time(raw.updated_at),
                 .running_subagents = raw.running_subagents};
}

// Reads every live row of `table` with `read` and `convert`, skipping the
// malformed ones; sorted stably by `key`.
template <class Record, class Read, class Convert, class Key>
std::vector<Record> read_table(const RegistryDoc& doc, std::string_view table, Read read, Convert convert, Key key) {
  std::vector<Record> out;
  for (auto& row : doc.table_rows(table)) {
    auto raw = read(fields_object(row));
    if (!raw) {
      warn_malformed(table, row.id, raw.error());
      continue;
    }
    out.push_back(convert(std::move(*raw)));
  }
  std::stable_sort(out.begin(), out.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
  return out;
}

template <class Record, class Read, class Convert>
std::optional<Record> read_live_row(const RegistryRow& row, std::string_view table, Read read, Convert convert) {
  auto raw = read(fields_object(row));
  if (!raw) {
    warn_malformed(table, row.id, raw.error());
    return std::nullopt;
  }
  return convert(std::move(*raw));
}

template <class Record, class Read, class Convert>
std::optional<Record> read_one(const RegistryDoc& doc, std::string_view table, std::string_view id, Read read,
                               Convert convert) {
  auto row = doc.row_value(table, id);
  if (!row) return std::nullopt;
  return read_live_row<Record>(*row, table, read, convert);
}

}  // namespace

json::Value opt_str_value(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value opt_time_ms_value(const std::optional<RegistryTime>& time) {
  return time ? json::Value(static_cast<long long>(registry_ms(*time))) : json::Value(nullptr);
}

json::Value fields_object(const RegistryRow& row) {
  json::Object object;
  object.entries.reserve(row.fields.size());
  for (const auto& [name, value] : row.fields) object.entries.push_back(json::Member{name, value});
  return json::Value(std::move(object));
}

Result<RawChat> read_chat_row(json::Value fields) {
  auto raw = json::read<RawChat>(std::move(fields));
  if (!raw) return raw;
  if (raw->config) {
    auto config = json::read<ChatConfig>(*raw->config);
    if (!config) {
      LOG_WARN(chat_log_target, "chat config from a newer peer; showing the row without it",
               {"error", config.error().message()});
      raw->config.reset();
    }
  }
  return raw;
}

Result<RawSpace> read_space_row(json::Value fields) { return json::read<RawSpace>(std::move(fields)); }
Result<RawDevice> read_device_row(json::Value fields) { return json::read<RawDevice>(std::move(fields)); }
Result<RawSession> read_session_row(json::Value fields) { return json::read<RawSession>(std::move(fields)); }

void write_chat_row(RegistryDoc& doc, const Chat& chat) {
  RawChat raw{.id = chat.id,
              .device_id = chat.device_id,
              .title = chat.title,
              .archived = chat.archived,
              .cwd = chat.cwd,
              .branch = chat.branch,
              .checkout_id = chat.checkout_id,
              .source_context = chat.source_context,
              .config = chat.config ? std::optional(json::to_value(*chat.config)) : std::nullopt,
              .last_message_preview = chat.last_message_preview,
              .last_message_at = opt_ms(chat.last_message_at),
              .created_at = registry_ms(chat.created_at),
              .harness_session_id = chat.harness_session_id,
              .harness_session_cwd = chat.harness_session_cwd,
              .harness_session_harness = chat.harness_session_harness,
              .space_id = chat.space_id,
              .last_seen_at = opt_ms(chat.last_seen_at),
              .room_gen = chat.room_gen,
              .parent_chat_id = chat.parent_chat_id};
  doc.queue_row_op("chats", chat.id, RowOpKind::Upsert, to_field_map(json::to_value(raw)));
}

void write_space_row(RegistryDoc& doc, const Space& space) {
  RawSpace raw{.id = space.id,
               .device_id = space.device_id,
               .path = space.path,
               .name = space.name,
               .git_detected = space.git_detected,
               .git_checked_at = opt_ms(space.git_checked_at),
               .checkout_id = space.checkout_id,
               .repository_id = space.repository_id,
               .github_repo = space.github_repo,
               .created_at = registry_ms(space.created_at)};
  doc.queue_row_op("spaces", space.id, RowOpKind::Upsert, to_field_map(json::to_value(raw)));
}

void mark_chat_seen_if_unread(RegistryDoc& doc, std::string_view chat_id, RegistryTime now) {
  auto chat = chat_row(doc, chat_id);
  if (!chat) return;
  if (chat->last_seen_at && (!chat->last_message_at || *chat->last_seen_at > *chat->last_message_at)) return;
  mark_chat_seen(doc, chat_id, now);
}

bool mark_chat_seen(RegistryDoc& doc, std::string_view chat_id, RegistryTime at) {
  auto row = doc.row_value("chats", chat_id);
  if (!row) return false;
  const std::int64_t t = registry_ms(at);
  if (auto seen = row->fields.find("lastSeenAt"); seen != row->fields.end()) {
    const json::Value& v = seen->second;
    const bool fits = v.kind() == json::Kind::Int ||
                      (v.kind() == json::Kind::UInt && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX));
    if (fits) {
      const std::int64_t held = v.kind() == json::Kind::Int ? v.as_int() : static_cast<std::int64_t>(v.as_uint());
      if (held >= t) return true;
    }
  }
  doc.queue_row_op("chats", std::string(chat_id), RowOpKind::Update,
                   FieldMap{{"lastSeenAt", json::Value(static_cast<long long>(t))}});
  return true;
}

bool stamp_space_git_fields(RegistryDoc& doc, std::string_view space_id, bool git_detected,
                            const std::optional<std::string>& checkout_id,
                            const std::optional<std::string>& repository_id,
                            const std::optional<std::string>& github_repo, RegistryTime checked_at) {
  if (!doc.row_exists("spaces", space_id)) return false;
  doc.queue_row_op("spaces", std::string(space_id), RowOpKind::Update,
                   FieldMap{{"gitDetected", json::Value(git_detected)},
                            {"checkoutId", opt_str_value(checkout_id)},
                            {"repositoryId", opt_str_value(repository_id)},
                            {"githubRepo", opt_str_value(github_repo)},
                            {"gitCheckedAt", json::Value(static_cast<long long>(registry_ms(checked_at)))}});
  return true;
}

std::vector<Chat> chat_rows(const RegistryDoc& doc) {
  return read_table<Chat>(doc, "chats", read_chat_row, to_chat, [](const Chat& c) -> const std::string& { return c.id; });
}

std::optional<Chat> chat_of_row(const RegistryRow& row) { return read_live_row<Chat>(row, "chats", read_chat_row, to_chat); }

std::optional<Chat> chat_row(const RegistryDoc& doc, std::string_view chat_id) {
  auto* kept = doc.decoded_chat_rows();
  if (!kept) return read_one<Chat>(doc, "chats", chat_id, read_chat_row, to_chat);
  kept->settle_at(doc.row_write_cursor(), doc.revision());
  if (auto found = kept->rows.find(chat_id); found != kept->rows.end()) return found->second;
  auto chat = read_one<Chat>(doc, "chats", chat_id, read_chat_row, to_chat);
  if (kept->rows.size() >= DecodedChatRows::capacity) kept->rows.clear();
  kept->rows.emplace(std::string(chat_id), chat);
  return chat;
}

std::vector<Space> space_rows(const RegistryDoc& doc) {
  return read_table<Space>(doc, "spaces", read_space_row, to_space,
                           [](const Space& s) -> const std::string& { return s.id; });
}

std::optional<Space> space_row(const RegistryDoc& doc, std::string_view space_id) {
  return read_one<Space>(doc, "spaces", space_id, read_space_row, to_space);
}

std::vector<Device> device_rows(const RegistryDoc& doc) {
  return read_table<Device>(doc, "devices", read_device_row, to_device,
                            [](const Device& d) -> const std::string& { return d.id; });
}

std::vector<Session> sessions_table_rows(const RegistryDoc& doc) {
  return read_table<Session>(doc, "sessions", read_session_row, to_session,
                             [](const Session& s) -> const std::string& { return s.chat_id; });
}

RegistryRecords session_rows(const RegistryDoc& doc) {
  RegistryRecords records;
  records.devices = device_rows(doc);
  records.spaces = space_rows(doc);
  records.chats = chat_rows(doc);
  records.sessions = sessions_table_rows(doc);
  return records;
}

}  // namespace tessarin::registry
