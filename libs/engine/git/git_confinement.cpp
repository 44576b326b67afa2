#include "engine/git/git_confinement.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace tessarin::engine::git {

namespace {

bool is_filter_command(const SettingKey& k) {
  return k.section == "filter" && !k.subsection.empty() &&
         (k.name == "clean" || k.name == "smudge" || k.name == "process");
}

bool is_credential_helper(const SettingKey& k) { return k.section == "credential" && k.name == "helper"; }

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

// The http.* settings (also in their http.<url>.* forms) that name a file
// git reads and sends (a client certificate and key, cookies) or trusts (CA
// files, a pinned key), and the cookie file's writing.
bool is_http_file(const SettingKey& k) {
  if (k.section != "http") return false;
  for (std::string_view name : {"cookiefile", "savecookies", "sslcert", "sslkey", "sslcainfo", "sslcapath",
                                "proxysslcert", "proxysslkey", "proxysslcainfo", "pinnedpubkey"})
    if (k.name == name) return true;
  return false;
}

// Settings that make a remote a promisor, whose objects any command fetches
// once it lacks them: a true remote.<name>.promisor (one git refuses counts),
// any remote.<name>.partialclonefilter, and extensions.partialClone.
bool makes_promisor(const GitSetting& s) {
  auto k = split_setting_key(s.key);
  if (k.section == "extensions") return k.subsection.empty() && k.name == "partialclone";
  if (k.section != "remote" || k.subsection.empty()) return false;
  if (k.name == "promisor") return git_bool(s).value_or(true);
  return k.name == "partialclonefilter";
}

// For a single-valued setting that names a program or a file: what it
// becomes when only the repository sets it (git's behaviour without it, or
// a file name that names none). None for any other setting.
std::optional<std::string> repository_default(const SettingKey& k, FilterUse filters, const env::Environment& base) {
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
  // An empty name: no cookie file, or a TLS file that cannot be read (the
  // connection fails rather than use the repository's).
  if (is_http_file(k)) return std::string(k.name == "savecookies" ? "false" : "");
  return std::nullopt;
}

// The user's last value of each key as git gives it again (a bare key is
// true), gathered in one pass.
using UsersValues = std::unordered_map<std::string_view, std::string_view>;
UsersValues users_values(const std::vector<GitSetting>& settings) {
  UsersValues users;
  for (const auto& setting : settings)
    if (user_scope(setting.scope))
      users.insert_or_assign(std::string_view(setting.key),
                             setting.bare ? std::string_view("true") : std::string_view(setting.value));
  return users;
}

std::optional<std::string> users_value(const UsersValues& users, std::string_view key) {
  auto it = users.find(key);
  if (it == users.end()) return std::nullopt;
  return std::string(it->second);
}

// The documented spelling of a listed key, for a refusal's text.
std::string shown_key(const SettingKey& k, std::string_view name) {
  return fmt::format("{}.{}.{}", k.section, k.subsection, name);
}

// Items in the order they first come, each once.
struct OrderedSet {
  std::vector<std::string_view> order;
  std::unordered_set<std::string_view> seen;
  void add(std::string_view item) {
    if (seen.insert(item).second) order.push_back(item);
  }
};

}  // namespace

SettingKey split_setting_key(std::string_view key) {
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  if (first == last) return {key.substr(0, first), {}, key.substr(first + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1), true};
}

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

