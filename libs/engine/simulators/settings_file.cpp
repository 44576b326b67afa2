/*
 * Loads, saves and patches the simulator settings. Reading never reports an error: a missing,
 * malformed or mistyped file gives default settings, while a failed save is returned to the
 * caller.
 */
#include "engine/simulators/settings_file.hpp"

#include <cstdio>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/json/parse.hpp"

namespace tessarin::engine::simulators {

SimulatorSettings read_settings_file(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(data_dir / settings_file_name);
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  // Read again from the text, where a repeated key is an error.
  auto settings = json::read<SimulatorSettings>(*text);
  if (!settings) return {};
  return *settings;
}

Result<void> save_settings_file(const std::filesystem::path& data_dir, const SimulatorSettings& settings) {
  auto written = fs::write_file_atomic(data_dir / settings_file_name, json::write(settings, json::Format::Pretty));
  if (!written) return fail(Error::io(written.error()));
  return {};
}

// Works on a copy and saves nothing. The new `enabled` is settled first because agent access
// depends on it: a patch with enabled false and agent_access true gives both off, and one with
// only enabled true keeps the current agent access.
SimulatorSettings apply_settings_patch(const SimulatorSettings& current, const SettingsPatch& patch) {
  SimulatorSettings next;
  next.enabled = patch.enabled.value_or(current.enabled);
  if (patch.agent_access)
    next.agent_access = *patch.agent_access && next.enabled;
  else
    next.agent_access = patch.enabled == false ? false : current.agent_access;
  next.onboarding_completed = patch.onboarding_completed.value_or(current.onboarding_completed);
  return next;
}

}  // namespace tessarin::engine::simulators
