/*
 * Resolves the id to authenticate with on an Antigravity server and picks the version out of the
 * server's printed text. A settings file becomes a pair of the type as written and the method id
 * it maps to; when that pair exists it replaces the caller's default, and the winner is checked
 * against the ids in the server's reply. No state is kept between calls.
 */
#include "harness/acp/antigravity_signin.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/fs/read_file.hpp"
#include "base/text/unicode.hpp"
#include "harness/acp/hjson.hpp"
#include "harness/discovery/semver.hpp"

namespace tessarin::harness::acp {

// There is no fallback: a configured method that the server does not list is an error even when
// the default would have matched.
HarnessResult<std::string> choose_antigravity_auth_method(const json::Value& initialize_reply,
                                                          const std::string& default_method,
                                                          const std::optional<AntigravityAuthSettings>& settings) {
  std::vector<std::string> ids;
  // Entries without a string `id` are skipped. If `authMethods` is missing or not an array, `ids`
  // stays empty and the call ends in the error below.
  if (const auto* methods = initialize_reply.find("authMethods"); methods != nullptr && methods->is_array())
    for (const auto& method : methods->as_array())
      if (const auto* id = method.find("id"); id != nullptr && id->is_string()) ids.push_back(id->as_string());
  const auto wanted = settings ? settings->method_id : default_method;
  if (std::find(ids.begin(), ids.end(), wanted) != ids.end()) return wanted;
  std::string listed;
  for (const auto& id : ids) listed += (listed.empty() ? "" : ", ") + id;
  // Shows `written`, so a user who configured "vertex-ai" sees that word and not "agent-platform".
  return harness_fail(HarnessError::protocol(
      fmt::format("Antigravity's {} auth method {} is not advertised by the server; available methods: {}",
                  settings ? "configured" : "default", settings ? settings->written : default_method, listed)));
}

std::optional<AntigravityAuthSettings> auth_settings_from_type(std::string type) {
  auto method = type == "vertex-ai" ? std::string("agent-platform") : type;
  return AntigravityAuthSettings{std::move(type), std::move(method)};
}

HarnessResult<std::optional<AntigravityAuthSettings>> read_antigravity_auth_settings(
    const std::filesystem::path& settings_file) {
  auto text = fs::read_file_if_exists(settings_file);
  if (!text)
    return harness_fail(HarnessError::protocol(fmt::format("could not read Antigravity auth settings at {}: {}",
                                                           settings_file.string(), text.error().message())));
  // The outer result carries failures, the inner optional carries absence.
  if (!*text) return std::optional<AntigravityAuthSettings>{};
  auto parsed = parse_hjson(**text);
  if (!parsed)
    return harness_fail(HarnessError::protocol(fmt::format("could not parse Antigravity auth settings at {}: {}",
                                                           settings_file.string(), parsed.error().message())));
  // A root or `auth` that is not an object counts as unset; a non-null `type` of the wrong kind is
  // an error.
  const auto* auth = parsed->is_object() ? parsed->find("auth") : nullptr;
  const auto* type = auth && auth->is_object() ? auth->find("type") : nullptr;
  if (!type || type->is_null()) return std::optional<AntigravityAuthSettings>{};
  if (!type->is_string())
    return harness_fail(HarnessError::protocol(fmt::format("could not parse Antigravity auth settings at {}: {}",
                                                           settings_file.string(), "auth.type is not a string")));
  return auth_settings_from_type(type->as_string());
}

std::optional<std::string> server_version_from_output(std::string_view output) {
  constexpr std::string_view label = "Build label: ";
  constexpr std::string_view server_prefix = "agy_acp_server_";
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = text::trim(output.substr(0, end));
    if (line.starts_with(label)) {
      auto rest = line.substr(label.size());
      // "Build label: agy_acp_server_1.2.3" leaves "1.2.3". A label line that does not parse does
      // not end the search.
      if (rest.starts_with(server_prefix)) rest.remove_prefix(server_prefix.size());
      if (SemVer::parse(rest)) return std::string(rest);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace tessarin::harness::acp
