/*
 * Turns one agent kind into an ordered list of root folders, walks each root for markdown files
 * and collects them as skills keyed by name. Order is precedence: home folders come first, then
 * the agent's own config and plugin folders, then project folders, and a later file replaces an
 * earlier one of the same name. One budget of directory entries spans all roots, so a large early
 * root can leave later ones unread. Files and folders that can't be used are skipped and the scan
 * goes on. The scan is synchronous, so the awaitable entry point hands it to the blocking pool.
 */
#include "harness/skills/discover.hpp"


#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "base/fs/read_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "harness/adapter/helpers.hpp"

namespace tessarin::harness::skills {

using doc::HarnessKind;

namespace {

constexpr std::string_view log_target = "tessarin_harness::skills";

// `prefix` is put before each skill name found under `dir`. It is empty except for plugin roots,
// where "fmt:" turns "lint" into "fmt:lint".
struct SkillRoot {
  std::filesystem::path dir;
  std::string prefix;
};

// Relative folders, used under both the home folder and each project folder. Order matters: for
// Codex a skill in `.codex/skills` replaces its namesake in `.agents/skills` at the same level.
std::vector<const char*> kind_folders(HarnessKind kind) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return {".agents/skills", ".claude/commands", ".claude/skills"};
    case HarnessKind::Codex: return {".agents/skills", ".codex/skills"};
    case HarnessKind::Cursor: return {".claude/skills", ".codex/skills", ".agents/skills", ".cursor/skills"};
    case HarnessKind::Devin: return {".agents/skills"};
    case HarnessKind::Grok: return {".agents/skills", ".claude/skills", ".grok/skills"};
    case HarnessKind::Hermes: return {".agents/skills"};
    case HarnessKind::Pi: return {".agents/skills", ".pi/skills"};
    case HarnessKind::Opencode: return {".claude/skills", ".agents/skills", ".opencode/skills"};
    case HarnessKind::Antigravity: return {".agents/skills", ".gemini/skills"};
    case HarnessKind::Mock: return {};
  }
  return {};
}

// Set, even to an empty value, counts.
std::optional<std::filesystem::path> env_path(const env::Environment& env, const char* name) {
  if (auto value = env.raw(name)) return std::filesystem::path(*value);
  return std::nullopt;
}

// Component-wise prefix.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Compares whole components, so "/a/b/c" is within "/a/b" but "/a/bc" is not. The test is on the
  // text of the paths alone: links and ".." are not resolved.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Reads the list of installed plugins, an object whose members each hold an array of installs. A
// missing or malformed file adds no roots, and a malformed member is passed over without losing
// the others.
void add_plugin_roots(const std::filesystem::path& config_dir, const std::filesystem::path& cwd, std::vector<SkillRoot>& roots) {
  auto text = tessarin::fs::read_file(config_dir / "plugins" / "installed_plugins.json");
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return;
  const auto* plugins = doc->find("plugins");
  if (plugins == nullptr || !plugins->is_object()) return;
  for (const auto& member : plugins->as_object().entries) {
    // The part before the first '@' names the plugin: "fmt@market" gives "fmt". Without an '@',
    // `find` returns npos and the whole key is kept.
    auto name = member.key.substr(0, member.key.find('@'));
    if (!member.value.is_array()) continue;
    for (const auto& install : member.value.as_array()) {
      if (!install.is_object()) continue;
      // An install tied to a project counts only while `cwd` lies inside it; one without a string
      // `projectPath` applies everywhere.
      if (const auto* project = install.find("projectPath"); project != nullptr && project->is_string()) {
        if (!is_within(cwd, std::filesystem::path(project->as_string()))) continue;
      }
      const auto* path = install.find("installPath");
      if (path == nullptr || !path->is_string()) continue;
      std::filesystem::path base(path->as_string());
      roots.push_back({base / "skills", name + ":"});
      roots.push_back({base / "commands", name + ":"});
    }
  }
}

std::optional<std::filesystem::path> gemini_home(const std::filesystem::path& home, const env::Environment& env) {
  if (auto dir = env_path(env, "GEMINI_HOME")) return *dir;
  return home / ".gemini";
}

