#include "engine/repos/git_confinement.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tessarin::engine::repos {

namespace {

struct KeyParts {
  std::string_view section;
  std::string_view subsection;
  std::string_view name;
};

KeyParts split_key(std::string_view key) {
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  if (first == last) return {key.substr(0, first), {}, key.substr(first + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

bool is_filter_command(const KeyParts& k) {
  return k.section == "filter" && !k.subsection.empty() &&
         (k.name == "clean" || k.name == "smudge" || k.name == "process");
}

bool is_credential_helper(const KeyParts& k) { return k.section == "credential" && k.name == "helper"; }

// A command line for core.sshCommand that does what git does without one:
// GIT_SSH when the engine was given it, else ssh from PATH.
std::string default_ssh(const env::Environment& base) {
  auto program = base.non_empty("GIT_SSH");
  if (!program) return "ssh";
  std::string quoted = "'";
  for (char c : *program) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// For a single-valued setting that names a program: what it becomes when only
// the repository sets it (git's behaviour without it). None for any other
// setting.
std::optional<std::string> program_default(const KeyParts& k, FilterUse filters, const env::Environment& base) {
  if (k.section == "core" && k.subsection.empty()) {
    if (k.name == "sshcommand") return default_ssh(base);
    // No askpass program: git fails the prompt (terminal prompts are off).
    if (k.name == "askpass") return std::string();
    // A program that lists nothing: the alternates' refs are not advertised.
    if (k.name == "alternaterefscommand") return std::string("true");
  }
  // Git LFS runs these for the user's filter.
  if (k.section == "lfs" && k.subsection.starts_with("customtransfer.") && k.name == "path") return std::string();
  if (k.section == "lfs" && k.subsection.starts_with("extension.") && (k.name == "clean" || k.name == "smudge"))
    return std::string();
  if (filters == FilterUse::users && is_filter_command(k)) return std::string();
  return std::nullopt;
}

// The documented spelling of a listed key, for a refusal's text.
std::string shown_key(const KeyParts& k, std::string_view name) {
  return fmt::format("{}.{}.{}", k.section, k.subsection, name);
}

void push_unique(std::vector<std::string>& list, std::string_view item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

}  // namespace

std::vector<GitSetting> parse_git_settings(std::string_view listed) {
  std::vector<GitSetting> settings;
  while (!listed.empty()) {
    auto scope_end = listed.find('\0');
    if (scope_end == std::string_view::npos) break;
    auto entry_end = listed.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) entry_end = listed.size();
    auto entry = listed.substr(scope_end + 1, entry_end - scope_end - 1);
    auto newline = entry.find('\n');
    GitSetting setting{std::string(listed.substr(0, scope_end)), std::string(entry.substr(0, newline)), {}};
    if (newline != std::string_view::npos) setting.value = std::string(entry.substr(newline + 1));
    else setting.bare = true;
    settings.push_back(std::move(setting));
    listed = entry_end < listed.size() ? listed.substr(entry_end + 1) : std::string_view();
  }
  return settings;
}

bool user_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

Result<GitConfinement> confine_settings(const std::vector<GitSetting>& settings, FilterUse filters,
                                        bool reaches_remotes, const env::Environment& base) {
  GitConfinement out;
  // A partial clone fetches the objects it lacks in any command.
  const bool fetches = reaches_remotes || std::any_of(settings.begin(), settings.end(), [](const GitSetting& s) {
    auto k = split_key(s.key);
    return (k.section == "extensions" && k.name == "partialclone") ||
           (k.section == "remote" && k.name == "promisor" && s.value == "true");
  });
  // Keys the repository's scopes set, in the order git lists them.
  std::vector<std::string> repository_keys;
  bool repository_helper = false;
  bool repository_proxy = false;
  for (const auto& setting : settings) {
    if (user_scope(setting.scope)) continue;
    auto k = split_key(setting.key);
    if (reaches_remotes && k.section == "url" && k.name == "insteadof")
      return fail(fmt::format(
          "refusing to fetch: {} is set in the repository's own git configuration ({}); the engine's git takes "
          "URL rewrites only from your global or system configuration",
          shown_key(k, "insteadOf"), setting.scope));
    // Git takes the first upload-pack it reads, and the user's files come
    // first: no later setting undoes the repository's.
    if (fetches && k.section == "remote" && !k.subsection.empty() && k.name == "uploadpack")
      return fail(fmt::format(
          "refusing to {}: {} is set in the repository's own git configuration ({}); the engine's git runs "
          "an upload-pack program only from your global or system configuration",
          reaches_remotes ? "fetch" : "run git in a partial clone", shown_key(k, "uploadpack"), setting.scope));
    if (is_credential_helper(k)) repository_helper = true;
    if (k.section == "core" && k.subsection.empty() && k.name == "gitproxy") repository_proxy = true;
    push_unique(repository_keys, setting.key);
  }

  std::vector<std::string> emptied_drivers;
  for (const auto& key : repository_keys) {
    auto k = split_key(key);
    auto fallback = program_default(k, filters, base);
    if (!fallback) continue;
    // Single-valued: the last value wins, so the user's last one is given again.
    std::optional<std::string> users;
    for (const auto& setting : settings)
      if (setting.key == key && user_scope(setting.scope)) users = setting.value;
    if (!users && is_filter_command(k)) push_unique(emptied_drivers, k.subsection);
    out.config.emplace_back(key, users ? std::move(*users) : std::move(*fallback));
  }
  for (const auto& driver : emptied_drivers) out.config.emplace_back(fmt::format("filter.{}.required", driver), "false");

  if (repository_helper) {
    // Helpers form a list that an empty value clears: cleared, then the
    // user's helpers again in git's order (URL-scoped ones too).
    out.config.emplace_back("credential.helper", "");
    for (const auto& setting : settings)
      if (user_scope(setting.scope) && is_credential_helper(split_key(setting.key)))
        out.config.emplace_back(setting.key, setting.value);
  }

  if (filters == FilterUse::none) {
    std::vector<std::string> drivers;
    for (const auto& setting : settings) {
      auto k = split_key(setting.key);
      if (k.section == "filter" && !k.subsection.empty()) push_unique(drivers, k.subsection);
    }
    for (const auto& driver : drivers) {
      for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"clean", ""},
                                 {"smudge", ""},
                                 {"process", ""},
                                 {"required", "false"}})
        out.config.emplace_back(fmt::format("filter.{}.{}", driver, name), std::string(value));
    }
  }

  // The first core.gitProxy that matches the host wins, so no later setting
  // can undo one the repository adds: the variable, which git reads before
  // any of them, turns the proxy off (in this repository a user's own one
  // too; their GIT_PROXY_COMMAND is kept).
  if (repository_proxy && !base.raw("GIT_PROXY_COMMAND")) out.env.emplace_back("GIT_PROXY_COMMAND", "");
  return out;
}

}  // namespace tessarin::engine::repos
