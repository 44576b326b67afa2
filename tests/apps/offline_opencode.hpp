// The pinned OpenCode as the engine program's tests run it: offline, its
// folders in the test's home as a user who never ran it has them, no update
// and no model list fetched, its one provider the test's fake
// chat-completions API.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace tessarin::apps::testing {

// Sets `env` for `program` against the API at `base_url`; `more` is added to
// the configuration's members as it is (",\"permission\":{...}").
inline void use_offline_opencode(std::map<std::string, std::string>& env, const std::filesystem::path& home,
                                 const std::filesystem::path& program, const std::string& base_url,
                                 std::string_view more = {}) {
  const auto h = home.string();
  env["OPENCODE_EXECUTABLE"] = program.string();
  env["XDG_DATA_HOME"] = h + "/.local/share";
  env["XDG_CONFIG_HOME"] = h + "/.config";
  env["XDG_CACHE_HOME"] = h + "/.cache";
  env["XDG_STATE_HOME"] = h + "/.local/state";
  env["OPENCODE_DISABLE_AUTOUPDATE"] = "1";
  env["OPENCODE_DISABLE_MODELS_FETCH"] = "1";
  env["OPENCODE_CONFIG_CONTENT"] =
      R"({"provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"Fake","options":{"baseURL":")" + base_url +
      R"(","apiKey":"dummy"},"models":{"fake-model":{"name":"Fake Model"}}}},"model":"fake/fake-model")" +
      std::string(more) + "}";
}

}  // namespace tessarin::apps::testing
