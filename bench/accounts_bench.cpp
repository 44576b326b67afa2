// The account list as the window asks for it when its accounts panel opens:
// ListAgentAccounts (no usage probes) over the real engine's WebSocket, with
// 20 saved logins for each of the seven agent programs that keep slots and
// a live login for each program whose login is identified offline (Claude
// Code, Codex, Cursor, Grok, Devin); then ActivateAgentAccount between two
// saved Codex logins. Each list also captures the live logins into their
// slots, so it rewrites five slot files durably.
//
//   accounts_bench [--lists=300] [--activations=100] [ENGINE_PROGRAM]
//
// Last line: {"slots":…,"list_p50_ms":…,"list_p99_ms":…,"activate_p50_ms":…,"activate_p99_ms":…}
// Targets: list_p99_ms at most 50, activate_p99_ms at most 100.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_engine.hpp"
#include "bench_flags.hpp"
#include "engine/agent_accounts/slot_store.hpp"
#include "proto/harness_kind.hpp"
#include "support/rpc_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tessarin::bench::die;
using tessarin::bench::Engine;
using tessarin::bench::flag;
namespace accounts = tessarin::engine::agent_accounts;
namespace json = tessarin::json;
using tessarin::proto::HarnessKind;

constexpr int slots_per_kind = 20;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  if (!value) die("bad fixture: " + text);
  return *value;
}

// A saved login of `kind` whose account key and credentials agree, as the
// engine's own capture would have written it.
accounts::Slot saved_login(HarnessKind kind, int n) {
  const auto tag = std::to_string(n);
  accounts::Slot slot;
  slot.harness = kind;
  slot.saved_at = 1'700'000'000'000 + n;
  slot.profile.email = "user" + tag + "@example.com";
  switch (kind) {
    case HarnessKind::ClaudeCode:
      slot.account_key = "uuid-" + tag;
      slot.credentials = parsed(R"({"claudeAiOauth":{"accessToken":"at-)" + tag + R"(","refreshToken":"rt-)" + tag +
                                R"(","expiresAt":4102444800000}})");
      break;
    case HarnessKind::Codex:
      slot.account_key = "api-key:" + accounts::short_hash("sk-codex-" + tag);
      slot.credentials = parsed(R"({"OPENAI_API_KEY":"sk-codex-)" + tag + R"("})");
      break;
    case HarnessKind::Cursor:
      slot.account_key = "user" + tag + "@example.com";
      slot.credentials = parsed(R"({"apiKey":"key-cursor-)" + tag + R"(","email":"user)" + tag + R"(@example.com"})");
      break;
    case HarnessKind::Devin:
      slot.account_key = "api-key:" + accounts::short_hash("ws-devin-" + tag);
      slot.credentials = parsed(R"({"windsurf_api_key":"ws-devin-)" + tag + R"("})");
      break;
    case HarnessKind::Pi:
    case HarnessKind::Opencode:
      slot.account_key = "gh-user-" + tag;
      slot.store_key = "github-copilot";
      slot.credentials = parsed(R"({"type":"oauth","access":"gho-)" + tag + R"(","refresh":"r","expires":0})");
      break;
    default:  // Grok
      slot.account_key = "grok-user-" + tag;
      slot.store_key = "https://auth.x.ai";
      slot.credentials = parsed(R"({"key":"xai-)" + tag + R"(","user_id":"grok-user-)" + tag + R"("})");
      break;
  }
  slot.id = accounts::slot_id(kind, slot.account_key);
  return slot;
}

// The programs' own live files, each naming login 0 of its kind.
void write_live_logins(const std::filesystem::path& home) {
  put(home / ".claude.json", R"({"oauthAccount":{"accountUuid":"uuid-0","emailAddress":"user0@example.com"}})");
  put(home / ".claude" / ".credentials.json",
      R"({"claudeAiOauth":{"accessToken":"at-0","refreshToken":"rt-0","expiresAt":4102444800000}})");
  put(home / ".codex" / "auth.json", R"({"OPENAI_API_KEY":"sk-codex-0"})");
  put(home / ".cursor" / "sdk" / "auth.json", R"({"apiKey":"key-cursor-0","email":"user0@example.com"})");
  put(home / ".grok" / "auth.json", R"({"https://auth.x.ai":{"key":"xai-0","user_id":"grok-user-0"}})");
  put(home / ".local" / "share" / "devin" / "credentials.toml", "windsurf_api_key = \"ws-devin-0\"\n");
}

}  // namespace

int main(int argc, char** argv) {
  const long lists = std::max(10L, flag(argc, argv, "--lists", 300));
  const long activations = std::max(10L, flag(argc, argv, "--activations", 100));
  const auto program = tessarin::bench::engine_program(argc, argv);
  const auto folder = tessarin::bench::temp_folder("accounts-bench");
  const auto home = folder / "home";
  const auto data = home / ".tessarin";

  const HarnessKind kinds[] = {HarnessKind::ClaudeCode, HarnessKind::Codex, HarnessKind::Cursor, HarnessKind::Grok,
                               HarnessKind::Devin,      HarnessKind::Opencode, HarnessKind::Pi};
  std::size_t slots = 0;
  for (auto kind : kinds) {
    for (int n = 0; n < slots_per_kind; ++n) {
      if (auto saved = accounts::save_slot(data, saved_login(kind, n)); !saved) die(saved.error().message());
      ++slots;
    }
  }
  write_live_logins(home);

  std::vector<double> listed, activated;
  {
    Engine engine(program, folder);
    std::uint64_t id = 1;
    auto connected = engine.connect(id);
    auto& client = *connected;
    auto list = [&] {
      auto reply = client.call(id++, "ListAgentAccounts", "{}");
      if (reply.find("\"accounts\"") == std::string::npos) die("ListAgentAccounts: " + reply.substr(0, 300));
      return reply;
    };
    // The first list captures the live logins; later ones find them saved.
    const auto first = list();
    std::size_t entries = 0;
    for (std::size_t at = first.find("\"switchable\""); at != std::string::npos; at = first.find("\"switchable\"", at + 1))
      ++entries;
    if (entries < slots) die("the list holds " + std::to_string(entries) + " logins of " + std::to_string(slots));
    for (long i = 0; i < lists; ++i) {
      const auto sent = Clock::now();
      (void)list();
      listed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    const std::string codex[] = {saved_login(HarnessKind::Codex, 1).id, saved_login(HarnessKind::Codex, 0).id};
    for (long i = 0; i < activations; ++i) {
      const auto sent = Clock::now();
      auto reply = client.call(id++, "ActivateAgentAccount",
                               R"({"harness":"codex","accountId":")" + codex[i % 2] + R"("})");
      if (reply.find("\"accounts\"") == std::string::npos) die("ActivateAgentAccount: " + reply.substr(0, 300));
      activated.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    client.send(id++, "StopEngine", "null");
    engine.wait_stopped();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  std::printf("{\"slots\":%zu,\"list_p50_ms\":%.2f,\"list_p99_ms\":%.2f,\"activate_p50_ms\":%.2f,\"activate_p99_ms\":%.2f}\n",
              slots, percentile(listed, 0.50), percentile(listed, 0.99), percentile(activated, 0.50),
              percentile(activated, 0.99));
  return 0;
}
