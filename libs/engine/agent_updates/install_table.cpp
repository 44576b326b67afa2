/*
 * Holds the update facts for each agent kind and reads from a program's path how it was installed.
 * The path rules look at folder names only: the file system is used to resolve links, and no
 * package manager is run. The two halves meet where the manual update text is chosen, with Claude
 * trying the path rules first and most other kinds taking their text from the table.
 */
#include "engine/agent_updates/install_table.hpp"

#include <algorithm>
#include <system_error>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/agent_updates/version_text.hpp"

namespace tessarin::engine::agent_updates {

namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
  // The error code keeps a missing or unreadable path from throwing.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::string path_text(const std::filesystem::path& path) { return text::decode_lossy(path.native()); }

// Both the given and the resolved path, lower case, "\" as "/".
std::string searchable(const std::filesystem::path& executable) {
  // The newline lets one search cover both paths while no needle can match across the seam. A link
  // in "/usr/local/bin" that leads into "node_modules" is thus found through its second half.
  auto both = path_text(executable) + "\n" + path_text(resolved(executable));
  std::replace(both.begin(), both.end(), '\\', '/');
  return text::ascii_lower(both);
}

// Needles for text made by `searchable` must be lower case with forward slashes, or they can never
// match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](auto n) { return text.find(n) != std::string_view::npos; });
}

// Guards a folder name that goes on into a brew command line and a URL. The first character must
// be a letter or digit, so a name can't begin with "-" and be taken for an option.
bool valid_formula_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !text::is_valid_utf8(name)) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }))
    return false;
  // These endings look like files rather than package names: "foo.rb" is refused although each of
  // its characters is allowed.
  return !name.ends_with(".rb") && !name.ends_with(".json");
}

bool starts_with_path(const std::filesystem::path& path, std::string_view prefix) {
  const std::filesystem::path base(prefix);
  // Compares whole path parts, not characters: "/usr/bin" matches "/usr/bin/claude" but not
  // "/usr/binary/claude". The base reaches its end only when all its parts matched.
  auto [at_base, at_path] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return at_base == base.end();
}

}  // namespace

AgentUpdateSpec update_spec_for(proto::HarnessKind kind) {
  using proto::HarnessKind;
  // Shared by every kind except Grok, whose version argument is a plain word without dashes.
  const std::vector<std::string> version{"--version"};
  switch (kind) {
    case HarnessKind::ClaudeCode: return {latest::ClaudeChannel{}, version, "claude update"};
    case HarnessKind::Codex:
      // The second value is the tag prefix in front of the version, as in "rust-v0.5.0" for
      // "0.5.0".
      return {latest::GitHubRelease{"openai/codex", "rust-v"}, version,
              "Update Codex with its original installer or package manager"};
    case HarnessKind::Cursor: return {latest::None{}, version, "cursor-agent update"};
    case HarnessKind::Devin: return {latest::None{}, version, "devin --version"};
    case HarnessKind::Grok: return {latest::CheckCommand{{"update", "--check"}}, {"version"}, "grok update"};
    case HarnessKind::Hermes: return {latest::HermesCheck{}, version, "hermes update"};
    case HarnessKind::Pi: return {latest::NpmPackage{"@earendil-works/pi-coding-agent"}, version, "pi update --self"};
    case HarnessKind::Opencode: return {latest::OpenCodeNpm{}, version, "opencode upgrade"};
    case HarnessKind::Antigravity:
      return {latest::AcpRegistry{}, version, "Update the configured Antigravity ACP server"};
    case HarnessKind::Mock: return {latest::None{}, version, ""};
  }
  // The switch has no default label, so a compiler can warn about a new kind without a row. This
  // line answers for a value outside the named kinds.
  return {latest::None{}, version, ""};
}

// The order decides when several rules match. "/opt/homebrew/lib/node_modules/x" contains
// "homebrew" too, but npm put it there, so the npm rule has to run first. Whatever matches no rule
// counts as the vendor's installer.
api::HarnessUpdateSource classify_install_source(const std::filesystem::path& executable) {
  const auto text = searchable(executable);
  if (text.find("/.cargo/bin/") != std::string::npos) return api::HarnessUpdateSource::Cargo;
  if (contains_any(text, {"node_modules", "/.nvm/", "/.volta/", "/.bun/", "/pnpm/"})) return api::HarnessUpdateSource::Npm;
  if (contains_any(text, {"homebrew", "/cellar/", "/caskroom/"})) return api::HarnessUpdateSource::Homebrew;
  return api::HarnessUpdateSource::Vendor;
}

