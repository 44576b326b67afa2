// A fake of the product's Cloud edge on one loopback server, serving the
// routes laid down in libs/engine/cloud/README.md for one organisation:
// the account's Cloud machine and sessions, usage, billing, the vault,
// stored agent logins, the GitHub device flow, repositories and branches,
// Cloud session start and machine delete; and a runner's token (checked
// against its Ed25519 public key), session, vault grant and heartbeat.
//
// Every account route checks the bearer (401 otherwise). Tests set the
// replies (JSON text), script the next failures and slow answers of a
// route, and read what the fake saw. Header-only; the handler runs on the
// server's thread, every accessor is thread-safe.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes/base64.hpp"
#include "base/json/parse.hpp"
#include "base/json/text.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::test {

class FakeEdge {
public:
  using Reply = FakeHttpServer::Reply;
  using Seen = FakeHttpServer::Seen;

  explicit FakeEdge(std::string org = "org-1", std::string token = "tok-edge")
      : org_(std::move(org)), token_(std::move(token)), server_([this](const Seen& seen) { return handle(seen); }) {
    set_defaults();
  }

  std::string base() const { return server_.base(); }
  const std::string& org() const { return org_; }
  const std::string& token() const { return token_; }
  std::vector<Seen> requests() const { return server_.requests(); }
  std::size_t count(std::string_view prefix) const { return server_.count(prefix); }
  // The requests whose path (without its query) is `path`.
  std::vector<Seen> seen(std::string_view method, std::string_view path) const {
    std::vector<Seen> out;
    for (auto& s : server_.requests())
      if (s.method == method && path_of(s.target) == path) out.push_back(s);
    return out;
  }
  // The path of an account route: "/v1/orgs/{org}" + `rest`.
  std::string org_route(std::string_view rest) const { return "/v1/orgs/" + org_ + std::string(rest); }

  // The JSON answered for "METHOD /path" (the path below the org for
  // account routes, e.g. "GET /cloud"; runner routes as they are).
  void set(const std::string& route, std::string json) {
    std::lock_guard lock(mutex_);
    bodies_[route] = std::move(json);
  }
  // The next answers of a route: a status and body, used once each.
  void fail_next(const std::string& route, int status, std::string body = R"({"error":"edge says no"})") {
    std::lock_guard lock(mutex_);
    failures_[route].push_back(Reply(status, {{"Content-Type", "application/json"}}, std::move(body)));
  }
  // Every answer of a route waits this long first.
  void slow(const std::string& route, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[route] = delay;
  }
  // The runner this edge knows: its device, the raw Ed25519 public key and
  // the session it is handed.
  void set_runner(std::string device_id, std::string public_key, std::string session_json,
                  std::string runner_token = "tok-runner") {
    std::lock_guard lock(mutex_);
    runner_device_ = std::move(device_id);
    runner_public_ = std::move(public_key);
    runner_token_ = std::move(runner_token);
    bodies_["GET /v1/runner/session"] = std::move(session_json);
  }
  std::size_t heartbeats() const { return seen("POST", "/runner/heartbeat").size(); }
  // What the vault grants the runner ("GET /v1/runner/grant"): `{}` grants
  // nothing.
  void set_grant(std::string json) { set("GET /v1/runner/grant", std::move(json)); }
  std::size_t grants_asked() const { return seen("GET", "/v1/runner/grant").size(); }
  // A grant of GitHub's token and the agents' logins in the forms the
  // Cloud sign-ins store them (Claude Code: its "claudeAiOauth" object and
  // the profile; Codex: its whole auth.json), with `codex_jwt` as Codex's
  // ID and access token.
  static std::string grant_with_logins(const std::string& codex_jwt, std::string github_token = "ghs_granted") {
    return R"({"github":{"token":")" + github_token +
           R"(","username":"x-access-token","host":"github.com"},)"
           R"("claude":{"credentials":{"accessToken":"sk-ant-oat01-granted","refreshToken":"sk-ant-ort01-granted",)"
           R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile"],"subscriptionType":"pro"},)"
           R"("profile":{"email":"runner@example.com","displayName":"Runner","organization":"Acme","plan":"pro"}},)"
           R"("codex":{"authJson":{"OPENAI_API_KEY":null,"tokens":{"id_token":")" + codex_jwt +
           R"(","access_token":")" + codex_jwt +
           R"(","refresh_token":"rt-granted","account_id":"acc-granted"},"last_refresh":"2026-12-30T00:00:00Z"}}})";
  }
  // The bodies of the logins stored with the vault for `provider` ("codex",
  // "claude"), parsed, in the order they came.
  std::vector<json::Value> stored_logins(std::string_view provider) const {
    std::vector<json::Value> out;
    for (const auto& s : seen("POST", org_route("/vault/logins/" + std::string(provider))))
      if (auto body = json::parse(s.body)) out.push_back(std::move(*body));
    return out;
  }
  std::size_t refused_tokens() const {
    std::lock_guard lock(mutex_);
    return refused_tokens_;
  }

  // A session record for the listing.
  static std::string session_json(std::size_t i) {
    return R"({"chatId":"chat-)" + std::to_string(i) + R"(","deviceId":"cloud-m)" + std::to_string(i) +
           R"(","spaceId":"space-1","repo":"acme/widgets","path":"/work/widgets","state":"ready","createdAt":)" +
           std::to_string(1700000000000 + i) + "}";
  }
  void set_sessions(std::size_t n) {
    std::string list = "[";
    for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + session_json(i);
    set("GET /cloud/sessions", R"({"sessions":)" + list + R"(],"available":true})");
  }