std::optional<bool> git_bool(const GitSetting& setting) {
  if (setting.bare) return true;
  const std::string& v = setting.value;
  if (v.empty()) return false;
  for (std::string_view word : {"true", "yes", "on"})
    if (text::equals_ignoring_ascii_case(v, word)) return true;
  for (std::string_view word : {"false", "no", "off"})
    if (text::equals_ignoring_ascii_case(v, word)) return false;
  // Else an int as git parses one: strtoimax in any base C reads, then an
  // optional unit, within int's range.
  errno = 0;
  char* end = nullptr;
  const intmax_t n = std::strtoimax(v.c_str(), &end, 0);
  if (errno == ERANGE || end == v.c_str()) return std::nullopt;
  const std::string_view unit(end);
  intmax_t factor = 1;
  if (unit == "k" || unit == "K") factor = intmax_t{1} << 10;
  else if (unit == "m" || unit == "M") factor = intmax_t{1} << 20;
  else if (unit == "g" || unit == "G") factor = intmax_t{1} << 30;
  else if (!unit.empty()) return std::nullopt;
  if ((n < 0 && -intmax_t{INT_MAX} / factor > n) || (n > 0 && intmax_t{INT_MAX} / factor < n)) return std::nullopt;
  return n != 0;
}

bool user_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

Result<GitConfinement> confine_settings(const std::vector<GitSetting>& settings, FilterUse filters,
                                        bool reaches_remotes, const env::Environment& base) {
  GitConfinement out;
  // A partial clone fetches the objects it lacks in any command.
  const bool fetches = reaches_remotes || std::any_of(settings.begin(), settings.end(), makes_promisor);
  // Each setting is looked at once, and each key once more: with thousands
  // of remotes, any search per key would make every git quadratic.
  const auto users = users_values(settings);
  // Keys the repository's scopes set, in the order git lists them.
  OrderedSet repository_keys;
  bool repository_helper = false;
  bool repository_proxy = false;
  bool repository_uploadpack = false;
  for (const auto& setting : settings) {
    if (user_scope(setting.scope)) continue;
    auto k = split_setting_key(setting.key);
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
    if (k.section == "remote" && !k.subsection.empty() && k.name == "uploadpack" && !users.contains(setting.key))
      repository_uploadpack = true;
    if (is_credential_helper(k)) repository_helper = true;
    if (k.section == "core" && k.subsection.empty() && k.name == "gitproxy") repository_proxy = true;
    repository_keys.add(setting.key);
  }

  OrderedSet emptied_drivers;
  for (const auto key : repository_keys.order) {
    auto k = split_setting_key(key);
    auto fallback = repository_default(k, filters, base);
    if (!fallback) continue;
    // Single-valued: the last value wins, so the user's last one is given again.
    auto user = users_value(users, key);
    // Git takes a URL's own http.<url>.* over the plain http.* whatever
    // their order, so the user's plain one stands in for it.
    if (!user && is_http_file(k) && !k.subsection.empty()) user = users_value(users, "http." + std::string(k.name));
    if (!user && is_filter_command(k)) emptied_drivers.add(k.subsection);
    out.config.emplace_back(std::string(key), user ? std::move(*user) : std::move(*fallback));
  }
  for (const auto driver : emptied_drivers.order) out.config.emplace_back(fmt::format("filter.{}.required", driver), "false");

  if (repository_helper) {
    // Helpers form a list that an empty value clears: cleared, then the
    // user's helpers again in git's order (URL-scoped ones too).
    out.config.emplace_back("credential.helper", "");
    for (const auto& setting : settings)
      if (user_scope(setting.scope) && is_credential_helper(split_setting_key(setting.key)))
        out.config.emplace_back(setting.key, setting.value);
  }

  if (filters == FilterUse::none) {
    OrderedSet drivers;
    for (const auto& setting : settings) {
      auto k = split_setting_key(setting.key);
      if (k.section == "filter" && !k.subsection.empty()) drivers.add(k.subsection);
    }
    for (const auto driver : drivers.order) {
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

  // Any other command fetches only as a partial clone does, refused above;
  // should git fetch all the same, the transports that start an upload-pack
  // program (the first one git reads wins, so no later setting resets it)
  // are off.
  if (repository_uploadpack && !fetches) {
    out.config.emplace_back("protocol.file.allow", "never");
    out.config.emplace_back("protocol.ssh.allow", "never");
  }
  return out;
}

}  // namespace tessarin::engine::git
