// A sign-in state bound to a real runtime and pointed at the fake provider
// and edge, with a stand-in browser: a plain HTTP client that opens the
// authorize page, reads where the fake sends it and goes there.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/auth/auth.hpp"
#include "support/fake_sign_in.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::auth::testing {

struct SignInFixture : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path data = dir.path() / "data";
  test::FakeSignInService fake;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  http::Client browser_http{runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true}};

  AuthConfig config() const {
    return AuthConfig{fake.edge_url(), data, fake.api_base(), "tok-anon", fake.client_id, std::uint16_t{0}};
  }
  std::shared_ptr<Auth> make(std::optional<StoredSession> stored = std::nullopt,
                             SignInOptions options = {.clock = rt::system_clock()}) {
    auto auth = std::make_shared<Auth>(config(), stored, stored.has_value(), std::nullopt, rt::system_clock());
    auth->bind(runtime.executor(), options);
    return auth;
  }
  template <class T>
  auto run(rt::Awaitable<T> work) {
    return rt::block_on(runtime, std::move(work));
  }
  // The access-token operation's own result.
  TokenResult token(Auth& auth) {
    auto out = run(auth.access_token());
    if (!out) return std::unexpected(rpc::AccessTokenError::unavailable("task failed: " + out.error().message()));
    return *out;
  }

  struct Page {
    long status = 0;
    std::string body;
    std::optional<std::string> location;
  };
  Page get(std::string url) {
    http::Request req;
    req.url = std::move(url);
    req.follow_redirects = false;
    req.timeout = std::chrono::milliseconds(10'000);
    auto res = run(browser_http.request(std::move(req)));
    if (!res) return Page{0, res.error().message(), std::nullopt};
    return Page{res->status, res->body, res->redirect_url};
  }
  // Opens the authorize page and follows the fake's redirect back.
  Page browse(const std::string& authorize_url) {
    auto first = get(authorize_url);
    if (first.status != 302 || !first.location) {
      ADD_FAILURE() << "the authorize page answered " << first.status << " " << first.body;
      return first;
    }
    return get(*first.location);
  }
  // A stored session that the fake knows: signs in once through a pasted code.
  std::shared_ptr<Auth> signed_in(SignInOptions options = {.clock = rt::system_clock()}) {
    auto auth = make(std::nullopt, options);
    auto url = run(auth->start_sign_in(true));
    if (!url) {
      ADD_FAILURE() << url.error().message();
      return auth;
    }
    auto page = get(*url);
    if (!page.location) {
      ADD_FAILURE() << "no redirect from the authorize page";
      return auth;
    }
    auto pasted = get(*page.location);
    auto state = run(auth->complete_pasted_code(pasted.body));
    if (!state) ADD_FAILURE() << state.error().message();
    return auth;
  }
};

// The compact JSON of a sign-in state.
inline std::string status_text(const api::SignInState& state) { return json::write(state); }

// A well-formed grant for scripted (held) replies of the fake.
inline const std::string held_grant =
    R"({"access_token":"at-held-secret","refresh_token":"rt-held-secret","expires_in":300,)"
    R"("user":{"id":"user_01","email":"ada@example.com"},"organization_id":"org_main"})";

inline std::string token_text(const TokenResult& token) { return token ? *token : "error: " + token.error().text(); }

}  // namespace tessarin::engine::auth::testing
