// A fake of the product's sign-in provider and edge on one loopback server,
// serving the routes that the sign-in's README lays down:
//
//   GET  /user_management/authorize     302 to redirect_uri with code and state
//   POST /user_management/authenticate  code exchange (checks client_id,
//                                       redirect_uri and the PKCE verifier) and
//                                       refresh with rotation and switching
//   GET  /edge/signin/code              the page with the code to paste
//   GET  /edge/health                   204 (the sync service's health probe)
//   GET  /edge/v1/organizations         the account's organisations (bearer)
//   POST /edge/v1/organizations         creates one and adds the user to it
//
// Tests script the next token answers (an error status, junk, a reply held
// until released), choose the token lifetime and read what the fake saw.
// Header-only; the handler runs on the server's thread, every accessor is
// thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/bytes/base64.hpp"
#include "base/bytes/sha256.hpp"
#include "base/json/codec.hpp"
#include "base/json/record.hpp"
#include "support/fake_http_server.hpp"

namespace tessarin::test {

namespace fake_sign_in {

struct TokenRequest {
  std::string grant_type;
  std::optional<std::string> client_id;
  std::optional<std::string> code;
  std::optional<std::string> code_verifier;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> refresh_token;
  std::optional<std::string> organization_id;
};
TESSARIN_JSON_RECORD(TokenRequest, "TokenRequest", (grant_type, "grant_type", required),
                     (client_id, "client_id", optional), (code, "code", optional),
                     (code_verifier, "code_verifier", optional), (redirect_uri, "redirect_uri", optional),
                     (refresh_token, "refresh_token", optional), (organization_id, "organization_id", optional));

struct NewOrg {
  std::string name;
};
TESSARIN_JSON_RECORD(NewOrg, "NewOrg", (name, "name", required));

inline std::string base64url_of(std::string_view bytes) {
  auto text = bytes::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

inline std::string quoted(const std::string& s) { return json::write(json::Value(s)); }

}  // namespace fake_sign_in

class FakeSignInService {
public:
  struct Org {
    std::string id;
    std::string organization_id;
    std::string name;
  };
  struct ScriptedReply {
    int status = 500;
    std::string body = R"({"error":"server_error"})";
    // Held until release() is called (or the fake goes).
    bool hold = false;
  };

  FakeSignInService() : server_([this](const FakeHttpServer::Seen& seen) { return handle(seen); }) {}
  ~FakeSignInService() { release(); }

  std::string api_base() const { return server_.base(); }
  std::string edge_url() const { return server_.base() + "/edge"; }
  FakeHttpServer& server() { return server_; }

  // The account that signs in. Its organisations are those it is a member of.
  std::string client_id = "client_test";
  std::string user_id = "user_01";
  std::string email = "ada@example.com";
  std::optional<std::string> name = "Ada";
  std::optional<std::string> sign_in_org = "org_main";
  std::int64_t expires_in = 300;

  void add_org(Org org, bool member = true) {
    std::lock_guard lock(mutex_);
    if (member) members_.insert(org.organization_id);
    orgs_.push_back(std::move(org));
  }
  void script_token_reply(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(reply));
  }
  // Lets held replies go.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Token requests that have arrived at a held reply.
  int held() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }

  // A refresh token of the account for `org`, as an earlier sign-in left
  // it in `session.json` (an engine started on it is a synced engine).
  std::string issue_refresh_token(std::optional<std::string> org) {
    std::lock_guard lock(mutex_);
    std::string refresh = "rt-" + std::to_string(++serial_) + "-secret";
    issued_.push_back(refresh);
    refresh_[refresh] = std::move(org);
    latest_refresh_ = refresh;
    return refresh;
  }

  // Whether `token` is a refresh token the fake would still take (handed
  // out and not yet spent by a refresh).
  bool refresh_token_live(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refresh_.contains(token);
  }

