// A Cloud client and the Cloud family's handler against the fake edge, on a
// runtime with one worker thread: the account signed in with the edge's
// fixed token, or not at all.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "api/methods/method_catalog.hpp"
#include "base/http/client.hpp"
#include "base/json/text.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/cloud/cloud_access.hpp"
#include "engine/cloud/cloud_methods.hpp"
#include "support/fake_edge.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::cloud::testing {

struct CloudFixture : ::testing::Test {
  test::FakeEdge edge;
  test::TempDir dir;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 1}};
  std::shared_ptr<http::Client> http =
      std::make_shared<http::Client>(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});

  ~CloudFixture() override { http->shutdown(); }

  // The account signed in with `token` for `org` (none: signed out).
  static std::shared_ptr<const CloudAccount> account(std::optional<std::string> org, std::string token) {
    auto a = std::make_shared<CloudAccount>();
    a->org_id = [org] { return org; };
    a->token = [token]() -> rt::Awaitable<Result<std::string>> { co_return token; };
    return a;
  }
  std::shared_ptr<const CloudAccess> access(api::WorkspaceScope scope = api::WorkspaceScope::Development,
                                            std::optional<std::string> org = "org-1", std::string token = "tok-edge") {
    return std::make_shared<const CloudAccess>(CloudAccessOptions{
        .scope = scope, .edge_url = edge.base(), .account = account(std::move(org), std::move(token)), .http = http});
  }
  CloudClient client() { return *access()->client(); }

  template <class T>
  T run(rt::Awaitable<T> work) {
    std::optional<T> out;
    auto done = rt::block_on(runtime, [&]() -> rt::Awaitable<void> { out.emplace(co_await std::move(work)); }());
    EXPECT_TRUE(done);
    return std::move(*out);
  }

  // A Cloud method's answer as text: the value, or "err: " and the error.
  std::string call(std::string_view method, std::string_view params,
                   std::shared_ptr<const CloudAccess> through = nullptr,
                   std::shared_ptr<CloudLogins> logins = nullptr) {
    const auto* info = api::find_method(method);
    if (!info) return "no such method";
    auto p = json::parse(params);
    if (!p) return "unparsable";
    if (!through) through = access();
    auto bound = std::make_shared<graph::LateLink<CloudLogins>>();
    if (logins) bound->bind(std::move(logins));
    dispatch::MethodTableBuilder table;
    EXPECT_TRUE(register_cloud_methods(table, through, bound));
    const auto methods = std::move(table).freeze();
    auto answer = run(methods->arm(info->method)->run(api::params_envelope(std::move(*p))));
    if (!answer) return "err: " + answer.error().text();
    const auto* value = std::get_if<json::Value>(&*answer);
    return value ? json::write(*value) : "a stream";
  }
};

}  // namespace tessarin::engine::cloud::testing
