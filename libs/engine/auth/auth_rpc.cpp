#include "engine/auth/auth_rpc.hpp"

#include "api/accounts/sign_in_params.hpp"
#include "api/engine/engine_replies.hpp"
#include "api/replies/serialize.hpp"
#include "api/watch_items/status_items.hpp"
#include "engine/dispatch/arms.hpp"
#include "engine/dispatch/watch_stream.hpp"

namespace tessarin::engine::auth {

namespace {

// The sign-in params are read from the merged object: a key given twice
// takes its last value instead of failing as a repeat.
dispatch::Arm merged(dispatch::Arm arm) {
  return {arm.reply, [run = std::move(arm.run)](api::CallEnvelope call) {
            auto& params = call.params;
            if (params.is_object()) params = json::Value(json::Object(std::move(params.as_object().entries)));
            return run(std::move(call));
          }};
}

rt::Awaitable<Result<api::SignInStarted>> start_sign_in(std::shared_ptr<Auth> auth, bool headless) {
  auto url = co_await auth->start_sign_in(headless);
  if (!url) co_return fail(std::move(url.error()));
  co_return api::SignInStarted{std::move(*url)};
}

Result<void> add_sign_in_arms(dispatch::MethodTableBuilder& table, const std::shared_ptr<Auth>& auth) {
  using api::Method;
  using dispatch::make_arm;
  std::pair<Method, dispatch::Arm> arms[] = {
      {Method::AuthStatus, make_arm([auth] {
         return dispatch::make_watch_stream(
             auth->subscribe(), [auth](const SignInChange&) { return api::serialize_response(auth->status()); });
       })},
      {Method::SignIn, make_arm([auth] { return start_sign_in(auth, false); })},
      {Method::SignInHeadless, make_arm([auth] { return start_sign_in(auth, true); })},
      {Method::CompleteSignIn, merged(make_arm<api::CompleteSignInParams>([auth](api::CompleteSignInParams p) {
         return auth->complete_pasted_code(std::move(p.code));
       }))},
      // Signing out always succeeds for the caller; a file that cannot be
      // removed is logged by the sign-in.
      {Method::SignOut, make_arm([auth]() -> rt::Awaitable<api::OkReply> {
         (void)co_await auth->sign_out();
         co_return api::OkReply{};
       })},
      {Method::ListOrgs, make_arm([auth] { return auth->list_orgs(); })},
      {Method::CreateOrg, merged(make_arm<api::CreateOrgParams>(
                              [auth](api::CreateOrgParams p) { return auth->create_org(std::move(p.name)); }))},
      {Method::SelectOrg, merged(make_arm<api::SelectOrgParams>([auth](api::SelectOrgParams p) {
         return auth->select_org(std::move(p.organization_id));
       }))},
  };
  for (auto& [method, arm] : arms)
    if (auto added = table.add(method, std::move(arm)); !added) return added;
  return {};
}

}  // namespace

Result<void> register_auth_methods(dispatch::MethodTableBuilder& table, std::shared_ptr<Auth> auth) {
  return add_sign_in_arms(table, auth);
}

std::shared_ptr<const dispatch::MethodTable> sign_in_methods(std::shared_ptr<Auth> auth) {
  dispatch::MethodTableBuilder table;
  // Only the sign-in rows, each added once: this cannot be refused.
  (void)add_sign_in_arms(table, auth);
  return std::move(table).freeze();
}

}  // namespace tessarin::engine::auth
