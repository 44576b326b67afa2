#include "engine/core/state_files.hpp"

#include <algorithm>
#include <mutex>

#include "base/fs/atomic_write.hpp"
#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"

namespace tessarin::engine {

constexpr std::string_view log_target = "tessarin_engine::harness_prefs";

namespace {

constexpr std::string_view harness_prefs_file = "harness-prefs.json";

}  // namespace

HarnessPrefs load_harness_prefs(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(data_dir / harness_prefs_file);
  if (!text) return {};
  auto prefs = json::read<HarnessPrefs>(std::string_view(*text));
  return prefs ? std::move(*prefs) : HarnessPrefs{};
}

bool migrate_harness_prefs(const std::filesystem::path& data_dir, HarnessPrefs& prefs,
                           const std::vector<HarnessKind>& registered) {
  if (!prefs.enabled) return false;
  auto enabled = std::move(*prefs.enabled);
  prefs.enabled.reset();
  // The list read beside `enabled` is replaced, not merged.
  prefs.disabled.clear();
  for (auto kind : registered) {
    if (kind == HarnessKind::Mock || std::ranges::find(enabled, kind) != enabled.end()) continue;
    prefs.disabled.push_back(kind);
  }
  save_harness_prefs(data_dir, prefs);
  return true;
}

namespace {
std::mutex& harness_prefs_mutex() {
  static std::mutex mu;
  return mu;
}

Result<void> write_harness_prefs(const std::filesystem::path& data_dir, const HarnessPrefs& prefs) {
  // Only the current form is ever written: everything but the older
  // form's list of enabled programs.
  HarnessPrefs current = prefs;
  current.enabled.reset();
  auto r = fs::write_file_atomic(data_dir / harness_prefs_file, json::write(current, json::Format::Pretty));
  if (!r) LOG_WARN(log_target, "harness-prefs save failed", {"error", r.error().chain_text()});
  return r;
}
}  // namespace

void save_harness_prefs(const std::filesystem::path& data_dir, const HarnessPrefs& prefs) {
  std::lock_guard lock(harness_prefs_mutex());
  [[maybe_unused]] auto logged = write_harness_prefs(data_dir, prefs);
}

Result<void> update_harness_prefs(const std::filesystem::path& data_dir,
                                  const std::function<void(HarnessPrefs&)>& change) {
  std::lock_guard lock(harness_prefs_mutex());
  auto prefs = load_harness_prefs(data_dir);
  change(prefs);
  return write_harness_prefs(data_dir, prefs);
}

}  // namespace tessarin::engine
