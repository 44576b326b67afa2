// The packages the user's own OpenCode configuration names (its plugins'
// specs and its providers' packages), and the cache a guarded server is
// given in place of the user's. OpenCode installs every package spec any
// of its configurations names (a project's too: a tarball, a folder, a git
// or URL spec, a registry name) into <cache>/opencode/packages/<spec> and
// imports it from there, and the module loader's hooks the guard sets are
// not asked for a path holding a colon, as a spec's folder often does; so
// the server's cache is a folder of the engine's holding only links to the
// packages of the user's own specs (and to the rest of the user's cache),
// and npm installs nothing in it: its folder of packages holds a
// package.json and an .npmrc of dry-run=true, which npm takes as the
// configuration of every folder below (its project configuration).
// OpenCode is asked for the specs, not read after: `opencode debug config` prints the
// configuration as it resolves it, and with the project's configuration off
// (as the guarded server has it) that is the user's alone, wherever its
// parts came from (its files, OPENCODE_CONFIG, OPENCODE_CONFIG_DIR,
// OPENCODE_CONFIG_CONTENT). The command loads no plugin; it is run in the
// engine's temporary folder all the same.
//
// `own_package_specs` is pure.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env/environment.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "harness/adapter/harness_error.hpp"

namespace tessarin::harness::opencode {

// The variable the guard reads them from.
inline constexpr std::string_view own_packages_variable = "TESSARIN_OPENCODE_OWN_PACKAGES";

// The specs of a resolved configuration's text: each of its "plugin"
// entries (a spec, or a spec and its options) and each "provider"'s "npm";
// an error for a text that is not an object.
HarnessResult<std::vector<std::string>> own_package_specs(std::string_view resolved);

// The specs as the guard's variable holds them (a JSON array).
std::string own_packages_value(const std::vector<std::string>& specs);

struct OwnPackagesProbe {
  std::filesystem::path program;
  // The child's environment: the adapter's, then the session's variables
  // and those that keep the project's configuration out.
  env::Environment base_env;
  std::map<std::string, std::string> env;
  std::optional<std::string> config_content;
  std::chrono::seconds limit{60};
};

// Asks OpenCode for the user's configuration and gives its specs.
rt::Awaitable<HarnessResult<std::vector<std::string>>> ask_own_packages(OwnPackagesProbe probe,
                                                                        const rt::Clock& clock);

// The engine's cache for one server, removed with its holder (links only:
// nothing of the user's goes with it).
class OwnCache {
public:
  explicit OwnCache(std::filesystem::path root) : root_(std::move(root)) {}
  OwnCache(const OwnCache&) = delete;
  OwnCache& operator=(const OwnCache&) = delete;
  ~OwnCache();
  // The server's XDG_CACHE_HOME.
  const std::filesystem::path& root() const { return root_; }
  // The folders of the user's cache linked in, for the guard.
  const std::vector<std::string>& packages() const { return packages_; }
  void add_package(std::string folder) { packages_.push_back(std::move(folder)); }

private:
  std::filesystem::path root_;
  std::vector<std::string> packages_;
};

// The user's cache folder (XDG_CACHE_HOME, else ~/.cache) of an
// environment whose variables `env` adds to `base`.
std::filesystem::path users_cache(const env::Environment& base, const std::map<std::string, std::string>& env);

// A new cache in the engine's temporary folder: `opencode` in it links to
// every entry of `<users_cache>/opencode` but `packages` and `node_modules`
// (where older releases installed packages), and its
// `packages` to the folder of each of `specs` (as it is, and as
// "<spec>@latest", which OpenCode installs a bare name as) that the user's
// cache holds, beside the package.json and .npmrc that keep npm from
// installing there. Blocking.
Result<std::unique_ptr<OwnCache>> make_own_cache(const std::filesystem::path& users_cache,
                                                 const std::vector<std::string>& specs, const env::Environment& env);

}  // namespace tessarin::harness::opencode
