/*
 * Declares four services as plain data: a name, the handles provided, and lambdas to run at open
 * and, for the HTTP client, at stop. An open step reads the run's facts from its scope and hands
 * over what it built with scope.provide. Failures to make the folder or open the store come back
 * as store errors and end the engine's open; the client and preferences steps return success in
 * every case.
 */
#include "engine/core/profile_services.hpp"

#include "base/http/client.hpp"
#include "engine/auth/profile.hpp"
#include "engine/core/state_files.hpp"
#include "engine/lifetime/private_dirs.hpp"
#include "harness/registry/harness_prefs_file.hpp"
#include "harness/registry/harness_registry.hpp"
#include "sync/store/docs_store.hpp"
#include "sync/store/store_error.hpp"

namespace tessarin::engine {

// Declares no needs and provides no handle, so the graph doesn't place it: its spot at the head of
// the domain list is what gets the folder made before services that write there.
graph::ServiceDecl folders_service() {
  return {.name = "folders",
          // The profile's folder (and the data folder above it, when missing).
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            if (auto r = create_private_dirs(scope.facts().profile_dir); !r) {
              // The first cause, when there is one, becomes the detail in place of the outer
              // message; the kind is Io whatever went wrong.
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
            // Without an executor nothing is provided, although the handle is declared, which is
            // why the stop step tests the pointer.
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
          .provides = {graph::handle<HarnessPrefs>(), graph::handle<harness::HarnessPrefsFile>()},
          // A preferences file of the older form is converted here, against
          // the kinds this engine knows.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            const auto& data_dir = scope.facts().data_dir;
            auto prefs = load_harness_prefs(data_dir);
            std::vector<HarnessKind> known;
            for (const auto& info : harness::builtin_harness_infos()) known.push_back(info.id);
            // Runs between loading and providing, so the other services are handed the preferences
            // after the conversion.
            migrate_harness_prefs(data_dir, prefs, known);
            scope.provide(std::make_shared<HarnessPrefs>(std::move(prefs)));
            // Both functions work on the file alone: the HarnessPrefs object provided above
            // doesn't change when they are called. They copy the data folder, since the scope it
            // comes from ends with this step.
            scope.provide(std::make_shared<harness::HarnessPrefsFile>(harness::HarnessPrefsFile{
                .save = [data_dir](const HarnessPrefs& prefs) { save_harness_prefs(data_dir, prefs); },
                .update = [data_dir](const std::function<void(HarnessPrefs&)>& change) {
                  return update_harness_prefs(data_dir, change);
                }}));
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
              // Any kind other than Io is reported as Sqlite, with the detail text kept.
              auto kind = docs.error().kind == sync::StoreError::Kind::Io ? sync::StoreError::Kind::Io
                                                                          : sync::StoreError::Kind::Sqlite;
              return fail(Error::store(sync::StoreError{kind, docs.error().detail}.to_error()));
            }
            scope.provide(std::move(*docs));
            return {};
          }};
}

}  // namespace tessarin::engine
