#include "harness/acp/pinned_server.hpp"

#include <fmt/format.h>

#include "harness/acp/installed_servers.hpp"
#include "harness/install/archive_install.hpp"

namespace tessarin::harness::acp {

rt::Awaitable<HarnessResult<std::filesystem::path>> install_pinned_archive(PinnedServerArchive pinned,
                                                                           http::Client& http, env::Environment env) {
  auto installing = archive_install::install_archive(server_archive(pinned), http, std::move(env));
  co_return co_await std::move(installing);
}

rt::Awaitable<HarnessResult<std::filesystem::path>> install_pinned_server(std::string version, http::Client& http,
                                                                          env::Environment env, AcpAgent agent) {
  for (auto& pinned : pinned_table(agent)) {
    if (pinned.version != version) continue;
    auto installing = install_pinned_archive(std::move(pinned), http, std::move(env));
    co_return co_await std::move(installing);
  }
  co_return harness_fail(
      HarnessError::adapter_install(fmt::format("no pinned Antigravity ACP server archive for version {}", version)));
}

}  // namespace tessarin::harness::acp