private:
  static std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

  void set_defaults() {
    const std::string status =
        R"({"state":"ready","deviceId":"cloud-machine1","awakeSessions":1,"maxAwakeSessions":3,"available":true,"credits":12.5})";
    const std::string vault =
        R"({"connections":[{"provider":"claude","status":"connected","authorizedDevices":["d1"],"account":"a@b.c","updatedAt":5,"accounts":1,"hasActive":true}],"devices":[{"deviceId":"d1","kind":"desktop","enrolledAt":4}],"available":true})";
    const std::string session = session_json(0);
    bodies_ = {
        {"GET /cloud", status},
        {"POST /cloud/enable", status},
        {"DELETE /cloud", R"({"state":"deleting","awakeSessions":0,"maxAwakeSessions":3,"available":true})"},
        {"POST /cloud/sessions/*/sleep", session},
        {"POST /cloud/sessions/*/wake", session},
        {"DELETE /cloud/sessions/*", session},
        {"GET /cloud/usage",
         R"({"from":"2026-12-01","to":"2026-12-20","days":[{"day":"2026-12-01","credits":1.5}],"credits":1.5,"balance":40,"available":true})"},
        {"GET /billing",
         R"({"available":true,"credits":{"monthly":10,"monthlyTotal":100,"extra":0,"total":10},"plans":[{"id":"pro","name":"Pro","priceCents":2000,"monthlyCredits":100}],"pack":{"priceCents":1000,"credits":50},"hasCustomer":false})"},
        {"POST /billing/checkout", R"({"url":"https://pay.example/checkout/1"})"},
        {"POST /billing/portal", R"({"url":"https://pay.example/portal"})"},
        {"GET /vault", vault},
        {"PUT /vault/keys/*", vault},
        {"PUT /vault/connections/*/devices", vault},
        {"DELETE /vault/connections/*", vault},
        {"DELETE /vault/devices/*", vault},
        {"POST /vault/logins/*", vault},
        {"POST /github/device-flows",
         R"({"flowId":"flow-1","userCode":"ABCD-1234","verificationUri":"https://github.com/login/device","intervalSecs":5,"expiresAt":1700000900000})"},
        {"GET /github/device-flows/*", R"({"state":"connected","account":"octocat"})"},
        {"GET /github/repos",
         R"({"repos":[{"fullName":"acme/widgets","cloneUrl":"https://github.com/acme/widgets.git","defaultBranch":"main","private":true,"pushedAt":1700000000}]})"},
        {"GET /github/branches", R"({"branches":[{"name":"main","current":true},{"name":"dev","current":false}]})"},
        {"POST /cloud/sessions", R"({"deviceId":"cloud-machine1","cwd":"/work/widgets"})"},
        {"DELETE /cloud/machines/*", ""},
        {"GET /cloud/harnesses", R"([{"kind":"claude-code","name":"Claude Code"}])"},
        {"POST /cloud/agent-accounts/*", R"({"accounts":[],"active":null})"},
        {"GET /v1/runner/grant", R"({"github":{"token":"ghs_granted","username":"x-access-token","host":"github.com"}})"},
        {"POST /runner/heartbeat", ""},
    };
  }

  // "METHOD /path" with the org prefix taken off, and the same with its
  // last or middle segment as "*", for the lookups.
  static std::vector<std::string> keys_for(const std::string& method, const std::string& path) {
    std::vector<std::string> keys{method + " " + path};
    auto segments = std::vector<std::string>{};
    std::size_t at = 1;
    while (at <= path.size()) {
      auto next = path.find('/', at);
      segments.push_back(path.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
      std::string k = method + " ";
      for (std::size_t j = 0; j < segments.size(); ++j) k += "/" + (j == i ? std::string("*") : segments[j]);
      keys.push_back(k);
    }
    return keys;
  }


  bool verify_runner(const std::string& body) {
    auto v = json::parse(body);
    if (!v || !v->find("deviceId") || !v->find("signature") || !v->find("timestamp") || !v->find("orgId")) return false;
    const std::string device(v->find("deviceId")->as_string());
    if (device != runner_device_ || runner_public_.empty()) return false;
    auto signature = bytes::base64_decode(v->find("signature")->as_string());
    if (!signature) return false;
    const std::string message = "tessarin-runner-token\n" + std::string(v->find("orgId")->as_string()) + "\n" + device +
                                "\n" + json::write(*v->find("timestamp"));
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(runner_public_.data()), runner_public_.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }

  Reply json_reply(const std::string& body) {
    if (body.empty()) return Reply(204);
    return Reply(200, {{"Content-Type", "application/json"}}, body);
  }

  Reply handle(const Seen& seen) {
    std::string path = path_of(seen.target);
    std::unique_lock lock(mutex_);
    const std::string bearer = seen.header("Authorization").value_or("");
    std::string key_path = path;
    bool runner_route = path.starts_with("/v1/runner/") || path == "/runner/heartbeat";
    if (runner_route) {
      if (path == "/v1/runner/token") {
        if (!verify_runner(seen.body)) {
          ++refused_tokens_;
          return Reply(401, {}, R"({"error":"bad runner signature"})");
        }
        return json_reply(R"({"accessToken":")" + runner_token_ + R"(","expiresIn":600})");
      }
      if (bearer != "Bearer " + runner_token_) return Reply(401, {}, R"({"error":"unauthorized"})");
    } else {
      const std::string prefix = "/v1/orgs/" + org_;
      if (!path.starts_with(prefix)) return Reply(404, {}, R"({"error":"no such organisation"})");
      if (bearer != "Bearer " + token_) return Reply(401, {}, R"({"error":"unauthorized"})");
      key_path = path.substr(prefix.size());
    }
    for (const auto& key : keys_for(seen.method, key_path)) {
      auto delay = delays_.find(key);
      if (delay != delays_.end()) {
        auto d = delay->second;
        lock.unlock();
        std::this_thread::sleep_for(d);
        lock.lock();
      }
      auto failing = failures_.find(key);
      if (failing != failures_.end() && !failing->second.empty()) {
        auto reply = failing->second.front();
        failing->second.pop_front();
        return reply;
      }
      auto body = bodies_.find(key);
      if (body != bodies_.end()) return json_reply(body->second);
    }
    return Reply(404, {}, R"({"error":"no such route"})");
  }

  std::string org_;
  std::string token_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::deque<Reply>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::string runner_device_, runner_public_, runner_token_ = "tok-runner";
  std::size_t refused_tokens_ = 0;
  FakeHttpServer server_;
};

}  // namespace tessarin::test
