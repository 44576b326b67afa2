// The newest version Homebrew offers for an agent program installed from a
// formula or cask: Homebrew's formula API and the local `brew info`, the
// newer of the two.
//
// Coroutines on the caller's executor, as the other latest-version probes;
// the API host is `ProbeHosts::homebrew_api`.
#pragma once

#include <string_view>

#include "engine/agent_updates/install_table.hpp"
#include "engine/agent_updates/latest_probes.hpp"

namespace tessarin::engine::agent_updates {

// The version of an API answer or a `brew info --json=v2` output.
TextOutcome parse_homebrew_version(bool cask, std::string_view text);

rt::Awaitable<TextOutcome> probe_homebrew_latest(const ProbeContext& context, HomebrewInstall install);

}  // namespace tessarin::engine::agent_updates
