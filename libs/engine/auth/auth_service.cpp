#include "engine/auth/auth_service.hpp"

#include "engine/auth/account_sign_in.hpp"
#include "engine/auth/auth_rpc.hpp"
#include "engine/auth/token_source.hpp"

namespace tessarin::engine::auth {

graph::ServiceDecl auth_service() {
  return {.name = "sign-in",
          .needs = {graph::handle<Auth>()},
          .provides = {graph::handle<SignInSlot>(), graph::handle<rpc::device_room::AccessTokenSource>(),
                       graph::handle<dispatch::AccountSignIn>(), graph::handle<dispatch::VaultAccess>()},
          .open = [](graph::ServiceScope& scope) -> Result<void> {
            auto auth = scope.need<Auth>();
            if (!auth) {
              const auto& env = scope.facts().env;
              auth = development_state(env, scope.facts().clock);
            }
            // The sign-in as the token source of the product's services
            // (the chat rooms' sync).
            scope.provide(std::shared_ptr<rpc::device_room::AccessTokenSource>(std::make_shared<AuthTokenSource>(auth)));
            scope.provide(account_sign_in_of(auth));
            // A Cloud runner's vault, asked with the runner's own token.
            if (auth->runner()) {
              std::weak_ptr<Auth> weak = auth;
              scope.provide(std::make_shared<dispatch::VaultAccess>(
                  dispatch::VaultAccess{.fetch = [weak]() -> rt::Awaitable<Result<dispatch::VaultGrant>> {
                    auto held = weak.lock();
                    if (!held) co_return fail("runner token unavailable");
                    co_return co_await held->vault_grant();
                  }}));
            }
            scope.provide(std::make_shared<SignInSlot>(std::move(auth)));
            return {};
          },
          .stop = [](graph::ServiceScope& scope) -> rt::Awaitable<void> {
            if (auto slot = scope.need<SignInSlot>()) slot->release();
            co_return;
          },
          .methods = [](dispatch::MethodTableBuilder& table, graph::ServiceScope& scope) {
            return register_auth_methods(table, scope.need<SignInSlot>()->get());
          }};
}

}  // namespace tessarin::engine::auth