// Traced on "/opt/homebrew/Cellar/foo/1.2/bin/foo": "Cellar" is part 3, the name "foo" part 4, the
// version part 5 and "bin" part 6, so the prefix is "/opt/homebrew" and brew is expected at
// "/opt/homebrew/bin/brew". The first "Cellar" or "Caskroom" part settles the answer, and a failed
// check after it ends the search with none.
std::optional<HomebrewInstall> detect_homebrew_install(const std::filesystem::path& executable) {
  const auto path = resolved(executable);
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool cellar = parts[i] == "Cellar";
    if (!cellar && parts[i] != "Caskroom") continue;
    // The name, then a version folder and something inside it.
    if (i + 3 >= parts.size()) return std::nullopt;
    const auto name = parts[i + 1].native();
    if (!valid_formula_name(name)) return std::nullopt;
    // A formula's program must sit under one of these two folders of its version, while a cask may
    // have anything there.
    if (cellar && parts[i + 3] != "libexec" && parts[i + 3] != "bin") return std::nullopt;
    std::filesystem::path prefix;
    for (std::size_t j = 0; j < i; ++j) prefix /= parts[j];
    // A relative path that starts with the folder leaves no prefix, and one directly under the
    // root leaves "/". Neither is accepted as a Homebrew prefix.
    if (prefix.empty() || prefix == "/") return std::nullopt;
    return HomebrewInstall{.brew = prefix / "bin" / "brew", .name = name, .cask = !cellar};
  }
  return std::nullopt;
}

std::optional<std::string> claude_homebrew_channel(const std::filesystem::path& executable) {
  auto text = path_text(resolved(executable));
  std::replace(text.begin(), text.end(), '\\', '/');
  text = tessarin::text::ascii_lower(text);
  for (std::string_view root : {"/caskroom/", "/cellar/"}) {
    // The closing slash keeps the two names apart: "claude-code/" does not match inside
    // "claude-code@latest/".
    if (text.find(std::string(root) + "claude-code@latest/") != std::string::npos) return "latest";
    if (text.find(std::string(root) + "claude-code/") != std::string::npos) return "stable";
  }
  return std::nullopt;
}

std::optional<std::string> claude_package_manager_hint(const std::filesystem::path& executable) {
  // Asked first because it knows the package name and can give an exact command, such as "brew
  // upgrade --cask claude-code".
  if (auto brew = detect_homebrew_install(executable))
    return (brew->cask ? "brew upgrade --cask " : "brew upgrade --formula ") + brew->name;
  const auto text = searchable(executable);
  if (contains_any(text, {"/winget/", "/microsoft/winget/"})) return "winget upgrade Anthropic.ClaudeCode";
  // Only the resolved path counts here, so a link in "/usr/bin" to a program in a home folder is
  // not taken for a system package.
  const auto real = resolved(executable);
  if (starts_with_path(real, "/usr/bin") || starts_with_path(real, "/nix/store") || starts_with_path(real, "/snap"))
    return "Update Claude Code with the system package manager that installed it";
  return std::nullopt;
}

std::optional<std::string> manual_update_command(proto::HarnessKind kind, const std::filesystem::path& executable,
                                                 bool can_apply, bool engine_server) {
  using proto::HarnessKind;
  if (can_apply) return std::nullopt;
  switch (kind) {
    // The plain command is the fallback when the path points to no package manager.
    case HarnessKind::ClaudeCode: return claude_package_manager_hint(executable).value_or("claude update");
    case HarnessKind::Mock: return std::nullopt;
    // The server the engine installed comes with the engine's own release.
    case HarnessKind::Antigravity:
      if (engine_server) return "Update Tessarin to install this release";
      return update_spec_for(kind).display_command;
    default: return update_spec_for(kind).display_command;
  }
}

std::string opencode_npm_package(std::string_view installed_version) {
  auto core = parse_version_core(installed_version);
  // A version that cannot be parsed gives "opencode-ai", the same as major 1 and below.
  return core && core->front() > 1 ? "@opencode/cli" : "opencode-ai";
}

}  // namespace tessarin::engine::agent_updates
