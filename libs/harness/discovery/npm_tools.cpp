/*
 * Turns PATH strings and home folders into ordered lists of paths where a program may be, without
 * checking that they exist. `current_search_inputs` collects the two PATHs and the manager
 * folders; `find_npm_in` joins them with "npm" and takes the first regular file, and the general
 * program search uses the same inputs. Separately, `codex_package_version` reads a package
 * manifest and yields a version only when its checks pass.
 */
#include "harness/discovery/npm_tools.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/json/parse.hpp"
#include "harness/adapter/helpers.hpp"
#include "harness/launch/login_shell.hpp"
#include "harness/launch/search_path.hpp"

namespace tessarin::harness::npm_tools {

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

SearchInputs current_search_inputs(const env::Environment& env) {
  // Positional: the values must follow the field order of `SearchInputs`, where the two PATHs
  // share a type, so the compiler would not catch a swap.
  return {env.raw("PATH"), shell_env::login_path(env), manager_bin_dirs(env)};
}

std::vector<std::filesystem::path> path_candidates(const std::optional<std::string>& path_value,
                                                   const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> out;
  if (!path_value) return out;
  std::size_t start = 0;
  for (;;) {
    // Splits at each colon and drops empty entries: "/a::/b" with "npm" gives /a/npm and /b/npm.
    // With several names, all are listed for one folder before the next.
    auto end = path_value->find(':', start);
    // With no further colon `end` is npos, and as a length that takes the rest of the string.
    auto entry = path_value->substr(start, end == std::string::npos ? end : end - start);
    if (!entry.empty())
      for (const auto& name : names) out.push_back(std::filesystem::path(entry) / name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::filesystem::path> manager_bin_dirs_for(const std::optional<std::string>& fnm_dir,
                                                        const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> roots;
  if (fnm_dir && !fnm_dir->empty()) roots.emplace_back(*fnm_dir);
  if (home) {
    roots.push_back(*home / ".local" / "share" / "fnm");
    roots.push_back(*home / "Library" / "Application Support" / "fnm");
    roots.push_back(*home / ".fnm");
  }
  std::vector<std::filesystem::path> out;
  for (const auto& root : roots) out.push_back(root / "aliases" / "default" / "bin");
  // Without a home only the FNM_DIR folder can be listed.
  if (!home) return out;
  out.push_back(*home / ".volta" / "bin");
  out.push_back(*home / ".bun" / "bin");
  out.push_back(*home / "Library" / "pnpm");
  out.push_back(*home / ".local" / "share" / "pnpm");
  std::vector<std::filesystem::path> nvm;
  std::error_code ec;
  // A missing nvm folder sets `ec`, which skips the loop; an error midway ends it and keeps the
  // folders read so far. The listing order is unspecified, hence the sort.
  std::filesystem::directory_iterator it(*home / ".nvm" / "versions" / "node", ec), end;
  for (; !ec && it != end; it.increment(ec)) nvm.push_back(it->path() / "bin");
  // Descending by name as bytes: "v9.11.2" sorts before "v20.5.0".
  std::sort(nvm.begin(), nvm.end(), [](const auto& a, const auto& b) { return a.native() > b.native(); });
  out.insert(out.end(), nvm.begin(), nvm.end());
  return out;
}

std::vector<std::filesystem::path> manager_bin_dirs(const env::Environment& env) {
  return manager_bin_dirs_for(env.raw("FNM_DIR"), home_dir_from_env(env));
}

std::optional<std::filesystem::path> find_npm_in(const SearchInputs& inputs) {
  auto engine = path_candidates(inputs.engine_path, {"npm"});
  auto login = path_candidates(inputs.login_path, {"npm"});
  std::vector<std::filesystem::path> candidates;
  // Login-shell entries move ahead when the environment's PATH is judged system-only; as the first
  // existing npm wins, this decides which one is used.
  if (process::is_system_only_path(inputs.engine_path)) std::swap(engine, login);
  candidates.insert(candidates.end(), engine.begin(), engine.end());
  candidates.insert(candidates.end(), login.begin(), login.end());
  for (const auto& dir : inputs.manager_dirs) candidates.push_back(dir / "npm");
  for (const auto& c : candidates)
    if (is_file(c)) return c;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_npm(const env::Environment& env) {
  return find_npm_in(current_search_inputs(env));
}

std::optional<std::string> codex_package_version(const std::filesystem::path& manifest_path) {
  auto text = fs::read_file(manifest_path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  const auto* name = doc->find("name");
  if (name == nullptr || !name->is_string() || name->as_string() != "@openai/codex") return std::nullopt;
  const auto* version = doc->find("version");
  if (version == nullptr || !version->is_string()) return std::nullopt;
  const auto& v = version->as_string();
  // One character outside this set discards the whole version: "0.1.0-alpha.3" passes, "1.2 beta"
  // gives nothing.
  bool ok = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace tessarin::harness::npm_tools