// The order of the pushes decides which of two skills with the same name survives, so moving a
// block changes results, not just the speed of the scan.
std::vector<SkillRoot> build_roots(HarnessKind kind, const std::filesystem::path& cwd, const std::filesystem::path& home,
                                   const env::Environment& env) {
  std::vector<SkillRoot> roots;
  auto folders = kind_folders(kind);
  for (const char* folder : folders) roots.push_back({home / folder, ""});
  switch (kind) {
    case HarnessKind::ClaudeCode: {
      // Without CLAUDE_CONFIG_DIR the next two roots are the home folders already listed above.
      // They are then scanned twice, with the same skills as result but the entry budget charged
      // both times.
      auto config = env_path(env, "CLAUDE_CONFIG_DIR").value_or(home / ".claude");
      roots.push_back({config / "commands", ""});
      roots.push_back({config / "skills", ""});
      add_plugin_roots(config, cwd, roots);
      break;
    }
    case HarnessKind::Hermes:
      roots.push_back({env_path(env, "HERMES_HOME").value_or(home / ".hermes") / "skills", ""});
      break;
    case HarnessKind::Pi:
      roots.push_back({env_path(env, "PI_CODING_AGENT_DIR").value_or(home / ".pi/agent") / "skills", ""});
      break;
    case HarnessKind::Opencode:
      roots.push_back({env_path(env, "XDG_CONFIG_HOME").value_or(home / ".config") / "opencode/skills", ""});
      break;
    case HarnessKind::Antigravity:
      if (auto gemini = gemini_home(home, env)) {
        roots.push_back({*gemini / "config/skills", ""});
        roots.push_back({*gemini / "antigravity-cli/skills", ""});
      }
      break;
    default: break;
  }
  // Project folders: the working folder up to the repository root (or the
  // home folder), added outermost first so nearer ones win.
  std::vector<std::filesystem::path> project;
  // Each folder is added before the stop tests, so the one holding `.git` is included. From /r/a/b
  // with /r/.git the list is b, a, r, and the reversed loop below adds r, a, b. `.git` may be a
  // file or a folder. An empty `cwd` adds no project roots.
  if (!cwd.empty()) {
    std::filesystem::path dir = cwd;
    for (;;) {
      project.push_back(dir);
      std::error_code ec;
      if (std::filesystem::exists(dir / ".git", ec)) break;
      if (std::filesystem::path(dir).lexically_normal() == std::filesystem::path(home).lexically_normal()) break;
      auto parent = dir.parent_path();
      // A filesystem root is its own parent and a one-part relative path has an empty one; without
      // this test the climb would not end.
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  for (auto it = project.rbegin(); it != project.rend(); ++it)
    for (const char* folder : folders) roots.push_back({*it / folder, ""});
  return roots;
}

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto cp = text::code_point_at(name, pos);
    if (text::is_white_space(cp.value) || text::is_control(cp.value)) return false;
    pos += cp.size;
  }
  return true;
}

// Looser than `is_plain_name`: a path may contain spaces, and an empty string passes.
bool has_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const auto cp = text::code_point_at(s, pos);
    if (text::is_control(cp.value)) return true;
    pos += cp.size;
  }
  return false;
}

std::string lossy(const std::filesystem::path& p) { return text::decode_lossy(p.native()); }

// The defaults describe a file without front matter: no name of its own, no description, and open
// to the user.
struct FrontMatter {
  std::optional<std::string> name;
  std::string description;
  bool user_invocable = true;
};

