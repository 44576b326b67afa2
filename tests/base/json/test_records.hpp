// Records the codec tests read and write: small, but covering every field
// type, presence, union form and record option.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"

namespace tessarin::json {
// Shows values as JSON text in test failures.
inline void PrintTo(const Value& value, std::ostream* out) { *out << write(value); }
}  // namespace tessarin::json

namespace codec_test {

using tessarin::json::OrderedMap;
using tessarin::json::Value;

struct Inner {
  std::string id;
  friend bool operator==(const Inner&, const Inner&) = default;
};
TESSARIN_JSON_RECORD(Inner, "Inner", (id, "id", required));

// One field of each presence.
struct Sample {
  std::string device_id;
  std::optional<std::string> label;
  std::uint16_t port = 8080;
  std::optional<bool> verbose;
  friend bool operator==(const Sample&, const Sample&) = default;
};
TESSARIN_JSON_RECORD(Sample, "Sample",
                     (device_id, "deviceId", required),
                     (label, "label", optional),
                     (port, "port", defaulted),
                     (verbose, "verbose", default_absent));

struct AllDefaults {
  std::uint16_t a = 7;
  std::optional<std::string> b;
  bool c = true;
  friend bool operator==(const AllDefaults&, const AllDefaults&) = default;
};
TESSARIN_JSON_RECORD(AllDefaults, "AllDefaults", (a, "a", defaulted), (b, "b", default_absent), (c, "c", defaulted));

struct OptionalFirst {
  std::optional<std::string> a;
  std::string b;
};
TESSARIN_JSON_RECORD(OptionalFirst, "OptionalFirst", (a, "a", optional), (b, "b", required));

struct OneField {
  std::string only;
};
TESSARIN_JSON_RECORD(OneField, "OneField", (only, "only", required));

// Every scalar and container type word.
struct Numbers {
  std::optional<std::uint8_t> u8;
  std::optional<std::uint16_t> u16;
  std::optional<std::uint32_t> u32;
  std::optional<std::uint64_t> u64;
  std::optional<std::uint64_t> size;
  std::optional<std::int32_t> i32;
  std::optional<std::int64_t> i64;
  std::optional<float> f32;
  std::optional<double> f64;
  std::optional<bool> flag;
  std::optional<std::string> text;
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::int64_t>> map;
  std::optional<Value> any;
  std::optional<Inner> inner;
};
TESSARIN_JSON_RECORD(Numbers, "Numbers",
                     (u8, "u8", default_absent),
                     (u16, "u16", default_absent),
                     (u32, "u32", default_absent),
                     (u64, "u64", default_absent),
                     (size, "size", default_absent, usize),
                     (i32, "i32", default_absent),
                     (i64, "i64", default_absent),
                     (f32, "f32", default_absent),
                     (f64, "f64", default_absent),
                     (flag, "flag", default_absent),
                     (text, "text", default_absent),
                     (list, "list", default_absent),
                     (map, "map", default_absent),
                     (any, "any", default_absent),
                     (inner, "inner", default_absent));

struct Nested {
  Inner inner;
  bool strict = false;
};
TESSARIN_JSON_RECORD(Nested, "Nested", (inner, "inner", required), (strict, "strict", defaulted));

enum class Gear { Drive, Park };
TESSARIN_JSON_ENUM(Gear, (Drive, "drive"), (Park, "park"));

enum class Lone : std::uint8_t { Only };
TESSARIN_JSON_ENUM(Lone, (Only, "only"));

enum class Harness : std::int16_t { ClaudeCode, Codex, Cursor, Devin, Grok, Hermes, Pi, Opencode, Antigravity, Mock };
TESSARIN_JSON_ENUM(Harness,
                   (ClaudeCode, "claude-code"), (Codex, "codex"), (Cursor, "cursor"), (Devin, "devin"),
                   (Grok, "grok"), (Hermes, "hermes"), (Pi, "pi"), (Opencode, "opencode"),
                   (Antigravity, "antigravity"), (Mock, "mock"));

struct Car {
  Gear gear = Gear::Park;
  std::optional<Harness> harness;
};
TESSARIN_JSON_RECORD(Car, "Car", (gear, "gear", required), (harness, "harness", optional));

// An internally tagged union, and one held back inside it.
struct RunCommand {
  std::string request;
  std::string message_id;
};
TESSARIN_JSON_RECORD(RunCommand, "Run", (request, "request", required), (message_id, "messageId", required));
struct Steer {
  std::string prompt;
  std::optional<Gear> gear;
};
TESSARIN_JSON_RECORD(Steer, "Steer", (prompt, "prompt", required), (gear, "gear", default_absent));
struct Interrupt {
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
TESSARIN_JSON_RECORD(Interrupt, "Interrupt");
struct RespondInput {
  std::string request_id;
  std::vector<std::string> answers;
};
TESSARIN_JSON_RECORD(RespondInput, "RespondInput",
                     (request_id, "requestId", required), (answers, "answers", required));

struct Command : std::variant<RunCommand, Steer, Interrupt, RespondInput> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Command, "Command", "kind",
                    (RunCommand, "run"), (Steer, "steer"), (Interrupt, "interrupt"), (RespondInput, "respondInput"));

struct Wrap {
  Command command;
};
TESSARIN_JSON_RECORD(Wrap, "Wrap", (command, "command", required));
struct Relay {
  Wrap wrap;
  Gear gear = Gear::Drive;
};
TESSARIN_JSON_RECORD(Relay, "Relay", (wrap, "wrap", required), (gear, "gear", defaulted));
struct Outer : std::variant<Relay, Interrupt> {
  using variant::variant;
};
TESSARIN_JSON_UNION(Outer, "Outer", "op", (Relay, "relay"), (Interrupt, "stop"));

// A record that refuses unknown keys, and one field with a second key.
struct Strict {
  std::string lease;
  std::optional<std::string> negotiation_id;
  bool muted = false;
};
TESSARIN_JSON_RECORD_WITH(Strict, "Confirm", deny_unknown,
                          (lease, "lease", required),
                          (negotiation_id, "negotiationId", optional, alias("negotiation_id")),
                          (muted, "muted", defaulted));
struct StrictPair {
  std::string host_device_id;
  std::string voice;
};
TESSARIN_JSON_RECORD_WITH(StrictPair, "Lease", deny_unknown,
                          (host_device_id, "hostDeviceId", required), (voice, "voice", required));

// Flattened parts: a group of fields, and a map that collects the rest.
struct Target {
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::uint32_t depth = 0;
};
TESSARIN_JSON_RECORD(Target, "Target",
                     (chat_id, "chatId", optional), (space_id, "spaceId", optional), (depth, "depth", defaulted));
struct FileRequest {
  std::string path;
  Target target;
};
TESSARIN_JSON_RECORD(FileRequest, "FileRequest", (path, "path", required), (target, "target", flatten));
struct Extras {
  std::string name;
  OrderedMap<Value> rest;
};
TESSARIN_JSON_RECORD(Extras, "Extras", (name, "name", required), (rest, "rest", flatten));

// An untagged union.
struct TextOrList : std::variant<std::string, std::vector<std::string>> {
  using variant::variant;
};
TESSARIN_JSON_UNTAGGED(TextOrList, "TextOrList");
struct Query {
  TextOrList pattern;
};
TESSARIN_JSON_RECORD(Query, "Query", (pattern, "pattern", required));

// Frame-like records: a null kept apart from absence, fields left out when
// they hold their default, and a registry row that writes null for absence.
struct ClientFrame {
  std::uint64_t id = 0;
  std::optional<std::string> method;
  Value params;
  bool cancel = false;
};
TESSARIN_JSON_RECORD(ClientFrame, "ClientFrame",
                     (id, "id", required),
                     (method, "method", optional),
                     (params, "params", defaulted, skip_default),
                     (cancel, "cancel", defaulted, skip_default));
struct ServerFrame {
  std::uint64_t id = 0;
  std::optional<Value> ok;
  std::optional<std::string> err;
  std::optional<Value> item;
  bool done = false;
};
TESSARIN_JSON_RECORD(ServerFrame, "ServerFrame",
                     (id, "id", required),
                     (ok, "ok", nullable),
                     (err, "err", default_absent),
                     (item, "item", nullable),
                     (done, "done", defaulted, skip_default));
struct Row {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::int64_t> archived_at;
};
TESSARIN_JSON_RECORD_WITH(Row, "Row", write_nulls,
                          (id, "id", required), (title, "title", optional), (archived_at, "archivedAt", optional));
struct Measure {
  float height = 0;
  double width = 0;
  std::vector<float> marks;
};
TESSARIN_JSON_RECORD(Measure, "Measure",
                     (height, "height", required), (width, "width", required), (marks, "marks", defaulted));

// A type read from a string by its own rule.
struct Port {
  std::uint16_t number = 0;
  friend bool operator==(const Port&, const Port&) = default;
};
inline tessarin::Result<Port> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(text)) > 65535)
    return tessarin::fail("invalid port `" + std::string(text) + "`");
  return Port{static_cast<std::uint16_t>(std::stoul(std::string(text)))};
}
inline std::string format_port(const Port& port) { return std::to_string(port.number); }
TESSARIN_JSON_TEXT(Port, parse_port, format_port);
struct Endpoint {
  std::string host;
  std::optional<Port> port;
};
TESSARIN_JSON_RECORD(Endpoint, "Endpoint", (host, "host", required), (port, "port", optional));

}  // namespace codec_test
