// Readers of the desktop tool's answers (one JSON object per run): whether
// it says success, the apps and windows it lists, and the memory of the
// element refs its snapshots hand out, with the app each came from, so that
// a later request on a ref is held to that app.
//
// Pure readers that never fail (an entry of the wrong shape is skipped);
// the ref memory lives in the controller's state, under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "engine/computer_use/off_limits.hpp"

namespace tessarin::engine::computer_use {

// True only when the answer is an object whose `ok` is the boolean true.
bool desktop_result_ok(const json::Value& answer);

// Every string under a `ref_id` or `ref` key, depth first in document order.
void collect_element_refs(const json::Value& value, std::vector<std::string>& refs);

// The id of the snapshot a ref comes from: the text between "@" and the
// first ":"; nothing for a ref without both.
std::optional<std::string> snapshot_id_of(std::string_view ref);

// An app of a list-apps answer: `name` a string, `pid` an integer.
std::optional<AppRecord> app_from_json(const json::Value& entry);
// The apps of `data.apps` in a list-apps answer (none when missing).
std::vector<AppRecord> apps_from_answer(const json::Value& answer);
// `name` names the app: its name or bundle id, ASCII case folded.
bool app_matches(const AppRecord& app, std::string_view name);

struct RememberedSnapshot {
  std::string id;
  AppRecord app;
  std::vector<std::string> refs;
};

// The snapshots whose refs the current owner was handed, oldest first.
class SnapshotRefs {
public:
  static constexpr std::size_t capacity = 64;
  void remember(const AppRecord& app, const json::Value& data);
  // The app of the oldest snapshot that handed out exactly this ref.
  std::optional<AppRecord> app_of(std::string_view ref) const;
  std::size_t size() const noexcept { return snapshots_.size(); }
  void clear() noexcept { snapshots_.clear(); }

private:
  std::deque<RememberedSnapshot> snapshots_;
};

// Window id → the app of that window, as list-windows showed the owner.
using WindowTable = std::map<std::string, AppRecord>;

}  // namespace tessarin::engine::computer_use
