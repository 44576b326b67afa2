// The pinned Claude Code kept offline: it speaks only to a fake Messages API
// at `base_url`, retries nothing, and checks for no update and sends no
// telemetry.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace tessarin::test {

inline void use_offline_claude_code(std::map<std::string, std::string>& env, const std::filesystem::path& program,
                                    const std::string& base_url) {
  env["CLAUDE_CODE_EXECUTABLE"] = program.string();
  env["ANTHROPIC_BASE_URL"] = base_url;
  env["ANTHROPIC_API_KEY"] = "sk-ant-test-key";
  env["CLAUDE_CODE_MAX_RETRIES"] = "0";
  env["DISABLE_AUTOUPDATER"] = "1";
  env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  env["DISABLE_TELEMETRY"] = "1";
}

}  // namespace tessarin::test