// nullopt: the file is skipped (unclosed or unparsable front matter).
std::optional<FrontMatter> read_front_matter(const std::string& content) {
  FrontMatter out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // No opening fence means plain markdown, which is still a usable skill; its name then comes from
  // the file or folder.
  if (lines.empty() || text::trim(lines[0]) != "---") return out;
  std::string yaml;
  bool closed = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (text::trim(lines[i]) == "---") {
      closed = true;
      break;
    }
    yaml += lines[i];
    yaml += '\n';
  }
  if (!closed) return std::nullopt;
  try {
    YAML::Node node = YAML::Load(yaml);
    // An empty block, a list or a bare word parses but is not a map, so the defaults stand and the
    // file is kept.
    if (!node.IsMap()) return out;
    // yaml-cpp tags quoted scalars "!" and plain ones "?". So `name: "true"` is a string, plain
    // `name: true` is not, and plain `name: 12` is taken as "12".
    auto is_string = [](const YAML::Node& n) {
      return n && n.IsScalar() && (n.Tag() == "!" || n.Tag() == "?") &&
             !(n.Tag() == "?" && (n.Scalar() == "true" || n.Scalar() == "false" || n.Scalar() == "null" ||
                                  n.Scalar() == "~" || n.Scalar().empty()));
    };
    if (auto n = node["name"]; is_string(n)) out.name = n.Scalar();
    if (auto d = node["description"]; is_string(d)) out.description = std::string(text::trim(d.Scalar()));
    if (auto u = node["user-invocable"]; u && u.IsScalar() && u.Tag() == "?") {
      bool value = true;
      // yaml-cpp also decodes words such as `yes` and `no`, hence the list of spellings:
      // `user-invocable: False` clears the flag, while `no` leaves it true.
      if (YAML::convert<bool>::decode(u, value) && (u.Scalar() == "true" || u.Scalar() == "false" ||
                                                    u.Scalar() == "True" || u.Scalar() == "False" ||
                                                    u.Scalar() == "TRUE" || u.Scalar() == "FALSE"))
        out.user_invocable = value;
    }
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return out;
}

// Reads at most one byte over the limit; nullopt on any reason to skip.
std::optional<std::string> read_candidate(const std::filesystem::path& path) {
  auto content =
      tessarin::fs::read_regular_file(path, {.cap = max_file_bytes, .final_link = tessarin::fs::FinalLink::follow});
  if (!content) {
    // Folders, other non-regular files and oversized files are passed over quietly; other failures
    // are logged.
    const auto kind = content.error().kind;
    if (kind != tessarin::fs::RegularFailure::not_regular && kind != tessarin::fs::RegularFailure::too_large)
      LOG_WARN(log_target, "skipping unreadable skill", {"path", lossy(path)}, {"error", content.error().error.message()});
    return std::nullopt;
  }
  if (!text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// Follows links, so a linked folder is walked too. An error counts as not a directory.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

// True for an `.agents/skills` folder and for paths below it: "/r/.agents/skills/lint" matches on
// the second step up.
bool is_agents_skills_dir(const std::filesystem::path& path) {
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "skills" && p.parent_path().filename() == ".agents") return true;
    if (p == p.parent_path()) break;
  }
  return false;
}

