/*
 * Picks the `codex` program to run and inspects the npm installation around it. An explicit
 * choice, by configuration or by CODEX_EXECUTABLE, is final: if it does not exist the lookup fails
 * instead of falling through to the search. The npm_repair functions start from an executable path
 * and use the folder layout around it to find the install prefix and package version.
 */
#include "harness/codex/executable.hpp"

#include <system_error>

#include "base/text/utf8.hpp"
#include "harness/discovery/find_executable.hpp"
#include "harness/discovery/npm_tools.hpp"
#include "harness/launch/explicit_path.hpp"

namespace tessarin::harness::codex {

namespace {

// Returns the path as given, not a resolved form, and turns a failed check into binary_not_found
// with the check's own message.
HarnessResult<std::filesystem::path> existing(const std::filesystem::path& path) {
  auto found = executable::require_existing(path);
  if (!found) return harness_fail(HarnessError::binary_not_found(found.error().message()));
  return path;
}

}  // namespace

std::vector<std::filesystem::path> codex_candidates(const env::Environment& env) {
  std::vector<std::filesystem::path> out;
  // With HOME unset or empty the three per-user places are left out and the fixed system folders
  // remain.
  if (auto home = env.non_empty("HOME")) {
    std::filesystem::path h(*home);
    out.push_back(h / ".local/bin/codex");
    out.push_back(h / ".codex/bin/codex");
    out.push_back(h / ".npm-global/bin/codex");
  }
  out.emplace_back("/opt/homebrew/bin/codex");
  out.emplace_back("/usr/local/bin/codex");
  return out;
}

std::optional<std::filesystem::path> search_executable(const env::Environment& env, executable::ExecutableCache& cache) {
  if (auto set = env.non_empty("CODEX_EXECUTABLE")) {
    if (executable::require_existing(*set)) return std::filesystem::path(*set);
    // A set but missing override ends the search here, so another installation is not picked up
    // silently.
    return std::nullopt;
  }
  return npm_tools::find_executable("codex", codex_candidates(env), env, cache);
}

HarnessResult<std::filesystem::path> resolve_executable(const std::optional<std::filesystem::path>& configured, const env::Environment& env,
                                                        executable::ExecutableCache& cache) {
  if (configured) return existing(*configured);
  // Looked at before search_executable, which reads the same variable but returns a bare nullopt:
  // this way a wrong override reports its own error rather than the general list of searched
  // places.
  if (auto set = env.non_empty("CODEX_EXECUTABLE")) return existing(*set);
  if (auto found = search_executable(env, cache)) return *found;
  return harness_fail(HarnessError::binary_not_found(std::string(not_found_text)));
}

namespace npm_repair {

std::optional<std::filesystem::path> install_prefix(const std::filesystem::path& executable) {
  std::error_code ec;
  // Links are resolved first, since a program in a bin folder may be a link into node_modules, and
  // the walk below needs the real location.
  auto canonical = std::filesystem::canonical(executable, ec);
  if (ec) return std::nullopt;
  // Climbs to the nearest node_modules folder.
  // /usr/local/lib/node_modules/@openai/codex/bin/codex.js gives /usr/local, because a "lib"
  // parent is skipped; /work/node_modules/@openai/codex/bin/codex.js gives /work.
  for (auto at = canonical; at.has_relative_path(); at = at.parent_path()) {
    if (at.filename() == "node_modules") {
      auto folder = at.parent_path();
      if (folder.filename() == "lib") {
        if (!folder.has_relative_path()) return std::nullopt;
        return folder.parent_path();
      }
      return folder;
    }
    if (at == at.parent_path()) break;
  }
  auto folder = canonical.parent_path();
  // Covers a launcher that is a file of its own beside node_modules, where the real path has no
  // such folder above it.
  if (std::filesystem::exists(folder / "node_modules/@openai/codex", ec)) return folder;
  return std::nullopt;
}

std::optional<std::string> installed_version(const std::filesystem::path& executable) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(executable, ec);
  if (!ec && canonical.has_parent_path() && canonical.parent_path().has_parent_path()) {
    // Two levels up from the real file: <package>/bin/codex.js reads <package>/package.json. If
    // that gives no version, the package folder beside the unresolved path is tried.
    if (auto v = npm_tools::codex_package_version(canonical.parent_path().parent_path() / "package.json")) return v;
  }
  return npm_tools::codex_package_version(executable.parent_path() / "node_modules/@openai/codex/package.json");
}

bool is_permission_error(std::string_view output) {
  // Process output may hold invalid UTF-8, so it is decoded leniently before the search for npm's
  // error codes or the system's wording.
  auto text = text::decode_lossy(output);
  return text.find("EACCES") != std::string::npos || text.find("EPERM") != std::string::npos ||
         text.find("permission denied") != std::string::npos;
}

std::string tail_chars(std::string_view text) { return std::string(text::last_chars(text, 400)); }

}  // namespace npm_repair

}  // namespace tessarin::harness::codex
