// The user's preferences about agent kinds, as `harness-prefs.json` holds
// them and the harness registry keeps them: the kinds switched off and the
// agent (and model) that writes chat titles. `enabled` is the older form of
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
// null `disabled` or `titles` makes the file invalid.
struct HarnessPrefs {
  std::vector<HarnessKind> disabled;  // in the order they were switched off
  TitleSettings titles;
  std::optional<std::vector<HarnessKind>> enabled;
  friend bool operator==(const HarnessPrefs&, const HarnessPrefs&) = default;
};
TESSARIN_JSON_RECORD(HarnessPrefs, "HarnessPrefs", (disabled, "disabled", defaulted), (titles, "titles", defaulted),
                     (enabled, "enabled", default_absent));

}  // namespace tessarin::harness
