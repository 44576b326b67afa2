/*
 * Maps each agent kind to a fixed, ordered list of install methods and picks the first one this
 * device can run. The lists are built without looking at the device; the program searches happen
 * in `requirements_met`, one method at a time, so later methods are not probed once one fits.
 */
#include "harness/install/install_method.hpp"

#include "harness/discovery/find_executable.hpp"

namespace tessarin::harness::install {

using doc::HarnessKind;

namespace {

// Builds a pipeline that feeds the downloaded script to the interpreter: for address A and "sh",
// Codex gives "curl -fsSL A | sh". Cursor's line puts the address before the flags and omits -L.
// The interpreter is also stored apart, so it can be searched for without parsing the command.
InstallMethod script(const ScriptAddresses& addresses, HarnessKind kind, const char* interpreter) {
  auto it = addresses.find(kind);
  std::string address = it == addresses.end() ? std::string() : it->second;
  std::string command = kind == HarnessKind::Cursor ? "curl " + address + " -fsS | " + interpreter
                                                    : "curl -fsSL " + address + " | " + interpreter;
  return {InstallMethodKind::Script, false, std::move(command), interpreter};
}

InstallMethod npm(const char* package, bool ignore_scripts = false) {
  return {InstallMethodKind::Npm, ignore_scripts, package, ""};
}

// A script needs `sh` to run the pipeline, `curl` for its first half and the interpreter for its
// second. A managed install needs no program from the device.
bool requirements_met(const InstallMethod& method, const env::Environment& env, executable::ExecutableCache& cache) {
  switch (method.kind) {
    case InstallMethodKind::Managed: return true;
    case InstallMethodKind::Script:
      return npm_tools::find_executable("sh", {}, env, cache) && npm_tools::find_executable("curl", {}, env, cache) &&
             npm_tools::find_program(method.interpreter, env, cache);
    case InstallMethodKind::Npm:
      return npm_tools::find_program("npm", env, cache) && npm_tools::find_executable("sh", {}, env, cache);
  }
  return false;
}

}  // namespace

std::vector<InstallMethod> install_methods(HarnessKind kind, const ScriptAddresses& a) {
  switch (kind) {
    case HarnessKind::ClaudeCode: return {script(a, kind, "bash")};
    case HarnessKind::Codex: return {script(a, kind, "sh"), npm("@openai/codex")};
    case HarnessKind::Cursor: return {script(a, kind, "bash")};
    case HarnessKind::Devin: return {script(a, kind, "bash")};
    case HarnessKind::Grok: return {script(a, kind, "bash"), npm("@xai-official/grok")};
    case HarnessKind::Hermes: return {script(a, kind, "bash")};
    case HarnessKind::Pi: return {script(a, kind, "sh"), npm("@earendil-works/pi-coding-agent", true)};
    case HarnessKind::Opencode: return {script(a, kind, "bash"), npm("@opencode/cli")};
    // A default `InstallMethod` has the kind `Managed`, whose requirements are always met, so this
    // agent always gets a method.
    case HarnessKind::Antigravity: return {InstallMethod{}};
    case HarnessKind::Mock: return {};
  }
  return {};
}

std::optional<InstallMethod> install_method(HarnessKind kind, const env::Environment& env,
                                           executable::ExecutableCache& cache, const ScriptAddresses& addresses) {
  // List order decides when several methods fit: Codex uses its script where `curl` is found, and
  // npm where it is not but `npm` and `sh` are.
  for (auto& method : install_methods(kind, addresses))
    if (requirements_met(method, env, cache)) return method;
  return std::nullopt;
}

}  // namespace tessarin::harness::install
