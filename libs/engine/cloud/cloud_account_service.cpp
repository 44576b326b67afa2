/*
 * Declares the service that joins the sign-in state and the edge's token source into one
 * CloudAccount, whose two functions ask them at call time.
 */
#include "engine/cloud/cloud_service.hpp"

#include "engine/cloud/cloud_access.hpp"
#include "engine/dispatch/account_sign_in.hpp"
#include "rpc/device_room/access_token.hpp"

namespace tessarin::engine::cloud {

graph::ServiceDecl cloud_account_service() {
  return {.name = "cloud account",
          .needs = {graph::handle<dispatch::AccountSignIn>(), graph::handle<rpc::device_room::AccessTokenSource>()},
          .provides = {graph::handle<CloudAccount>()},
          // Under account sign-in the session's organisation; with a fixed
          // token (or none at all) the local profile's.
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto sign_in = scope.need<dispatch::AccountSignIn>();
            auto tokens = scope.need<rpc::device_room::AccessTokenSource>();
            // Opening still succeeds without either need, but no CloudAccount is provided.
            if (!sign_in || !tokens) return {};
            auto account = std::make_shared<CloudAccount>();
            // The profile's organisation is copied once at opening, while the sign-in is asked on
            // each call and so follows a change of session.
            account->org_id = [sign_in, profile_org = scope.facts().org_id]() -> std::optional<std::string> {
              if (sign_in->uses_fixed_token()) return profile_org;
              auto org = sign_in->current_org();
              // current_org() marks "none" with an empty string, which becomes nullopt here.
              if (org.empty()) return std::nullopt;
              return org;
            };
            account->token = [tokens]() -> rt::Awaitable<Result<std::string>> {
              auto token = co_await tokens->access_token();
              // Rewraps the source's error as the plain text error that TokenSource callers get.
              if (!token) co_return fail(token.error().text());
              co_return std::move(*token);
            };
            scope.provide(std::move(account));
            return {};
          }};
}

}  // namespace tessarin::engine::cloud