std::vector<Skill> scan_skill_dirs(HarnessKind kind, const std::filesystem::path& cwd, const std::filesystem::path& home,
                                   const env::Environment& env) {
  auto roots = build_roots(kind, cwd, home, env);
  // For these kinds a `.md` file directly in a root is a skill by itself, not just a `SKILL.md`.
  const bool loose_markdown = kind == HarnessKind::Pi || kind == HarnessKind::Opencode;
  std::map<std::string, Skill> found;
  std::size_t budget = max_entries;

  for (const auto& root : roots) {
    if (budget == 0) break;
    const bool commands_root = root.dir.filename() == "commands";
    // Holds resolved paths, so a link back to a parent folder can't loop. It is new for each root:
    // a folder reachable from two roots is read under both.
    std::set<std::filesystem::path> visited;
    std::vector<std::pair<std::filesystem::path, std::size_t>> stack{{root.dir, 0}};
    while (!stack.empty()) {
      // Once the budget is spent, names already read from the current folder are still handled,
      // but the subfolders they pushed are not opened.
      if (budget == 0) break;
      auto [dir, level] = std::move(stack.back());
      stack.pop_back();
      if (level > max_depth) continue;
      std::error_code ec;
      auto canonical = std::filesystem::canonical(dir, ec);
      if (ec) {
        // Most agents lack some of these folders, so a missing one is not logged.
        if (ec != std::errc::no_such_file_or_directory)
          LOG_WARN(log_target, "skipping inaccessible skill directory", {"path", lossy(dir)}, {"error", ec.message()});
        continue;
      }
      if (!visited.insert(canonical).second) continue;
      std::filesystem::directory_iterator it(dir, ec);
      if (ec) {
        LOG_WARN(log_target, "skipping unreadable skill directory", {"path", lossy(dir)}, {"error", ec.message()});
        continue;
      }
      std::vector<std::filesystem::path> names;
      for (; it != std::filesystem::directory_iterator() && budget > 0; it.increment(ec)) {
        --budget;
        if (ec) {
          LOG_WARN(log_target, "skipping unreadable skill directory entry", {"path", lossy(dir)}, {"error", ec.message()});
          break;
        }
        names.push_back(it->path().filename());
      }
      // Directory order is unspecified; sorting makes the winner among duplicate names repeatable.
      std::stable_sort(names.begin(), names.end(),
                       [](const std::filesystem::path& a, const std::filesystem::path& b) { return lossy(a) < lossy(b); });
      for (const auto& name : names) {
        auto path = dir / name;
        if (is_dir(path)) {
          // The stack is last in, first out: of subfolders "a" and "b", b is walked first, so on
          // equal names the skill from a wins. Files directly in this folder are handled before
          // either.
          stack.emplace_back(path, level + 1);
          continue;
        }
        const bool skill_md = name == "SKILL.md";
        const bool markdown = name.extension() == ".md";
        if (!skill_md && !(markdown && (commands_root || (level == 0 && loose_markdown)))) continue;
        auto content = read_candidate(path);
        if (!content) continue;
        auto front = read_front_matter(*content);
        if (!front) continue;
        std::string skill_name;
        // A front-matter name comes first, then the folder name for `SKILL.md`, then the file
        // stem. A folder or file name that is not valid UTF-8 becomes empty, which the check below
        // rejects.
        if (front->name) skill_name = *front->name;
        else if (skill_md) skill_name = text::decode_lossy(dir.filename().native()) == dir.filename().native() ? dir.filename().string() : "";
        else skill_name = text::decode_lossy(name.stem().native()) == name.stem().native() ? name.stem().string() : "";
        auto path_text = lossy(path);
        if (!is_plain_name(skill_name) || has_control(path_text)) continue;
        // A command is named by its path below the root, whatever its front matter says:
        // `git/push.md` becomes "git:push", and "fmt:git:push" in a plugin.
        if (commands_root) {
          auto rel = path.lexically_relative(root.dir);
          rel.replace_extension();
          skill_name = lossy(rel);
          std::replace(skill_name.begin(), skill_name.end(), '/', ':');
          std::replace(skill_name.begin(), skill_name.end(), '\\', ':');
        }
        auto final_name = root.prefix + skill_name;
        // Checked again because a command's name now includes its folders: `my dir/x.md` gives "my
        // dir:x", which the space rules out.
        if (!is_plain_name(final_name)) continue;
        // Replaces the whole earlier entry; description and flag are not merged.
        found[final_name] = Skill{final_name, path_text, front->description, std::nullopt, front->user_invocable};
      }
    }
  }
  // The map's order makes the result sorted by name, not by root.
  std::vector<Skill> out;
  out.reserve(found.size());
  for (auto& [name, skill] : found) out.push_back(std::move(skill));
  return out;
}

rt::Awaitable<HarnessResult<std::vector<Skill>>> discover_skills(HarnessKind kind, std::filesystem::path cwd, env::Environment env) {
  // Must come before the lambda below, which moves `env` away.
  auto home = home_dir_or_dot(env);
  // Named: GCC 12 frees the temporaries of a co_await expression too early.
  auto work = [kind, cwd = std::move(cwd), home = std::move(home), env = std::move(env)] {
    return scan_skill_dirs(kind, cwd, home, env);
  };
  auto result = co_await rt::run_blocking(std::move(work));
  // The scan returns no errors of its own, so a failure here comes from running the blocking task.
  if (!result) co_return harness_fail(HarnessError::protocol(result.error().chain_text()));
  co_return std::move(*result);
}

}  // namespace tessarin::harness::skills
