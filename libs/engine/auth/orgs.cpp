// The account's organisations: listing and creating them at the edge, and
// switching the session to one through the refresh-token grant.
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/provider_client.hpp"

namespace tessarin::engine::auth {

rt::Awaitable<Result<std::vector<api::OrgSummary>>> Auth::list_orgs() {
  if (!can_sign_in()) co_return fail(std::string(not_available_text));
  auto token = co_await access_token();
  if (!token) co_return fail(token.error().text());
  const auto at = endpoints();
  auto orgs = co_await auth::list_orgs(at, std::move(*token));
  if (!orgs) co_return fail("could not list workspaces: " + orgs.error().text);
  co_return std::move(*orgs);
}

rt::Awaitable<Result<api::OrgSummary>> Auth::create_org(std::string name) {
  if (!can_sign_in()) co_return fail(std::string(not_available_text));
  if (text::trim_ascii(name).empty()) co_return fail("a workspace needs a name");
  auto token = co_await access_token();
  if (!token) co_return fail(token.error().text());
  const auto at = endpoints();
  auto created = co_await auth::create_org(at, std::move(*token), std::move(name));
  if (!created) co_return fail("could not create the workspace: " + created.error().text);
  auto switched = co_await select_org(created->organization_id);
  if (!switched) co_return std::unexpected(switched.error());
  co_return std::move(*created);
}

void Auth::follow_switches(SwitchFollower follower) {
  std::lock_guard lock(bind_mutex_);
  switch_followers_.push_back(std::move(follower));
}

rt::Awaitable<Result<api::SignInState>> Auth::select_org(std::string organization_id) {
  if (!can_sign_in()) co_return fail(std::string(not_available_text));
  {
    // The switch spends the refresh token, as a refresh does: never both at once.
    auto guard = co_await refresh_lock_.lock();
    std::uint64_t epoch = 0;
    std::string refresh_token;
    {
      std::lock_guard lock(mutex_);
      if (!session_) co_return fail("signed out");
      epoch = epoch_;
      refresh_token = session_->refresh_token;
    }
    const auto at = endpoints();
    auto grant = co_await refresh_grant(at, std::move(refresh_token), organization_id);
    if (!grant) {
      if (grant.error().refused) co_return fail(std::string(switch_refused_text));
      co_return fail("could not switch workspaces: " + grant.error().text);
    }
    GrantView view{StoredSession{grant->refresh_token, grant->user, grant->org_id}, grant->access_token,
                   grant->expires_in};
    std::function<bool()> still_current = [this, epoch] { return epoch_ == epoch; };
    auto installed = co_await install(view, std::move(still_current));
    if (!installed) co_return std::unexpected(installed.error());
    if (!*installed) co_return fail(std::string(session_changed_text));
    // The provider kept the session elsewhere: it is installed, but the switch did not happen.
    if (view.session.org_id != organization_id) co_return fail(std::string(switch_refused_text));
  }
  // Answered once the engine writes into the new organisation: a write
  // made after the answer never lands in the one the user left. Waited
  // for without the refresh lock, which the followers' token reads take.
  std::vector<SwitchFollower> followers;
  {
    std::lock_guard lock(bind_mutex_);
    followers = switch_followers_;
  }
  for (const auto& follow : followers) {
    auto moved = co_await follow(organization_id);
    if (!moved) co_return fail("could not switch workspaces: " + moved.error().message());
  }
  co_return status();
}

}  // namespace tessarin::engine::auth
