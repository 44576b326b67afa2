#include "harness/opencode/read_guard.hpp"

#include "base/fs/engine_temp.hpp"
#include "harness/opencode/project_instructions.hpp"
#include "harness/opencode/requests.hpp"

namespace tessarin::harness::opencode {

Result<std::unique_ptr<instructions::HandedFile>> hand_read_guard(const env::Environment& env) {
  auto written = fs::write_engine_temp_file("opencode-read-guard", ".js", read_guard_text(), env);
  if (!written) return fail(std::move(written.error()));
  return std::make_unique<instructions::HandedFile>(std::move(*written));
}

HarnessResult<std::string> with_read_guard(const std::optional<std::string>& config, const std::string& path) {
  return with_listed(config, "plugin", {file_url(path)});
}

}  // namespace tessarin::harness::opencode
