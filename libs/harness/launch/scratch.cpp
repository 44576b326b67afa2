/*
 * Creates folders through the engine's temp-dir helper and deletes them with retries, since a
 * process still writing into the tree can make a single removal pass fail.
 */
#include "harness/launch/scratch.hpp"

#include "base/fs/engine_temp.hpp"
#include "base/log/log.hpp"

namespace tessarin::harness::scratch {

constexpr std::string_view log_target = "tessarin_harness::scratch";

Result<std::filesystem::path> create_dir(std::string_view label, const env::Environment& env) {
  return fs::make_engine_temp_dir(label, env);
}

void remove_dir(const std::filesystem::path& path, const rt::Clock& clock) {
  constexpr int attempts = 10;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    if (attempt == attempts) {
      LOG_WARN(log_target, "could not remove adapter scratch directory", {"path", path.string()},
               {"error", ec.message()});
      return;
    }
    // Reached only between tries, so ten failures cost nine sleeps, 450 ms in all, before the
    // warning.
    clock.sleep_blocking(std::chrono::milliseconds(50));
  }
}

}  // namespace tessarin::harness::scratch
