// Starting a sign-in and finishing it, from the loopback callback or from a
// pasted code.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/oauth/callback_listener.hpp"
#include "base/oauth/pkce.hpp"
#include "base/text/unicode.hpp"
#include "engine/auth/auth.hpp"
#include "engine/auth/provider_client.hpp"

namespace tessarin::engine::auth {

namespace {

using oauth::CallbackHandler;
using oauth::CallbackListenerOptions;
using oauth::CallbackPage;

constexpr std::string_view log_target = "tessarin_engine::auth";

// The pages of the callback: fixed texts, nothing of the request in them.
constexpr std::string_view signed_in_page = "You are signed in to Tessarin. You can close this tab and return to the app.";
constexpr std::string_view failed_page = "Sign-in did not complete. Return to Tessarin and start sign-in again.";
constexpr std::string_view invalid_link_page =
    "This sign-in link is not valid or has expired. Start sign-in again from Tessarin.";
constexpr std::string_view not_found_page = "Not found.";
constexpr std::string_view other_workspace_page =
    "You are signed in to another workspace. Sign out in Tessarin first, then sign in again.";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

CallbackPage page(int status, std::string_view body, bool done) { return CallbackPage{status, std::string(body), done}; }

}  // namespace

rt::Awaitable<void> Auth::stop_listener() {
  auto guard = co_await listener_lock_.lock();
  co_await stop_listener_held();
}

rt::Awaitable<void> Auth::stop_listener_held() {
  if (!listener_) co_return;
  listener_->stop.cancel();
  (void)co_await listener_->task.join();
  listener_.reset();
  std::lock_guard lock(bind_mutex_);
  listener_port_.reset();
}

rt::Awaitable<Result<std::string>> Auth::start_sign_in(bool headless) {
  if (!can_sign_in()) co_return fail(std::string(not_available_text));
  auto state = oauth::random_url_token();
  auto verifier = oauth::random_url_token(48);
  if (!state || !verifier) co_return fail("cannot start sign-in: no random source");
  const auto at = endpoints();
  std::string redirect;
  if (headless) {
    redirect = without_trailing_slashes(config_.edge_url) + "/signin/code";
    pending_.begin(*state, PendingAttempt{*verifier, redirect});
  } else {
    // One listener at a time: a new desktop sign-in replaces the one waiting.
    auto guard = co_await listener_lock_.lock();
    co_await stop_listener_held();
    std::optional<rt::Executor> bound;
    std::optional<CallbackListenerOptions> options;
    {
      std::lock_guard lock(bind_mutex_);
      bound = executor_;
      options = CallbackListenerOptions{.clock = options_.clock,
                                        .lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            options_.callback_lifetime),
                                        .read_limit = options_.callback_read_limit};
    }
    if (!bound) co_return fail(std::string(not_available_text));
    rt::Executor executor = *bound;
    auto acceptor = oauth::bind_loopback(executor, config_.callback_port.value_or(default_callback_port));
    if (!acceptor) co_return std::unexpected(acceptor.error());
    const std::uint16_t port = acceptor->local_endpoint().port();
    redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    pending_.begin(*state, PendingAttempt{*verifier, redirect});
    std::weak_ptr<Auth> weak = weak_from_this();
    CallbackHandler handler = [weak](std::string target) -> rt::Awaitable<CallbackPage> {
      auto self = weak.lock();
      if (!self) co_return page(503, failed_page, true);
      auto answer = co_await self->on_callback(std::move(target));
      co_return CallbackPage{answer.first, std::move(answer.second), answer.first != 404 && answer.first != 409};
    };
    rt::CancellationToken stop;
    auto serve = oauth::serve_callbacks(std::move(*acceptor), *options, stop, std::move(handler));
    auto task = rt::spawn(executor, [weak, port, serve = std::move(serve)]() mutable -> rt::Awaitable<void> {
      co_await std::move(serve);
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->bind_mutex_);
        if (self->listener_port_ == port) self->listener_port_.reset();
      }
    });
    listener_ = std::make_unique<Callback>(Callback{stop, std::move(task)});
    std::lock_guard lock(bind_mutex_);
    listener_port_ = port;
  }
  co_return authorize_url(at, redirect, *state, oauth::s256_challenge(*verifier));
}

