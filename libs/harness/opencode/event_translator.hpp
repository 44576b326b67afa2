// The newer route set's event vocabulary ({"type", "data"}: executions,
// steps, text, reasoning and tool events) turned into the older one
// ({"type", "properties"}: message and part snapshots, session status) that
// the decoder reads. Part ids are computed from each event alone, so the
// started, delta and ended events of one part name the same part.
//
// The two tables belong to one event-stream connection and are used by its
// reader task alone, one event at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace tessarin::harness::opencode {

struct ToolPartKey {
  std::string session_id;
  std::string message_id;
  std::string id;
  friend bool operator==(const ToolPartKey&, const ToolPartKey&) = default;
};

struct ToolPartKeyHash {
  std::size_t operator()(const ToolPartKey& key) const noexcept;
};

// The tool name of every tool call in flight.
using ToolNameTable = std::unordered_map<ToolPartKey, std::string, ToolPartKeyHash>;
// Session id → (providerID, modelID) of its current step.
using SessionModelTable = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// Past this many entries the reader gives up the connection (tools) or
// forgets the models (sessions).
inline constexpr std::size_t translator_table_limit = 4096;

// "m1:t0", "m1:r2": message id, a kind letter, the ordinal.
std::string text_part_id(const json::Value& data, char letter);

// The older-vocabulary events of one newer event, in order; possibly none.
std::vector<json::Value> dispatch_event(json::Value event, ToolNameTable& tools, SessionModelTable& models);

}  // namespace tessarin::harness::opencode
