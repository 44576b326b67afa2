/*
 * Builds what a launcher needs to start a shell script or a program file, resolving `sh` and
 * `node` through the shared executable cache. A missing `sh` is an error, while a missing `node`
 * still yields a command.
 */
#include "harness/install/program_command.hpp"

#include "base/text/unicode.hpp"
#include "harness/discovery/find_executable.hpp"

namespace tessarin::harness::install {

HarnessResult<process::Command> shell_command(const std::string& script, const env::Environment& env,
                                              executable::ExecutableCache& cache) {
  auto sh = npm_tools::find_executable("sh", {}, env, cache);
  if (!sh) return harness_fail(HarnessError::adapter_install("sh not found"));
  process::Command command(sh->string(), env);
  command.args = {"-c", script};
  return command;
}

ProgramCommand program_command(const std::filesystem::path& path, const env::Environment& env,
                               executable::ExecutableCache& cache) {
  if (!text::equals_ignoring_ascii_case(path.extension().string(), ".js")) return {path, {}};
  // The node of a bundled install sits beside its lib folder:
  // <prefix>/node with <prefix>/node_modules/npm/bin/npm-cli.js.
  std::filesystem::path folder = path.parent_path();
  int ancestors = 0;
  // Counts the folders below the root, stopping at four. For "/p/node_modules/npm/bin/npm-cli.js"
  // the count is 4 and the prefix "/p"; "/a/b/c.js" has 2 and goes straight to the search.
  for (std::filesystem::path at = folder; at.has_relative_path() && ancestors < 4; at = at.parent_path()) ++ancestors;
  if (ancestors >= 4) {
    auto prefix = folder.parent_path().parent_path().parent_path();
    std::error_code ec;
    if (std::filesystem::is_regular_file(prefix / "node", ec)) return {prefix / "node", {path.string()}};
  }
  if (auto node = npm_tools::find_executable("node", {}, env, cache)) return {*node, {path.string()}};
  // The bare name leaves a missing node to show up when the program is started.
  return {std::filesystem::path("node"), {path.string()}};
}

}  // namespace tessarin::harness::install
