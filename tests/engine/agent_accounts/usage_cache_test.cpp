// The usage cache's records and rules: back-offs, the list's usage texts
// with their retry hints, Retry-After values, and the file's JSON forms
// (nulls written where they belong, a damaged file read as empty).
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/codec.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"
#include "engine/agent_accounts/usage/probe_request.hpp"
#include "engine/agent_accounts/usage/usage_cache.hpp"
#include "engine/agent_accounts/usage/usage_cache_writer.hpp"
#include "support/temp_dir.hpp"

namespace tessarin::engine::agent_accounts {
namespace {

using proto::HarnessKind;
using R = probe::NoCredentialsReason;

TEST(UsageCache, BackOffs) {
  const std::vector<std::pair<ProbeError, std::int64_t>> cases = {
      {probe::Unauthorized{401}, 600},       {probe::RateLimited{5}, 30},
      {probe::RateLimited{7200}, 3600},      {probe::RateLimited{}, 300},
      {probe::Http{503, 7200}, 1800},        {probe::Http{503, std::nullopt}, 60},
      {probe::Http{500, 10}, 30},            {probe::Http{404, 100}, 900},
      {probe::Network{true}, 30},            {probe::Schema{}, 900},
      {probe::NoCredentials{R::ApiKey}, 600}, {probe::UntrustedEndpoint{}, 600},
  };
  for (const auto& [error, secs] : cases) EXPECT_EQ(usage_backoff_secs(error), secs) << probe_class_name(error);
  EXPECT_EQ(probe_class_name(probe::Http{500, {}}), "server-error");
  EXPECT_EQ(probe_class_name(probe::Http{404, {}}), "http-error");
  EXPECT_EQ(probe_class_name(probe::Network{true}), "timeout");
}

TEST(UsageCache, TextsAndRetryHints) {
  const std::int64_t now = 1'000'000;
  auto text = [&](HarnessKind h, ProbeError e, bool active = false, std::optional<std::int64_t> retry_at = {},
                  std::optional<std::string> store = {}) {
    UsageEntry entry{.error = std::move(e), .checked_at = now, .retry_at = retry_at};
    return usage_error_text(h, store, active, entry, now).value_or("<none>");
  };
  using H = HarnessKind;
  EXPECT_EQ(text(H::Devin, probe::Unauthorized{401}, true), "Signed out — sign in again");
  EXPECT_EQ(text(H::ClaudeCode, probe::Unauthorized{401}, true),
            "Session expired — it refreshes the next time claude runs");
  EXPECT_EQ(text(H::Codex, probe::Unauthorized{403}), "Session expired — switch to it to refresh");
  EXPECT_EQ(text(H::Hermes, probe::Unauthorized{401}), "Session expired — it refreshes the next time hermes uses it");
  EXPECT_EQ(text(H::ClaudeCode, probe::Unauthorized{401}), "Signed out — sign in again");
  EXPECT_EQ(text(H::ClaudeCode, probe::RateLimited{}, false, now + 1), "Rate limited by Anthropic — retrying in 1s");
  EXPECT_EQ(text(H::Codex, probe::RateLimited{}, false, now + 59'000), "Rate limited by OpenAI — retrying in 59s");
  EXPECT_EQ(text(H::Codex, probe::RateLimited{}, false, now + 59'001), "Rate limited by OpenAI — retrying in 1m");
  EXPECT_EQ(text(H::Codex, probe::RateLimited{}, false, now + 3'600'000), "Rate limited by OpenAI — retrying in 1h");
  EXPECT_EQ(text(H::Codex, probe::RateLimited{}, false, now), "Rate limited by OpenAI");
  EXPECT_EQ(text(H::Pi, probe::Http{502, {}}, false, now + 61'000, "openai-codex"),
            "OpenAI is having trouble (502) — retrying in 2m");
  EXPECT_EQ(text(H::Opencode, probe::Http{404, {}}, false, now + 5000, "github-copilot"), "Usage check failed (404)");
  EXPECT_EQ(text(H::Pi, probe::Network{true}, false, {}, "weird"), "the provider didn't respond");
  EXPECT_EQ(text(H::Grok, probe::Network{false}), "Couldn't reach xAI");
  EXPECT_EQ(text(H::Codex, probe::Schema{}), "Usage format changed — update tessarin");
  EXPECT_EQ(text(H::Codex, probe::NoCredentials{R::ApiKey}), "API keys have no plan usage");
  EXPECT_EQ(text(H::Codex, probe::NoCredentials{R::Missing}), "<none>");
  EXPECT_EQ(text(H::Cursor, probe::NoCredentials{R::KeyExpired}), "API key expired — connect again");
  EXPECT_EQ(text(H::Opencode, probe::NoCredentials{R::Unsupported}), "No usage view for this login");
  EXPECT_EQ(text(H::Cursor, probe::UntrustedEndpoint{}),
            "Usage skipped — this login names a server tessarin doesn't recognize");
}

TEST(UsageCache, RetryAfterValues) {
  const std::int64_t now = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(retry_after_secs("120", now), 120u);
  EXPECT_EQ(retry_after_secs("+5", now), 5u);
  EXPECT_EQ(retry_after_secs(" 30 ", now), 30u);
  EXPECT_EQ(retry_after_secs("-5", now), std::nullopt);
  EXPECT_EQ(retry_after_secs("18446744073709551616", now), std::nullopt);
  EXPECT_EQ(retry_after_secs("Sun, 06 Nov 1994 08:51:37 GMT", now), 120u);
  EXPECT_EQ(retry_after_secs("Sun, 06 Nov 1994 08:51:37 GMT", now + 500), 119u) << "fractions dropped";
  EXPECT_EQ(retry_after_secs("Sun, 06 Nov 1994 08:00:00 GMT", now), 0u);
  EXPECT_EQ(retry_after_secs("12\x80", now), std::nullopt);
}

TEST(UsageCache, FileForms) {
  test::TempDir data;
  UsageEntries entries;
  entries["codex:a"] = UsageEntry{.error = ProbeError(probe::RateLimited{}),
                                  .checked_at = 5,
                                  .retry_at = 300'005,
                                  .credentials = "0123456789abcdef"};
  entries["claude-code:b"] = UsageEntry{
      .usage = UsageSnapshot{.windows = {{.label = "Session", .used_fraction = 0.25f, .resets_at = std::nullopt}}},
      .fetched_at = 7,
      .checked_at = 7};
  save_usage_cache(data.path(), entries);
  const auto text = json::write(UsageCacheFile{entries}, json::Format::Pretty);
  EXPECT_NE(text.find(R"("error": {
        "kind": "rate-limited",
        "retryAfterSecs": null
      })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("resetsAt": null)"), std::string::npos);
  EXPECT_EQ(text.find("planLabel"), std::string::npos);
  EXPECT_EQ(load_usage_cache(data.path()), entries);

  const auto path = usage_cache_path(data.path());
  for (const std::string bad : {"", "{", "[]", R"({"entries":{"x":{"error":{"kind":"what"}}}})"}) {
    std::ofstream(path) << bad;
    EXPECT_TRUE(load_usage_cache(data.path()).empty()) << bad;
  }
  std::ofstream(path) << R"({"other":1})";
  EXPECT_TRUE(load_usage_cache(data.path()).empty());
  std::ofstream(path) << R"({"entries":{"x":{"fetchedAt":3}}})";
  EXPECT_EQ(load_usage_cache(data.path()).at("x").checked_at, 0);
}

// The file is written behind the list: copies handed in faster than they
// are written end with the newest on disk, never an older one after it,
// and a flush waits for that last write.
TEST(UsageCache, TheWriterLeavesTheNewestCopyOnceFlushed) {
  test::TempDir data;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  UsageCacheWriter writer(data.path());
  (void)rt::block_on(runtime, writer.flush());
  EXPECT_FALSE(std::filesystem::exists(usage_cache_path(data.path()))) << "nothing handed in, nothing written";
  auto entries_of = [](int n) {
    UsageEntries entries;
    for (int i = 0; i <= n; ++i) entries["claude-code:k" + std::to_string(i)] = UsageEntry{.checked_at = n};
    return entries;
  };
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 40; ++n) writer.write(runtime.executor(), entries_of(round * 40 + n));
    (void)rt::block_on(runtime, writer.flush());
    EXPECT_EQ(load_usage_cache(data.path()), entries_of(round * 40 + 39)) << "round " << round;
  }
}

}  // namespace
}  // namespace tessarin::engine::agent_accounts
