// A fake of Anthropic's OAuth for Claude Code's sign-in, on one loopback
// server at the engine's TESSARIN_AGENT_PROVIDER_BASE: the token endpoint
// of the loopback way ("/v1/oauth/token") exchanges only a code the test
// announced, with the verifier that matches the authorize URL's S256
// challenge and the same redirect address; the profile answers only the
// token it issued. Header-only; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/parse.hpp>

#include "base/json/parse.hpp"
#include "base/oauth/pkce.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::test {

class FakeAnthropic {
public:
  static constexpr std::string_view access_token = "sk-ant-oat-fake-secret";
  static constexpr std::string_view refresh_token = "sk-ant-ort-fake-secret";

  std::string base() const { return server_.base(); }
  std::size_t exchanges() const { return server_.count("/v1/oauth/token"); }

  // `code` is good for the sign-in whose authorize URL this is.
  void expect(const std::string& code, const std::string& authorize_url) {
    std::lock_guard lock(mutex_);
    expected_[code] = {query_value(authorize_url, "code_challenge").value_or(""),
                       query_value(authorize_url, "redirect_uri").value_or("")};
  }

  static std::optional<std::string> query_value(const std::string& url, std::string_view name) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    for (auto p : parsed->params())
      if (p.key == name) return std::string(p.value);
    return std::nullopt;
  }

private:
  FakeHttpServer::Reply answer(const FakeHttpServer::Seen& seen) {
    if (seen.target == "/api/oauth/profile") {
      if (seen.header("Authorization") != "Bearer " + std::string(access_token)) return {401, {}, ""};
      return {200, {{"Content-Type", "application/json"}},
              R"({"account":{"uuid":"uuid-cloud","email_address":"cleo@x.io","display_name":"Cleo"},)"
              R"("organization":{"name":"Cleo Org","organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})"};
    }
    if (seen.target != "/v1/oauth/token" || seen.method != "POST") return {404, {}, ""};
    auto body = json::parse(seen.body);
    if (!body) return {400, {}, ""};
    auto text = [&](std::string_view key) {
      const auto* v = body->find(key);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    std::lock_guard lock(mutex_);
    auto it = expected_.find(text("code"));
    if (it == expected_.end() || oauth::s256_challenge(text("code_verifier")) != it->second.first ||
        text("redirect_uri") != it->second.second || text("grant_type") != "authorization_code")
      return {400, {}, R"({"error":"invalid_grant"})"};
    return {200, {{"Content-Type", "application/json"}},
            R"({"access_token":")" + std::string(access_token) + R"(","refresh_token":")" + std::string(refresh_token) +
                R"(","expires_in":3600,"scope":"user:inference user:profile"})"};
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> expected_;  // code -> (challenge, redirect)
  FakeHttpServer server_{[this](const FakeHttpServer::Seen& seen) { return answer(seen); }};
};

}  // namespace tessarin::test