// The page for one request to the callback listener: 404 and 409 leave the
// listener waiting (a wrong path, a wrong or missing state); every other
// answer ends it, since the state it carried has been used.
rt::Awaitable<std::pair<int, std::string>> Auth::on_callback(std::string target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed || parsed->path() != "/callback") co_return std::pair{404, std::string(not_found_page)};
  std::optional<std::string> state, code, error;
  for (auto param : parsed->params()) {
    if (param.key == "state" && !state) state = std::string(param.value);
    else if (param.key == "code" && !code) code = std::string(param.value);
    else if (param.key == "error" && !error) error = std::string(param.value);
  }
  if (!state) co_return std::pair{409, std::string(invalid_link_page)};
  auto found = pending_.find(*state);
  if (!found) co_return std::pair{409, std::string(invalid_link_page)};
  if (error || !code || code->empty()) {
    LOG_WARN(log_target, "the browser came back without a sign-in code");
    co_return std::pair{400, std::string(failed_page)};
  }
  auto done = co_await finish_code(std::move(*found), std::move(*code));
  if (!done) {
    LOG_WARN(log_target, "sign-in from the browser failed", {"error", done.error().message()});
    if (done.error().message() == other_workspace_text) co_return std::pair{400, std::string(other_workspace_page)};
    co_return std::pair{400, std::string(failed_page)};
  }
  co_return std::pair{200, std::string(signed_in_page)};
}

bool Auth::lands_elsewhere(const std::optional<std::string>& org) const {
  if (!session_ || !session_->org_id || !org) return false;
  const auto now = text::trim_ascii(*session_->org_id);
  const auto then = text::trim_ascii(*org);
  return !now.empty() && !then.empty() && now != then;
}

rt::Awaitable<Result<api::SignInState>> Auth::finish_code(FoundSignIn found, std::string code) {
  const auto at = endpoints();
  auto grant = co_await exchange_code(at, std::move(code), std::move(found.attempt.verifier),
                                      std::move(found.attempt.redirect_uri));
  if (!grant) {
    if (grant.error().refused) co_return fail(std::string(bad_code_text));
    co_return fail("sign-in failed: " + grant.error().text);
  }
  GrantView view{StoredSession{grant->refresh_token, grant->user, grant->org_id}, grant->access_token,
                 grant->expires_in};
  const auto generation = found.generation;
  // The engine's registry and chats' store are the organisation it is
  // signed in to: a session landing in another one would leave them behind
  // it, so it is refused and the session in place stays (checked under the
  // state lock, as the install reads it).
  bool elsewhere = false;
  std::function<bool()> still_current = [this, generation, &elsewhere, landed = view.session.org_id] {
    if (pending_.generation() != generation) return false;
    elsewhere = lands_elsewhere(landed);
    return !elsewhere;
  };
  auto installed = co_await install(view, std::move(still_current));
  if (!installed) co_return std::unexpected(installed.error());
  if (elsewhere) {
    LOG_WARN(log_target, "refused a sign-in into another workspace while signed in",
             {"organization", view.session.org_id.value_or("")});
    co_return fail(std::string(other_workspace_text));
  }
  if (!*installed) co_return fail("signed out while signing in — start sign-in again");
  LOG_INFO(log_target, "signed in", {"user", view.session.user.id},
           {"organization", view.session.org_id.value_or("")});
  co_return status();
}

rt::Awaitable<Result<api::SignInState>> Auth::complete_pasted_code(std::string pasted) {
  if (!can_sign_in()) co_return fail(std::string(not_available_text));
  // The pasted text is the sign-in's state, ".", and the provider's code.
  const std::string text(text::trim_ascii(pasted));
  const auto dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size()) co_return fail(std::string(bad_code_text));
  auto found = pending_.find(text.substr(0, dot));
  if (!found) co_return fail(std::string(bad_code_text));
  co_return co_await finish_code(std::move(*found), text.substr(dot + 1));
}

}  // namespace tessarin::engine::auth
