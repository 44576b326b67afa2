#include "engine/automations/trigger_state.hpp"

#include "base/bytes/sha256.hpp"
#include "base/fs/read_file.hpp"
#include "base/log/log.hpp"
#include "engine/automations/automation_store.hpp"

namespace tessarin::engine::automations {

constexpr std::string_view log_target = "tessarin_engine::automations::triggers";

std::filesystem::path state_file_path(const std::filesystem::path& folder, std::string_view kind,
                                      std::string_view key) {
  const std::string digest = bytes::sha256_hex(key);
  return folder / (std::string(kind) + "-" + digest.substr(0, 16) + ".json");
}

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
  auto text = fs::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

Result<void> write_state_file(const std::filesystem::path& path, std::string_view text) {
  auto written = write_store_file(path, text);
  if (!written)
    LOG_WARN(log_target, "automation trigger state not saved", {"path", path.string()},
             {"error", written.error().message()});
  return written;
}

}  // namespace tessarin::engine::automations
