/*
 * Reads registry rows and the mesh settings from the engine, and builds the small values and
 * errors that tool handlers share. The row readers differ only in method and row type and go
 * through snapshot_rows, which takes the first item of a newly opened stream, not a held one, and
 * reads it as an array.
 */
#include "mcp/link/engine_reads.hpp"

#include "base/json/codec.hpp"
#include "base/text/utf8.hpp"

namespace tessarin::mcp {

namespace {

template <class Row>
rt::Awaitable<Result<std::vector<Row>>> snapshot_rows(EngineLink& link, api::Method method) {
  auto item = co_await link.first_snapshot(method, json::Object{});
  // Link errors pass through unchanged; only an item that does not read as rows gets the method
  // name added here.
  if (!item) co_return std::unexpected(std::move(item.error()));
  auto rows = json::read<std::vector<Row>>(std::move(*item));
  if (!rows)
    co_return std::unexpected(with_context(rows.error(), std::string(api::method_name(method)) + ": unexpected shape"));
  co_return std::move(*rows);
}

}  // namespace

rt::Awaitable<Result<std::vector<api::SessionEntry>>> session_rows(EngineLink& link) {
  co_return co_await snapshot_rows<api::SessionEntry>(link, api::Method::WatchSessions);
}

rt::Awaitable<Result<std::vector<api::SpaceEntry>>> space_rows(EngineLink& link) {
  co_return co_await snapshot_rows<api::SpaceEntry>(link, api::Method::WatchSpaces);
}

rt::Awaitable<Result<std::vector<api::ChatRowReply>>> chat_rows(EngineLink& link) {
  co_return co_await snapshot_rows<api::ChatRowReply>(link, api::Method::WatchChats);
}

rt::Awaitable<Result<std::vector<api::DeviceEntry>>> device_rows(EngineLink& link) {
  co_return co_await snapshot_rows<api::DeviceEntry>(link, api::Method::WatchDevices);
}

rt::Awaitable<Result<proto::MeshSettings>> mesh_settings(EngineLink& link) {
  json::Object none;
  // The fallback below depends on the link putting the method name and a colon in front of the
  // engine's text; if method_error changed its form, the prefix would no longer match and the
  // error would be returned.
  auto settings = co_await link.call<proto::MeshSettings>(api::Method::GetMeshSettings, std::move(none));
  // An engine that does not know the method lets agents start work everywhere.
  if (!settings && settings.error().message().starts_with("GetMeshSettings: unknown method"))
    co_return proto::MeshSettings{.agents = true, .refusing = {}};
  co_return settings;
}

Error with_context(const Error& cause, std::string message) { return Error(std::move(message)).caused_by(cause); }

json::Value agent_origin(const EngineLink& link) {
  json::Object origin;
  origin.set("chatId", link.chat_id() ? json::Value(*link.chat_id()) : json::Value());
  return origin;
}

std::string short_id(std::string_view id) {
  if (id.size() <= 8) return std::string(id);
  // A cut inside a character moves back: if a three-byte character fills offsets 6 to 8, the
  // result has 6 bytes.
  return std::string(id.substr(0, text::previous_char_boundary(id, 8)));
}

Error transcript_error(std::string_view detail) { return Error("transcript: " + std::string(detail)); }

}  // namespace tessarin::mcp
