/*
 * Presents the sign-in state to the dispatch domain through a weak reference, locked anew in each
 * call, so holding the adapter does not keep the state alive; once it is gone, every answer is
 * false or empty.
 */
#include "engine/auth/account_sign_in.hpp"

namespace tessarin::engine::auth {

namespace {

class AuthAccountSignIn final : public dispatch::AccountSignIn {
public:
  explicit AuthAccountSignIn(const std::shared_ptr<Auth>& auth) : auth_(auth) {}

  bool uses_fixed_token() const override {
    auto auth = auth_.lock();
    return auth && auth->uses_fixed_token();
  }
  bool is_cloud_runner() const override {
    auto auth = auth_.lock();
    return auth && auth->runner().has_value();
  }
  // Empty covers three cases alike: the state is gone, nobody is signed in, or the session has no
  // organisation.
  std::string current_org() const override {
    auto auth = auth_.lock();
    if (!auth) return {};
    auto session = auth->current_session();
    return session && session->org_id ? *session->org_id : std::string();
  }

  bool signed_in() const override {
    auto auth = auth_.lock();
    return auth && auth->signed_in();
  }
  void reset_refresh() override {
    if (auto auth = auth_.lock()) auth->reset_refresh();
  }

private:
  std::weak_ptr<Auth> auth_;
};

}  // namespace

std::shared_ptr<dispatch::AccountSignIn> account_sign_in_of(const std::shared_ptr<Auth>& auth) {
  if (!auth) return nullptr;
  return std::make_shared<AuthAccountSignIn>(auth);
}

}  // namespace tessarin::engine::auth
