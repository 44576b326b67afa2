// The user's preferences about agent kinds, as `harness-prefs.json` holds
// them and the harness registry keeps them: the kinds switched off, the
// agent (and model) that writes chat titles and the projects whose own
// agent settings are on. `enabled` is the older form of
// the same choice (the kinds switched on); it lives only between reading an
// older file and converting it, and is never written.
//
// Plain records, declared here once with their JSON form; no state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "proto/harness_kind.hpp"

namespace tessarin::harness {

using proto::HarnessKind;

// Both absent means the default title agent.
struct TitleSettings {
  std::optional<HarnessKind> harness;
  std::optional<std::string> model;
  friend bool operator==(const TitleSettings&, const TitleSettings&) = default;
};
TESSARIN_JSON_RECORD(TitleSettings, "TitleSettings", (harness, "harness", default_absent, write_null),
                     (model, "model", default_absent, write_null));

// Every key may be left out, in the object and in the array form alike; a
// null `disabled` or `titles` makes the file invalid. `project_settings`:
// the project folders (canonical) whose own agent settings the user turned
// on, so that the agent programs of chats there read the hooks, MCP servers
// and plugins those files name.
struct HarnessPrefs {
  std::vector<HarnessKind> disabled;  // in the order they were switched off
  TitleSettings titles;
  std::optional<std::vector<HarnessKind>> enabled;
  std::vector<std::string> project_settings;
  friend bool operator==(const HarnessPrefs&, const HarnessPrefs&) = default;
};
TESSARIN_JSON_RECORD(HarnessPrefs, "HarnessPrefs", (disabled, "disabled", defaulted), (titles, "titles", defaulted),
                     (enabled, "enabled", default_absent),
                     (project_settings, "projectSettings", defaulted, skip_default));

}  // namespace tessarin::harness
