/*
 * Turns the registry room's frames into JSON text and back, for both ends of the socket. Client
 * frames are filled into small private records whose `t` defaults to the right tag, while room
 * frames get theirs from the `ServerFrame` union. Reading a client frame goes through one record
 * holding the fields of all kinds, then into `ClientFrame`. No state is kept between calls.
 */
#include "sync/registry/frames.hpp"

#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::sync::registry_room {

namespace wire {

struct Hello {
  std::string t = "hello";
  std::optional<json::Value> cursor;
  std::string device;
};
TESSARIN_JSON_RECORD(Hello, "RegistryHello",
  (t, "t", required),
  (cursor, "cursor", nullable),
  (device, "device", required));

struct Push {
  std::string t = "push";
  std::string batch;
  std::vector<RowOp> ops;
};
TESSARIN_JSON_RECORD(Push, "RegistryPush",
  (t, "t", required),
  (batch, "batch", required),
  (ops, "ops", required));

struct Presence {
  std::string t = "presence";
  std::int64_t at = 0;
};
TESSARIN_JSON_RECORD(Presence, "RegistryPresenceOut",
  (t, "t", required),
  (at, "at", required));

// Any client frame as the room reads it.
struct Incoming {
  // Only the tag must be present; a field the frame lacks keeps its default, so a probe reads with
  // an empty `ops` and `at` 0. Which fields mean something depends on `t`.
  std::string t;
  std::optional<json::Value> cursor;
  std::string device;
  std::string batch;
  std::vector<RowOp> ops;
  std::int64_t at = 0;
};
TESSARIN_JSON_RECORD(Incoming, "RegistryClientFrame",
  (t, "t", required),
  (cursor, "cursor", nullable),
  (device, "device", defaulted),
  (batch, "batch", defaulted),
  (ops, "ops", defaulted),
  (at, "at", defaulted));

}  // namespace wire

Result<ServerFrame> read_server_frame(std::string_view text) { return json::read<ServerFrame>(text); }

std::string hello_frame(std::optional<std::uint64_t> cursor, std::string_view device) {
  wire::Hello hello;
  // Tests the optional, not the number: cursor 0 is written as 0, and only an empty one becomes
  // null.
  hello.cursor = cursor ? json::Value(*cursor) : json::Value(nullptr);
  hello.device = std::string(device);
  return json::write(hello);
}

std::string push_frame(const PendingBatch& batch) {
  wire::Push push;
  // Copied, so the pending batch stays intact for a resend.
  push.batch = batch.batch;
  push.ops = batch.ops;
  return json::write(push);
}

std::string presence_frame(std::int64_t at) {
  wire::Presence presence;
  presence.at = at;
  return json::write(presence);
}

std::string probe_frame() { return R"({"t":"probe"})"; }

// The server structs hold no tag of their own; wrapping them in `ServerFrame` is what adds "t".
std::string state_frame(const server::State& state) { return json::write(ServerFrame{state}); }
std::string rows_frame(const server::Rows& rows) { return json::write(ServerFrame{rows}); }
std::string ack_frame(const server::Ack& ack) { return json::write(ServerFrame{ack}); }
std::string server_presence_frame(const server::Presence& presence) { return json::write(ServerFrame{presence}); }

Result<ClientFrame> read_client_frame(std::string_view text) {
  auto incoming = json::read<wire::Incoming>(text);
  if (!incoming) return fail(std::move(incoming.error()));
  ClientFrame frame;
  frame.t = std::move(incoming->t);
  // Null or any other kind, such as a string, leaves the cursor empty without failing the read.
  if (incoming->cursor && incoming->cursor->kind() == json::Kind::UInt) frame.cursor = incoming->cursor->as_uint();
  frame.device = std::move(incoming->device);
  frame.batch = std::move(incoming->batch);
  frame.ops = std::move(incoming->ops);
  frame.at = incoming->at;
  return frame;
}

}  // namespace tessarin::sync::registry_room
