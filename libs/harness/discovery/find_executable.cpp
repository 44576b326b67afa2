/*
 * Builds an ordered list of paths for a program name, filters it to distinct executable files and
 * picks one by version. `find_executable` gathers the inputs from the environment and passes them
 * to `find_executable_in`, which supplies the cache's `probe_version` to `choose`. List order
 * matters throughout: it fixes which spelling of a file is kept and which copy wins a tie.
 */
#include "harness/discovery/find_executable.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "harness/launch/search_path.hpp"

namespace tessarin::harness::npm_tools {

namespace {

// The file's identity when it is an executable regular file. Equal
// identities are one program reached twice (`/bin` and `/usr/bin` on a
// merged-usr system, a symlink in a version manager's folder).
std::optional<std::pair<dev_t, ino_t>> executable_identity(const std::filesystem::path& p) {
  // `stat` follows symlinks, so a link and its target share an identity. One of the three execute
  // bits is enough; whether this user may run the file is not tested.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

template <class Probe>
std::optional<std::filesystem::path> choose(const std::string& name, const std::vector<std::filesystem::path>& extra,
                                            const SearchInputs& inputs, Probe probe) {
  std::vector<std::filesystem::path> kept;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const auto& candidate : executable_candidates(name, extra, inputs)) {
    auto identity = executable_identity(candidate);
    if (!identity) continue;
    // Keeps the earliest path to a file, so a later alias neither changes the order nor costs a
    // version probe.
    if (std::find(seen.begin(), seen.end(), *identity) != seen.end()) continue;
    seen.push_back(*identity);
    kept.push_back(candidate);
  }
  if (kept.empty()) return std::nullopt;
  // A sole candidate is returned without being run, so it is found even if it can't report a
  // version.
  if (kept.size() == 1) return kept.front();
  // PATH order decides among equal versions; a program without a version
  // never replaces one.
  auto best = kept.front();
  auto best_version = probe(best);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    auto version = probe(kept[i]);
    // Strictly greater, so that ties stay with the earlier path: versions 1.2.0, none, 1.3.0,
    // 1.3.0 choose the third.
    if (version && (!best_version || *version > *best_version)) {
      best = kept[i];
      best_version = version;
    }
  }
  return best;
}

}  // namespace

std::vector<std::filesystem::path> executable_candidates(const std::string& name,
                                                         const std::vector<std::filesystem::path>& extra,
                                                         const SearchInputs& inputs) {
  auto engine = path_candidates(inputs.engine_path, {name});
  auto login = path_candidates(inputs.login_path, {name});
  // When the environment's PATH is judged system-only, the login shell's entries go first and so
  // win ties between equal versions.
  if (process::is_system_only_path(inputs.engine_path)) std::swap(engine, login);
  std::vector<std::filesystem::path> out = std::move(engine);
  out.insert(out.end(), login.begin(), login.end());
  out.insert(out.end(), extra.begin(), extra.end());
  for (const auto& dir : inputs.manager_dirs) out.push_back(dir / name);
  return out;
}

std::optional<std::filesystem::path> find_executable_in(const std::string& name,
                                                        const std::vector<std::filesystem::path>& extra,
                                                        const SearchInputs& inputs,
                                                        executable::ExecutableCache& cache) {
  return choose(name, extra, inputs, [&](const auto& p) { return cache.probe_version(p); });
}

std::optional<std::filesystem::path> find_executable(std::string name, std::vector<std::filesystem::path> extra,
                                                     const env::Environment& env, executable::ExecutableCache& cache) {
  return find_executable_in(name, extra, current_search_inputs(env), cache);
}

std::optional<std::filesystem::path> find_program(const std::string& name, const env::Environment& env,
                                                  executable::ExecutableCache& cache) {
  // npm is chosen by existence alone and is not run for its version here.
  if (name == "npm") return find_npm(env);
  return find_executable(name, {}, env, cache);
}

}  // namespace tessarin::harness::npm_tools
