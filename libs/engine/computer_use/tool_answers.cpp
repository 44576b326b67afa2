#include "engine/computer_use/tool_answers.hpp"

#include <algorithm>
#include <cmath>

#include "base/json/members.hpp"
#include "base/text/unicode.hpp"

namespace tessarin::engine::computer_use {

bool desktop_result_ok(const json::Value& answer) {
  const auto* ok = answer.find("ok");
  return ok && ok->is_bool() && ok->as_bool();
}

void collect_element_refs(const json::Value& value, std::vector<std::string>& refs) {
  if (value.is_array()) {
    for (const auto& item : value.as_array()) collect_element_refs(item, refs);
  } else if (value.is_object()) {
    for (auto key : {"ref_id", "ref"})
      if (const auto* v = value.find(key); v && v->is_string()) refs.push_back(v->as_string());
    for (const auto& member : value.as_object().entries) collect_element_refs(member.value, refs);
  }
}

std::optional<std::string> snapshot_id_of(std::string_view ref) {
  if (!ref.starts_with('@')) return std::nullopt;
  const auto colon = ref.find(':', 1);
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(ref.substr(1, colon - 1));
}

std::optional<AppRecord> app_from_json(const json::Value& entry) {
  const auto* name = entry.find("name");
  if (!name || !name->is_string()) return std::nullopt;
  auto pid = json::int_member(entry, "pid");
  if (!pid) return std::nullopt;
  AppRecord app{name->as_string(), std::nullopt, *pid};
  if (const auto* id = entry.find("bundle_id"); id && id->is_string()) app.bundle_id = id->as_string();
  return app;
}

std::vector<AppRecord> apps_from_answer(const json::Value& answer) {
  std::vector<AppRecord> apps;
  const auto* data = answer.find("data");
  const auto* list = data ? data->find("apps") : nullptr;
  if (list && list->is_array())
    for (const auto& entry : list->as_array())
      if (auto app = app_from_json(entry)) apps.push_back(std::move(*app));
  return apps;
}

bool app_matches(const AppRecord& app, std::string_view name) {
  return text::equals_ignoring_ascii_case(app.name, name) ||
         (app.bundle_id && text::equals_ignoring_ascii_case(*app.bundle_id, name));
}

void SnapshotRefs::remember(const AppRecord& app, const json::Value& data) {
  std::vector<std::string> refs;
  collect_element_refs(data, refs);
  for (auto& ref : refs) {
    auto id = snapshot_id_of(ref);
    if (!id) continue;
    auto it = std::find_if(snapshots_.begin(), snapshots_.end(), [&](const auto& s) { return s.id == *id; });
    if (it != snapshots_.end()) {
      it->refs.push_back(std::move(ref));
      continue;
    }
    if (snapshots_.size() == capacity) snapshots_.pop_front();
    snapshots_.push_back({std::move(*id), app, {std::move(ref)}});
  }
}

std::optional<AppRecord> SnapshotRefs::app_of(std::string_view ref) const {
  auto id = snapshot_id_of(ref);
  if (!id) return std::nullopt;
  for (const auto& s : snapshots_)
    if (s.id == *id && std::find(s.refs.begin(), s.refs.end(), ref) != s.refs.end()) return s.app;
  return std::nullopt;
}

}  // namespace tessarin::engine::computer_use
