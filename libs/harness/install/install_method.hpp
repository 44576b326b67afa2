// How each agent program can be installed on this device: the ordered
// methods per agent kind and the choice of the first whose tools are here.
//
// `install_method` blocks (program searches, maybe version probes): call it
// from the blocking pool. The rest is constant data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "doc/records/run_request.hpp"
#include "harness/discovery/version_probe.hpp"

namespace tessarin::harness::install {

enum class InstallMethodKind : std::uint8_t { Managed = 0, Script = 1, Npm = 2 };

struct InstallMethod {
  InstallMethodKind kind = InstallMethodKind::Managed;
  bool ignore_scripts = false;
  std::string text;         // the script's command line, or the npm package
  std::string interpreter;  // "bash" or "sh" for a script
  friend bool operator==(const InstallMethod&, const InstallMethod&) = default;
};

// The vendors' install-script addresses, by agent kind (configuration).
using ScriptAddresses = std::map<doc::HarnessKind, std::string>;

// The agent's methods in order of preference.
std::vector<InstallMethod> install_methods(doc::HarnessKind kind, const ScriptAddresses& addresses = {});

// The first method whose required programs are found (searched with `env`);
// none for the mock.
std::optional<InstallMethod> install_method(doc::HarnessKind kind, const env::Environment& env,
                                           executable::ExecutableCache& cache, const ScriptAddresses& addresses = {});

}  // namespace tessarin::harness::install
