// The pinned Antigravity ACP server: installing the version the agent
// updater asks for into the adapters folder, from the archive whose address
// and SHA-512 digest this build pins. A build without the digest refuses
// before any download.
//
// Runs on the runtime under the process-wide install lock (through
// `archive_install::install_archive`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "harness/acp/agents.hpp"

namespace tessarin::harness::acp {

// `agent` is the Antigravity definition whose pinned archives are looked in
// (tests give one with a digest).
rt::Awaitable<HarnessResult<std::filesystem::path>> install_pinned_server(std::string version, http::Client& http,
                                                                          env::Environment env,
                                                                          AcpAgent agent = antigravity_agent());
// The same for a given record (tests inject one).
rt::Awaitable<HarnessResult<std::filesystem::path>> install_pinned_archive(PinnedServerArchive pinned,
                                                                           http::Client& http, env::Environment env);

}  // namespace tessarin::harness::acp
