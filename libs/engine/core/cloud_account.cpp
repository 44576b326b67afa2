#include "engine/auth/auth.hpp"
#include "engine/auth/auth_service.hpp"
#include "engine/auth/token_source.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/core/cloud_services.hpp"

namespace tessarin::engine {

graph::ServiceDecl cloud_account_service() {
  return {.name = "cloud account",
          .needs = {graph::handle<auth::SignInSlot>()},
          .provides = {graph::handle<cloud::CloudAccount>()},
          // Under account sign-in the session's organisation; with a fixed
          // token (or none at all) the local profile's.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto slot = scope.need<auth::SignInSlot>();
            auto auth = slot ? slot->get() : nullptr;
            if (!auth) return {};
            auto account = std::make_shared<cloud::CloudAccount>();
            account->org_id = [auth, profile_org = scope.facts().org_id]() -> std::optional<std::string> {
              if (auth->uses_fixed_token()) return profile_org;
              auto session = auth->current_session();
              if (!session || !session->org_id) return std::nullopt;
              return *session->org_id;
            };
            auto source = std::make_shared<auth::AuthTokenSource>(auth);
            account->token = [source]() -> rt::Awaitable<Result<std::string>> {
              auto token = co_await source->token();
              if (!token) co_return fail(token.error().text());
              co_return std::move(*token);
            };
            scope.provide(std::move(account));
            return {};
          }};
}

}  // namespace tessarin::engine