  int refresh_requests() const {
    std::lock_guard lock(mutex_);
    return refresh_requests_;
  }
  // The status "/edge/health" answers with (204 unless set): a failing probe
  // sends the engine no reachable signal.
  void set_health_status(int status) {
    std::lock_guard lock(mutex_);
    health_status_ = status;
  }
  int code_exchanges() const {
    std::lock_guard lock(mutex_);
    return code_exchanges_;
  }
  // Every access token and refresh token the fake has handed out.
  std::vector<std::string> issued_secrets() const {
    std::lock_guard lock(mutex_);
    return issued_;
  }
  std::string current_refresh_token() const {
    std::lock_guard lock(mutex_);
    return latest_refresh_;
  }
  // A code for `state` as the authorize page would send the browser back
  // with; what the redirect carries.
  std::string last_code() const {
    std::lock_guard lock(mutex_);
    return last_code_;
  }

private:
  struct CodeGrant {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
  };

  static FakeHttpServer::Reply json_reply(int status, std::string body) {
    return FakeHttpServer::Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }

  static std::map<std::string, std::string> query_of(const std::string& target) {
    std::map<std::string, std::string> out;
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return out;
    for (auto p : url->params()) out.emplace(std::string(p.key), std::string(p.value));
    return out;
  }
  static std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

  // Under mutex_.
  FakeHttpServer::Reply grant_locked(const std::optional<std::string>& org) {
    const auto n = std::to_string(++serial_);
    std::string access = "at-" + n + "-secret";
    std::string refresh = "rt-" + n + "-secret";
    issued_.push_back(access);
    issued_.push_back(refresh);
    access_.insert(access);
    refresh_[refresh] = org;
    latest_refresh_ = refresh;
    std::string body = R"({"access_token":)" + fake_sign_in::quoted(access) +
                       R"(,"refresh_token":)" + fake_sign_in::quoted(refresh) +
                       R"(,"expires_in":)" + std::to_string(expires_in) + R"(,"user":{"id":)" +
                       fake_sign_in::quoted(user_id) + R"(,"email":)" + fake_sign_in::quoted(email) +
                       (name ? R"(,"name":)" + fake_sign_in::quoted(*name) : std::string()) + "}" +
                       (org ? R"(,"organization_id":)" + fake_sign_in::quoted(*org) : std::string()) + "}";
    return json_reply(200, std::move(body));
  }

