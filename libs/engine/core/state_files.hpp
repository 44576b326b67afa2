// The small state files the engine open reads: the harness preferences (the
// usage-limit resumes are the sessions domain's, the worktree settings and
// project actions the repository domain's, engine/repos/). Each loader
// says what a missing, unreadable or invalid file gives; none rewrites it.
// The harness preferences are also written here: once at open when the file
// still has the older form, and after every change of them.
//
// Blocking calls; pure apart from the file reads and writes and log events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/lifetime/settings.hpp"
#include "harness/registry/harness_prefs.hpp"

namespace tessarin::engine {

// `harness-prefs.json` in the data folder; the harness registry keeps them.
using harness::HarnessPrefs;
using harness::TitleSettings;

// Defaults when the file is missing, unreadable or invalid; nothing logged,
// and the file stays as it is until the next save.
HarnessPrefs load_harness_prefs(const std::filesystem::path& data_dir);

// Converts the older form. When `prefs` carries `enabled`, `disabled`
// becomes every kind of `registered` (the harness registry's kinds, in its
// order) except the mock and the kinds `enabled` names, `enabled` is dropped
// and the file is saved in the current form. Tells whether it converted.
bool migrate_harness_prefs(const std::filesystem::path& data_dir, HarnessPrefs& prefs,
                           const std::vector<HarnessKind>& registered);

// Replaces `harness-prefs.json` atomically (0600) with `disabled` and
// `titles`, pretty-printed. A failure is logged ("harness-prefs save
// failed") and leaves the previous file; the caller's preferences stay as
// they are, so the next save writes them.
void save_harness_prefs(const std::filesystem::path& data_dir, const HarnessPrefs& prefs);

// Reads the file, lets `change` alter one part of it and saves it, as one
// step against every other save of this process: the title settings and
// the disabled kinds are saved apart, from different threads, and neither
// may undo the other. A failed write is logged as a save's and returned;
// the file stays as it was.
Result<void> update_harness_prefs(const std::filesystem::path& data_dir,
                                  const std::function<void(HarnessPrefs&)>& change);

}  // namespace tessarin::engine
