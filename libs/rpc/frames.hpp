// The two JSON frames of the local RPC channel: ClientFrame (calls and
// cancellations, towards the engine) and ServerFrame (results, errors,
// stream items and stream ends, back to the caller). The same forms travel
// inside device-room frames and over paired-device links.
//
// A transport message may hold several frames, one per line; every reader
// splits it with for_each_frame_text. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace tessarin::rpc {

struct ClientFrame {
  std::uint64_t id = 0;
  std::optional<std::string> method;
  json::Value params;  // null when not given
  bool cancel = false;
  // Set by a caller that may send the same call again after its connection
  // was cut: a receiver that remembers it answers the resend with the first
  // call's outcome. Receivers that don't know the member skip it.
  std::optional<std::string> resend_key;

  bool is_cancel() const noexcept { return cancel; }
  bool is_call() const noexcept { return !cancel && method.has_value(); }

  friend bool operator==(const ClientFrame&, const ClientFrame&) = default;
};
TESSARIN_JSON_RECORD(ClientFrame, "ClientFrame",
                     (id, "id", required),
                     (method, "method", default_absent),
                     (params, "params", defaulted, skip_default),
                     (cancel, "cancel", defaulted, skip_default),
                     (resend_key, "resendKey", default_absent));

// The engine sets exactly one of ok, err, item and done in a frame it
// writes; `ok` and `item` tell an absent key from a present null.
struct ServerFrame {
  std::uint64_t id = 0;
  std::optional<json::Value> ok;
  std::optional<std::string> err;
  std::optional<json::Value> item;
  bool done = false;

  static ServerFrame ok_frame(std::uint64_t id, json::Value value) { return {id, std::move(value), {}, {}, false}; }
  static ServerFrame err_frame(std::uint64_t id, std::string text) { return {id, {}, std::move(text), {}, false}; }
  static ServerFrame item_frame(std::uint64_t id, json::Value value) { return {id, {}, {}, std::move(value), false}; }
  static ServerFrame done_frame(std::uint64_t id) { return {id, {}, {}, {}, true}; }

  friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};
TESSARIN_JSON_RECORD(ServerFrame, "ServerFrame",
                     (id, "id", required),
                     (ok, "ok", nullable),
                     (err, "err", default_absent),
                     (item, "item", nullable),
                     (done, "done", defaulted, skip_default));

// One compact line: {"id":12,"method":"ListRepos","params":{}} or
// {"id":12,"cancel":true}.
std::string write_client_frame(const ClientFrame& frame);
// The same text as write_client_frame for a call frame, written straight
// from its parts (the client's hot path: no frame record to build).
std::string write_call_frame(std::uint64_t id, std::string_view method, const json::Value& params,
                             std::optional<std::string_view> resend_key = std::nullopt);
// One compact line: {"id":12,"ok":{}}, {"id":9,"done":true} ...
std::string write_server_frame(const ServerFrame& frame);
// The same text as write_server_frame for an `ok`, an `item` or an `err`
// frame, written straight from its parts (the server's hot path: no frame
// record to build, no copy of the value).
std::string write_ok_frame(std::uint64_t id, const json::Value& value);
std::string write_item_frame(std::uint64_t id, const json::Value& value);
std::string write_err_frame(std::uint64_t id, std::string_view text);

// Reads one frame text (object or array form); the error is the reader's
// message.
Result<ClientFrame> read_client_frame(std::string_view text, json::Utf8 text_utf8 = json::Utf8::unchecked);
Result<ServerFrame> read_server_frame(std::string_view text);

// Calls `each` with every frame text of one transport message: the message
// split at line feeds, each piece trimmed of Unicode white space, empty
// pieces skipped.
// Splits the next frame text off `rest`; nullopt when none is left.
std::optional<std::string_view> next_frame_text(std::string_view& rest);
void for_each_frame_text(std::string_view message, const std::function<void(std::string_view)>& each);

}  // namespace tessarin::rpc