  FakeHttpServer::Reply token(const FakeHttpServer::Seen& seen) {
    std::unique_lock lock(mutex_);
    auto request = json::read<fake_sign_in::TokenRequest>(std::string_view(seen.body));
    if (request && request->grant_type == "refresh_token") ++refresh_requests_;
    if (request && request->grant_type == "authorization_code") ++code_exchanges_;
    if (!scripted_.empty()) {
      auto reply = scripted_.front();
      scripted_.pop_front();
      if (reply.hold) {
        ++holding_;
        cv_.wait(lock, [this] { return released_; });
      }
      return json_reply(reply.status, reply.body);
    }
    const auto invalid = json_reply(400, R"({"error":"invalid_grant"})");
    if (!request || request->client_id != client_id) return json_reply(401, R"({"error":"invalid_client"})");
    if (request->grant_type == "authorization_code") {
      auto it = codes_.find(request->code.value_or(""));
      if (it == codes_.end()) return invalid;
      auto grant = it->second;
      codes_.erase(it);  // a code is good once
      const auto digest = bytes::sha256(request->code_verifier.value_or(""));
      const auto challenge = fake_sign_in::base64url_of(
          std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
      if (challenge != grant.challenge || request->redirect_uri != grant.redirect_uri) return invalid;
      return grant_locked(sign_in_org);
    }
    if (request->grant_type == "refresh_token") {
      auto it = refresh_.find(request->refresh_token.value_or(""));
      if (it == refresh_.end()) return invalid;
      auto org = it->second;
      if (request->organization_id) {
        if (!members_.contains(*request->organization_id))
          return json_reply(403, R"({"error":"organization_membership_not_found"})");
        org = request->organization_id;
      }
      refresh_.erase(it);  // rotation: the old one is spent
      return grant_locked(org);
    }
    return json_reply(400, R"({"error":"unsupported_grant_type"})");
  }

  bool bearer_ok_locked(const FakeHttpServer::Seen& seen) const {
    auto auth = seen.header("Authorization").value_or("");
    return auth.starts_with("Bearer ") && access_.contains(auth.substr(7));
  }

  std::string orgs_json_locked() const {
    std::string out = "[";
    for (const auto& org : orgs_) {
      if (!members_.contains(org.organization_id)) continue;
      if (out.size() > 1) out += ",";
      out += R"({"id":)" + fake_sign_in::quoted(org.id) + R"(,"organizationId":)" +
             fake_sign_in::quoted(org.organization_id) + R"(,"name":)" + fake_sign_in::quoted(org.name) + "}";
    }
    return out + "]";
  }

  FakeHttpServer::Reply handle(const FakeHttpServer::Seen& seen) {
    const auto path = path_of(seen.target);
    if (seen.method == "GET" && path == "/user_management/authorize") {
      auto q = query_of(seen.target);
      if (q["client_id"] != client_id || q["response_type"] != "code" || q["code_challenge_method"] != "S256" ||
          q["code_challenge"].empty() || q["state"].empty())
        return FakeHttpServer::Reply{400, {}, "bad authorize request"};
      std::lock_guard lock(mutex_);
      std::string code = "code-" + std::to_string(++serial_) + "-secret";
      codes_[code] = CodeGrant{q["code_challenge"], q["redirect_uri"], q["client_id"]};
      issued_.push_back(code);
      last_code_ = code;
      boost::urls::url back(q["redirect_uri"]);
      back.params().append({"code", code});
      back.params().append({"state", q["state"]});
      return FakeHttpServer::Reply{302, {{"Location", std::string(back.buffer())}}, ""};
    }
    if (path == "/user_management/authenticate" && seen.method == "POST") return token(seen);
    if (seen.method == "GET" && path == "/edge/health") {
      std::lock_guard lock(mutex_);
      return FakeHttpServer::Reply{health_status_, {}, ""};
    }
    if (seen.method == "GET" && path == "/edge/signin/code") {
      auto q = query_of(seen.target);
      return FakeHttpServer::Reply{200, {{"Content-Type", "text/plain"}}, q["state"] + "." + q["code"]};
    }
    if (path == "/edge/v1/organizations") {
      std::lock_guard lock(mutex_);
      if (!bearer_ok_locked(seen)) return json_reply(401, R"({"error":"unauthorized"})");
      if (seen.method == "GET") return json_reply(200, orgs_json_locked());
      if (seen.method == "POST") {
        auto req = json::read<fake_sign_in::NewOrg>(std::string_view(seen.body));
        if (!req) return json_reply(400, R"({"error":"bad request"})");
        const auto n = std::to_string(++serial_);
        Org org{"ws_" + n, "org_" + n, req->name};
        members_.insert(org.organization_id);
        orgs_.push_back(org);
        return json_reply(201, R"({"id":)" + fake_sign_in::quoted(org.id) + R"(,"organizationId":)" +
                                   fake_sign_in::quoted(org.organization_id) + R"(,"name":)" +
                                   fake_sign_in::quoted(org.name) + "}");
      }
    }
    return FakeHttpServer::Reply{404, {}, "not found"};
  }

  mutable std::mutex mutex_;
  int health_status_ = 204;  // under mutex_
  std::condition_variable cv_;
  std::deque<ScriptedReply> scripted_;
  bool released_ = false;
  int holding_ = 0;
  int refresh_requests_ = 0;
  int code_exchanges_ = 0;
  std::uint64_t serial_ = 0;
  std::map<std::string, CodeGrant> codes_;
  std::set<std::string> access_;
  std::map<std::string, std::optional<std::string>> refresh_;
  std::vector<Org> orgs_;
  std::set<std::string> members_;
  std::vector<std::string> issued_;
  std::string last_code_;
  std::string latest_refresh_;
  // Declared last: its thread calls handle(), which uses everything above.
  FakeHttpServer server_;
};

}  // namespace tessarin::test
