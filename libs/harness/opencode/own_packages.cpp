/*
 * Asks OpenCode which packages the user's configuration names, then builds a temporary cache that
 * links to those the user already has. `ask_own_packages` runs the command as a child and passes
 * its standard output to `own_package_specs`; the resulting list is what `own_packages_value` and
 * `make_own_cache` take. `users_cache` works out the folder the links lead to. Failing to run the
 * command or to set up the engine's own folders is an error, while a link that cannot be made is
 * just left out.
 */
#include "harness/opencode/own_packages.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include "base/fs/engine_temp.hpp"
#include "base/fs/private_file.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "base/runtime/errors.hpp"
#include "harness/launch/search_path.hpp"
#include "harness/process/child.hpp"
#include "harness/process/command.hpp"
#include "harness/process/exit_status.hpp"
#include "harness/process/output.hpp"

namespace tessarin::harness::opencode {

// Plugins come first, then providers, and a repeated spec is kept twice. A missing or misshapen
// section adds nothing and is no error: {"plugin":["a",["b",{}]],"provider":{"x":{"npm":"c"}}}
// gives a, b, c, and {} gives an empty list.
HarnessResult<std::vector<std::string>> own_package_specs(std::string_view resolved) {
  auto parsed = json::parse(resolved);
  if (!parsed || !parsed->is_object())
    return harness_fail(HarnessError::protocol("opencode debug config did not print a configuration object"));
  std::vector<std::string> specs;
  if (const auto* plugins = parsed->find("plugin"); plugins && plugins->is_array()) {
    for (const auto& entry : plugins->as_array()) {
      const json::Value* spec = &entry;
      // An empty array has no front, so `spec` stays on the array itself and the string test below
      // drops it.
      if (entry.is_array() && !entry.as_array().empty()) spec = &entry.as_array().front();
      if (spec->is_string() && !spec->as_string().empty()) specs.push_back(spec->as_string());
    }
  }
  if (const auto* providers = parsed->find("provider"); providers && providers->is_object()) {
    for (const auto& entry : providers->as_object().entries) {
      const auto* npm = entry.value.is_object() ? entry.value.find("npm") : nullptr;
      if (npm && npm->is_string() && !npm->as_string().empty()) specs.push_back(npm->as_string());
    }
  }
  return specs;
}

std::string own_packages_value(const std::vector<std::string>& specs) {
  json::Array list;
  for (const auto& spec : specs) list.emplace_back(spec);
  return json::write(json::Value(std::move(list)));
}

rt::Awaitable<HarnessResult<std::vector<std::string>>> ask_own_packages(OwnPackagesProbe probe,
                                                                        const rt::Clock& clock) {
  auto folder = fs::engine_temp_root(probe.base_env);
  if (!folder) co_return harness_fail(HarnessError::io(std::move(folder.error())));
  // Reading its configuration, OpenCode also starts installing its plugin
  // package into each configuration folder, under a lock in its state
  // folder, and the command ends without waiting: a lock left in the
  // user's state folder would hold the server's own install for a minute.
  // So it keeps its locks in a folder of the engine's, and npm changes
  // nothing of the user's.
  auto state = fs::make_engine_temp_dir("opencode-probe-state", probe.base_env);
  if (!state) co_return harness_fail(HarnessError::io(std::move(state.error())));
  // Removes the state folder on whichever path the coroutine ends, early errors included; the
  // error code takes a failed removal instead of an exception.
  struct Removed {
    std::filesystem::path folder;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  } removed{*state};
  process::Command command(probe.program.string(), probe.base_env);
  process::set_search_path(command, probe.program.string(), probe.base_env);
  // The session's variables go on before the fixed ones below; put after them, a session's own
  // XDG_STATE_HOME could take the place of the private folder.
  for (const auto& [name, value] : probe.env) command.set_env(name, value);
  command.set_env("XDG_STATE_HOME", state->string());
  command.set_env("npm_config_dry_run", "true");
  // Given no configuration text, OpenCode writes a configuration file into
  // the user's folder where there is none; the server is always given one.
  command.set_env("OPENCODE_CONFIG_CONTENT", probe.config_content.value_or("{}"));
  command.arg("debug").arg("config");
  command.cwd = *folder;
  command.stdin_mode = process::Stdio::null;
  command.stdout_mode = process::Stdio::pipe;
  command.stderr_mode = process::Stdio::pipe;
  command.grouping = process::Grouping::new_group;
  command.kill_on_drop = true;
  auto child = process::spawn(command);
  if (!child) co_return harness_fail(HarnessError::protocol("opencode debug config: " + child.error().message()));
  auto collecting = rt::with_timeout(clock, probe.limit, process::collect_run(std::move(*child)));
  auto run = co_await std::move(collecting);
  if (!run) {
    if (rt::is_timeout(run.error())) co_return harness_fail(HarnessError::protocol("opencode debug config timed out"));
    co_return harness_fail(HarnessError::protocol("opencode debug config: " + run.error().message()));
  }
  // WEXITSTATUS means something only once WIFEXITED holds, hence the order. A child ended by a
  // signal counts as failed even if it had printed its configuration.
  if (!(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0))
    co_return harness_fail(
        HarnessError::protocol("opencode debug config exited with " + process::exit_status_text(run->status)));
  co_return own_package_specs(run->out);
}

// remove_all does not follow symbolic links: it unlinks the entries that lead into the user's
// cache and leaves their targets.
OwnCache::~OwnCache() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// A name present in `env` hides the one in `base` even when its value is empty. With
// XDG_CACHE_HOME="" in `env`, /c in `base` and HOME=/h, the result is /h/.cache. With no home
// either, the path is empty and `make_own_cache` links nothing.
std::filesystem::path users_cache(const env::Environment& base, const std::map<std::string, std::string>& env) {
  const auto value = [&](const std::string& name) -> std::string {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return base.raw(name).value_or("");
  };
  if (auto cache = value("XDG_CACHE_HOME"); !cache.empty()) return cache;
  const auto home = value("HOME");
  return home.empty() ? std::filesystem::path() : std::filesystem::path(home) / ".cache";
}

Result<std::unique_ptr<OwnCache>> make_own_cache(const std::filesystem::path& users_cache,
                                                 const std::vector<std::string>& specs, const env::Environment& env) {
  auto root = fs::make_engine_temp_dir("opencode-cache", env);
  if (!root) return fail(std::move(root.error()));
  // The holder takes the folder before any step that can fail, so each error return below also
  // removes what was built so far.
  auto cache = std::make_unique<OwnCache>(*root);
  const auto own = *root / "opencode";
  const auto packages = own / "packages";
  std::error_code ec;
  std::filesystem::create_directories(packages, ec);
  if (ec) return fail(Error(fmt::format("{}: {}", packages.string(), ec.message())));
  // npm installs nothing there: its configuration for a folder below is
  // that of the nearest folder above holding a package.json.
  if (auto kept = fs::write_private_file(packages / "package.json", "{}\n"); !kept) return fail(std::move(kept.error()));
  if (auto kept = fs::write_private_file(packages / ".npmrc", "dry-run=true\n"); !kept)
    return fail(std::move(kept.error()));
  // A relative target would be resolved against the folder the link stands in, not the working
  // directory. The cache is still usable without links.
  if (users_cache.empty() || !users_cache.is_absolute()) return cache;
  const auto theirs = users_cache / "opencode";
  for (const auto& entry : std::filesystem::directory_iterator(theirs, ec)) {
    // Packages, and those older releases installed beside them, only as
    // the user's own specs name them.
    if (entry.path().filename() == "packages" || entry.path().filename() == "node_modules") continue;
    std::error_code linking;
    std::filesystem::create_symlink(entry.path(), own / entry.path().filename(), linking);
  }
  const auto their_packages = theirs / "packages";
  for (const auto& spec : specs) {
    for (const auto& name : {spec, spec + "@latest"}) {
      const auto relative = std::filesystem::path(name).lexically_normal();
      // The name is joined to both package folders, so it must stay below them: "a/../../b"
      // normalizes to "../b" and "x/.." to ".", and both are skipped. An absolute name would
      // replace the folder it is joined to. The empty test comes first because an empty path has
      // no first element to read.
      if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." || relative == ".") continue;
      const auto folder = their_packages / relative;
      std::error_code looking;
      if (!std::filesystem::is_directory(folder, looking)) continue;
      const auto link = packages / relative;
      std::error_code linking;
      // A scoped name such as "@s/p" needs the folder "@s" before its link. For a spec listed
      // twice the second link fails because the first exists, so the user's folder is recorded
      // once.
      std::filesystem::create_directories(link.parent_path(), linking);
      if (!linking) std::filesystem::create_symlink(folder, link, linking);
      if (!linking) cache->add_package(folder.string());
    }
  }
  return cache;
}

}  // namespace tessarin::harness::opencode
