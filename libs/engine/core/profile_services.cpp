#include "engine/core/profile_services.hpp"

#include "base/http/client.hpp"
#include "engine/agent_updates/agent_install.hpp"
#include "engine/auth/profile.hpp"
#include "engine/core/state_files.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "engine/sessions/harness_prefs_file.hpp"
#include "harness/claude/claude_harness.hpp"
#include "harness/claude/paths.hpp"
#include "harness/codex/codex_harness.hpp"
#include "harness/acp/acp_harness.hpp"
#include "harness/cursor/cursor_harness.hpp"
#include "harness/opencode/opencode_harness.hpp"
#include "harness/pi/pi_harness.hpp"
#include "harness/mock/mock_harness.hpp"
#include "harness/mock/mock_script.hpp"
#include "harness/registry/harness_registry.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine {

graph::ServiceDecl folders_service() {
  return {.name = "folders",
          // The profile's folder (and the data folder above it, when missing).
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            if (auto r = create_private_dirs(scope.facts().profile_dir); !r) {
              const auto& e = r.error();
              return fail(Error::store(sync::StoreError{sync::StoreError::Kind::Io,
                                                   e.causes().empty() ? e.message() : std::string(e.causes().front())}
                                      .to_error()));
            }
            return {};
          }};
}

graph::ServiceDecl http_client_service() {
  return {.name = "http client",
          .needs = {},
          .provides = {graph::handle<http::Client>()},
          // The engine's one HTTP client; none without an executor.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            if (auto executor = scope.facts().executor) scope.provide(std::make_shared<http::Client>(executor, http::ClientOptions{.clock = scope.facts().clock}));
            return {};
          },
          // Transfers still in flight end as cancelled.
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto client = scope.need<http::Client>()) client->shutdown();
            co_return;
          }};
}

graph::ServiceDecl harness_prefs_service() {
  return {.name = "harness preferences",
          .needs = {},
          .provides = {graph::handle<HarnessPrefs>(), graph::handle<sessions::HarnessPrefsFile>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& data_dir = scope.facts().data_dir;
            scope.provide(std::make_shared<HarnessPrefs>(load_harness_prefs(data_dir)));
            scope.provide(std::make_shared<sessions::HarnessPrefsFile>(sessions::HarnessPrefsFile{
                .save = [data_dir](const HarnessPrefs& prefs) { save_harness_prefs(data_dir, prefs); },
                .update = [data_dir](const std::function<void(HarnessPrefs&)>& change) {
                  update_harness_prefs(data_dir, change);
                }}));
            return {};
          }};
}

graph::ServiceDecl harnesses_service() {
  return {.name = "harnesses",
          .needs = {graph::handle<HarnessPrefs>()},
          .provides = {graph::handle<harness::HarnessRegistry>()},
          // The table of agent adapters, with the user's choice of agents. A
          // preferences file of the older form is converted here, against
          // the kinds this engine knows.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto prefs = scope.need<HarnessPrefs>();
            std::vector<HarnessKind> known;
            for (const auto& info : harness::builtin_harness_infos()) known.push_back(info.id);
            migrate_harness_prefs(scope.facts().data_dir, *prefs, known);
            auto harnesses = std::make_shared<harness::HarnessRegistry>(
                *prefs, [env = scope.facts().env](HarnessKind kind) { return agent_updates::can_install(kind, env); });
            harness::HarnessFactory mock{
                .info = {HarnessKind::Mock, "Mock", true, harness::SteeringModeName::StepBoundary,
                         {harness::ReasoningLevel::Medium}, true, false, std::nullopt},
                .available = [] { return true; },
                .make = [env = scope.facts().env]() -> harness::HarnessResult<harness::HarnessPtr> {
                  return std::make_shared<harness::MockHarness>(harness::mock::base_script(), env);
                }};
            harnesses->register_factory(HarnessKind::Mock, std::move(mock));
            harnesses->register_factory(HarnessKind::Codex, harness::codex_factory(scope.facts().env));
            harnesses->register_factory(HarnessKind::Pi, harness::pi::pi_factory(scope.facts().env));
            harnesses->register_factory(HarnessKind::Cursor, harness::cursor::cursor_factory(scope.facts().env));
            for (auto kind : {HarnessKind::Devin, HarnessKind::Grok, HarnessKind::Hermes, HarnessKind::Antigravity})
              harnesses->register_factory(kind, harness::acp::acp_factory(kind, scope.facts().env));
            harnesses->register_factory(HarnessKind::Opencode, harness::opencode::opencode_factory(scope.facts().env));
            for (auto& info : harness::builtin_harness_infos()) {
              if (info.id != HarnessKind::ClaudeCode) continue;
              harness::HarnessFactory claude{
                  .info = std::move(info),
                  .available = [env = scope.facts().env] {
                    return harness::claude::find_executable(std::nullopt, env).has_value();
                  },
                  .make = [env = scope.facts().env]() -> harness::HarnessResult<harness::HarnessPtr> {
                    return std::make_shared<harness::claude::ClaudeHarness>(env);
                  }};
              harnesses->register_factory(HarnessKind::ClaudeCode, std::move(claude));
            }
            scope.provide(std::move(harnesses));
            return {};
          }};
}

graph::ServiceDecl docs_store_service() {
  return {.name = "document store",
          .needs = {},
          .provides = {graph::handle<sync::DocsStore>()},
          // The chats and the registry snapshot.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto docs = sync::DocsStore::open(scope.facts().profile_dir, {.clock = scope.facts().clock});
            if (!docs) {
              auto kind = docs.error().kind == sync::StoreError::Kind::Io ? sync::StoreError::Kind::Io
                                                                          : sync::StoreError::Kind::Sqlite;
              return fail(Error::store(sync::StoreError{kind, docs.error().detail}.to_error()));
            }
            scope.provide(std::move(*docs));
            return {};
          }};
}

}  // namespace tessarin::engine
