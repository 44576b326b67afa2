// Product sign-in against the fake provider (answering at once):
//   callback_p99_ms     the browser's return to the loopback callback until
//                       the success page, code exchange and session write included
//   cached_token_p99_us the access-token operation with a fresh token, 64 callers at once
//   refresh_requests    what the provider receives when 100 callers ask at
//                       once while the token is stale (one refresh shared)
// Flags: --signins=N (callback rounds), --rounds=N (token calls per caller).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/http/client.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "bench_flags.hpp"
#include "engine/auth/auth.hpp"
#include "support/fake_sign_in.hpp"

namespace {

using namespace tessarin;
using Clock = std::chrono::steady_clock;

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

}  // namespace

int main(int argc, char** argv) {
  const long signins = bench::flag(argc, argv, "--signins", 200);
  const long rounds = bench::flag(argc, argv, "--rounds", 200);

  std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-signin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  test::FakeSignInService fake;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 4, .blocking_threads = 2}};
  http::Client browser(runtime.executor(), http::ClientOptions{.clock = rt::system_clock(), .allow_loopback_http = true});
  engine::auth::AuthConfig config{fake.edge_url(), dir / "data", fake.api_base(), "tok-anon", fake.client_id,
                                  std::uint16_t{0}};
  auto auth = std::make_shared<engine::auth::Auth>(config, std::nullopt, false, std::nullopt, rt::system_clock());
  auth->bind(runtime.executor(), {.clock = rt::system_clock()});

  auto get = [&](std::string url) -> std::optional<http::Response> {
    http::Request req;
    req.url = std::move(url);
    req.follow_redirects = false;
    auto res = rt::block_on(runtime, browser.request(std::move(req)));
    if (!res) return std::nullopt;
    return std::move(*res);
  };

  // The browser's return, timed from the request to the page.
  std::vector<double> callback_ms;
  int failures = 0;
  for (long i = 0; i < signins; ++i) {
    auto url = rt::block_on(runtime, auth->start_sign_in(false));
    if (!url) return 1;
    auto authorize = get(*url);
    if (!authorize || !authorize->redirect_url) return 1;
    const auto start = Clock::now();
    auto page = get(*authorize->redirect_url);
    callback_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!page || page->status != 200) ++failures;
  }

  // 64 callers at once, each asking `rounds` times for the cached token.
  std::vector<double> token_us;
  {
    std::vector<rt::JoinHandle<std::vector<double>>> callers;
    for (int c = 0; c < 64; ++c)
      callers.push_back(rt::spawn(runtime.executor(), [auth, rounds]() -> rt::Awaitable<std::vector<double>> {
        std::vector<double> took;
        for (long r = 0; r < rounds; ++r) {
          const auto start = Clock::now();
          auto token = co_await auth->access_token();
          took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!token) took.back() = 1e9;
        }
        co_return took;
      }));
    for (auto& c : callers) {
      auto took = rt::block_on(runtime, c.join());
      if (took) token_us.insert(token_us.end(), took->begin(), took->end());
    }
  }

  // A restarted state: its session has no access token yet.
  auto stored = auth->current_session();
  auto restarted = std::make_shared<engine::auth::Auth>(config, stored, true, std::nullopt, rt::system_clock());
  restarted->bind(runtime.executor(), {.clock = rt::system_clock()});
  const int before = fake.refresh_requests();
  {
    std::vector<rt::JoinHandle<engine::auth::TokenResult>> callers;
    for (int c = 0; c < 100; ++c) callers.push_back(rt::spawn(runtime.executor(), restarted->access_token()));
    for (auto& c : callers) {
      auto token = rt::block_on(runtime, c.join());
      if (!token || !*token) ++failures;
    }
  }
  const int refresh_requests = fake.refresh_requests() - before;

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf(
      "{\"callback_p99_ms\":%.3f,\"cached_token_p99_us\":%.3f,\"refresh_requests\":%d,\"signins\":%ld,"
      "\"token_calls\":%zu,\"failures\":%d}\n",
      p99(callback_ms), p99(token_us), refresh_requests, signins, token_us.size(), failures);
  return failures == 0 ? 0 : 1;
}
