#include "engine/agent_accounts/usage/usage_cache.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "engine/agent_accounts/slot_store.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

std::string provider_name(proto::HarnessKind harness, const std::optional<std::string>& store_key) {
  using H = proto::HarnessKind;
  switch (harness) {
    case H::ClaudeCode: return "Anthropic";
    case H::Codex: return "OpenAI";
    case H::Cursor: return "Cursor";
    case H::Devin: return "Devin";
    case H::Grok: return "xAI";
    default: break;
  }
  const std::string key = store_key.value_or("");
  if (key == "xai" || key == "xai-oauth") return "xAI";
  if (key == "nous") return "Nous";
  if (key == "openai" || key == "openai-codex") return "OpenAI";
  if (key == "copilot" || key == "github-copilot") return "GitHub";
  if (key == "anthropic") return "Anthropic";
  return "the provider";
}

std::string_view program_name(proto::HarnessKind harness) {
  using H = proto::HarnessKind;
  switch (harness) {
    case H::ClaudeCode: return "claude";
    case H::Codex: return "codex";
    case H::Cursor: return "Cursor";
    case H::Devin: return "devin";
    case H::Grok: return "grok";
    case H::Hermes: return "hermes";
    case H::Pi: return "pi";
    case H::Opencode: return "opencode";
    case H::Antigravity: return "Antigravity";
    case H::Mock: return "mock";
  }
  return "mock";
}

std::string retry_hint(const UsageEntry& entry, std::int64_t now_ms) {
  if (!entry.retry_at || now_ms >= *entry.retry_at) return "";
  const std::int64_t d = *entry.retry_at - now_ms;
  const std::int64_t s = (d + 999) / 1000;
  std::string amount;
  if (d + 999 < 60'000) amount = std::to_string(s) + "s";
  else if (d + 999 < 3'600'000) amount = std::to_string((s + 59) / 60) + "m";
  else amount = std::to_string((s + 3599) / 3600) + "h";
  return " — retrying in " + amount;
}

}  // namespace

std::string usage_cache_key(proto::HarnessKind harness, std::string_view account_key) {
  return std::string(proto::harness_id(harness)) + ":" + std::string(account_key);
}

std::filesystem::path usage_cache_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent-accounts" / "usage-cache.json";
}

UsageEntries load_usage_cache(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(usage_cache_path(data_dir));
  if (!text) return {};
  auto file = json::read<UsageCacheFile>(*text);
  if (!file) return {};
  return std::move(file->entries);
}

void save_usage_cache(const std::filesystem::path& data_dir, const UsageEntries& entries) {
  auto dir = agent_accounts_dir(data_dir);
  if (!dir) {
    LOG_WARN(log_target, "agent usage cache write failed", {"error", dir.error().message()});
    return;
  }
  const auto bytes = json::write(UsageCacheFile{entries}, json::Format::Pretty);
  if (auto written = write_atomic(usage_cache_path(data_dir), bytes, true); !written)
    LOG_WARN(log_target, "agent usage cache write failed", {"error", written.error().message()});
}

std::int64_t usage_backoff_secs(const ProbeError& error) {
  auto clamp = [](std::uint64_t r, std::int64_t lo, std::int64_t hi) {
    return r > static_cast<std::uint64_t>(hi) ? hi : std::max<std::int64_t>(static_cast<std::int64_t>(r), lo);
  };
  return std::visit(Overload{
                        [](const probe::Unauthorized&) -> std::int64_t { return 600; },
                        [&](const probe::RateLimited& e) -> std::int64_t {
                          return e.retry_after_secs ? clamp(*e.retry_after_secs, 30, 3600) : 300;
                        },
                        [&](const probe::Http& e) -> std::int64_t {
                          if (e.status < 500) return 900;
                          return e.retry_after_secs ? clamp(*e.retry_after_secs, 30, 1800) : 60;
                        },
                        [](const probe::Network&) -> std::int64_t { return 30; },
                        [](const probe::Schema&) -> std::int64_t { return 900; },
                        [](const probe::NoCredentials&) -> std::int64_t { return 600; },
                        [](const probe::UntrustedEndpoint&) -> std::int64_t { return 600; },
                    },
                    static_cast<const ProbeError::variant&>(error));
}

std::string_view probe_class_name(const ProbeError& error) {
  return std::visit(Overload{
                        [](const probe::Unauthorized&) -> std::string_view { return "unauthorized"; },
                        [](const probe::RateLimited&) -> std::string_view { return "rate-limited"; },
                        [](const probe::Http& e) -> std::string_view {
                          return e.status >= 500 ? "server-error" : "http-error";
                        },
                        [](const probe::Network& e) -> std::string_view { return e.timeout ? "timeout" : "network"; },
                        [](const probe::Schema&) -> std::string_view { return "schema"; },
                        [](const probe::NoCredentials&) -> std::string_view { return "no-credentials"; },
                        [](const probe::UntrustedEndpoint&) -> std::string_view { return "untrusted-endpoint"; },
                    },
                    static_cast<const ProbeError::variant&>(error));
}

std::optional<std::string> usage_error_text(proto::HarnessKind harness, const std::optional<std::string>& store_key,
                                            bool active, const UsageEntry& entry, std::int64_t now_ms) {
  if (!entry.error) return std::nullopt;
  using H = proto::HarnessKind;
  const auto p = provider_name(harness, store_key);
  const auto r = retry_hint(entry, now_ms);
  return std::visit(
      Overload{
          [&](const probe::Unauthorized&) -> std::optional<std::string> {
            if (harness == H::Devin) return "Signed out — sign in again";
            if (active) return "Session expired — it refreshes the next time " + std::string(program_name(harness)) + " runs";
            if (harness == H::Codex || harness == H::Pi || harness == H::Opencode)
              return "Session expired — switch to it to refresh";
            if (harness == H::Hermes) return "Session expired — it refreshes the next time hermes uses it";
            return "Signed out — sign in again";
          },
          [&](const probe::RateLimited&) -> std::optional<std::string> { return "Rate limited by " + p + r; },
          [&](const probe::Http& e) -> std::optional<std::string> {
            if (e.status >= 500) return p + " is having trouble (" + std::to_string(e.status) + ")" + r;
            return "Usage check failed (" + std::to_string(e.status) + ")";
          },
          [&](const probe::Network& e) -> std::optional<std::string> {
            return e.timeout ? p + " didn't respond" + r : "Couldn't reach " + p + r;
          },
          [](const probe::Schema&) -> std::optional<std::string> { return "Usage format changed — update tessarin"; },
          [](const probe::NoCredentials& e) -> std::optional<std::string> {
            switch (e.why) {
              case probe::NoCredentialsReason::ApiKey: return "API keys have no plan usage";
              case probe::NoCredentialsReason::Missing: return std::nullopt;
              case probe::NoCredentialsReason::KeyExpired: return "API key expired — connect again";
              case probe::NoCredentialsReason::Unsupported: return "No usage view for this login";
            }
            return std::nullopt;
          },
          [](const probe::UntrustedEndpoint&) -> std::optional<std::string> {
            return "Usage skipped — this login names a server tessarin doesn't recognize";
          },
      },
      static_cast<const ProbeError::variant&>(*entry.error));
}

}  // namespace tessarin::engine::agent_accounts
