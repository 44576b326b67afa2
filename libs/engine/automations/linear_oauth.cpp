#include "engine/automations/linear_oauth.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "base/env/environment.hpp"
#include "base/http/client.hpp"
#include "base/json/parse.hpp"
#include "base/log/log.hpp"
#include "base/oauth/callback_listener.hpp"
#include "base/oauth/pkce.hpp"
#include "base/oauth/token_exchange.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/errors.hpp"
#include "base/time/rfc3339.hpp"
#include "engine/automations/fired_event.hpp"

namespace tessarin::engine::automations {

constexpr std::string_view log_target = "tessarin_engine::automations::linear";
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string random_token() {
  auto token = oauth::random_url_token(32);
  if (!token) std::abort();
  return std::move(*token);
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr std::string_view page_head =
    "<!doctype html><meta charset=utf-8><title>Tessarin</title><body style=\"font:15px "
    "-apple-system,system-ui,sans-serif;display:grid;place-items:center;height:90vh;color:#333\"><div "
    "style=\"text-align:center\"><h2 style=\"font-weight:600\">";

std::string reason_of(long status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 404: return "404 Not Found";
    case 500: return "500 Internal Server Error";
    default: return std::to_string(status);
  }
}

struct Outcome {
  bool done = false;
  std::string text;  // the label, or the failure
};

}  // namespace

LinearSignInSettings linear_sign_in_from_env(const env::Environment& environment, const rt::Clock& clock) {
  LinearSignInSettings out{.endpoints = linear_endpoints_from_env(environment, clock)};
  if (auto url = environment.non_empty("TESSARIN_LINEAR_SIGN_IN_URL")) {
    out.sign_in = *url;
    while (out.sign_in.ends_with('/')) out.sign_in.pop_back();
  }
  if (auto id = environment.non_empty("TESSARIN_LINEAR_CLIENT_ID")) out.client_id = *id;
  if (auto port = environment.non_empty("TESSARIN_LINEAR_REDIRECT_PORT")) {
    const long value = std::strtol(port->c_str(), nullptr, 10);
    if (value > 0 && value < 65536) out.redirect_port = static_cast<std::uint16_t>(value);
  }
  return out;
}

rt::Awaitable<Result<LinearToken>> request_token(LinearEndpoints endpoints,
                                                 std::vector<std::pair<std::string, std::string>> form, Timestamp now) {
  const auto executor = co_await asio::this_coro::executor;
  http::ClientOptions options{.clock = endpoints.clock, .allow_loopback_http = true};
  http::Client client(executor, options);
  // Linear words its refusals in the reply, whatever the status, and a
  // token is good whatever status came with it.
  oauth::TokenRequest request{.url = endpoints.api + "/oauth/token",
                              .fields = std::move(form),
                              .encoding = oauth::GrantEncoding::form,
                              .timeout = std::chrono::milliseconds{30'000},
                              .token_decides = true,
                              .needs_refresh_token = false};
  oauth::TokenErrorTexts texts{
      .unreachable = [](std::string_view why) { return "Linear didn't answer: " + std::string(why); },
      .unreadable = [](std::string_view why) { return "Linear sent an unreadable reply: " + std::string(why); },
      .no_tokens = [](long status, const json::Value& reply) {
        std::string message = "no token";
        if (const json::Value* d = reply.find("error_description"); d && d->is_string()) message = d->as_string();
        else if (const json::Value* e = reply.find("error"); e && e->is_string()) message = e->as_string();
        return "Linear refused the sign-in (" + reason_of(status) + "): " + message;
      }};
  auto reply = co_await oauth::request_tokens(client, std::move(request), std::move(texts));
  if (!reply) co_return fail(std::move(reply.error().text));
  LinearToken token{.access = std::move(reply->access_token), .refresh = std::move(reply->refresh_token)};
  std::int64_t seconds = 86399;
  if (reply->expires_in && *reply->expires_in <= INT32_MAX) seconds = *reply->expires_in;
  token.expires_at = now + std::chrono::seconds{seconds};
  co_return token;
}

rt::Awaitable<Result<void>> revoke_token(LinearEndpoints endpoints, std::string token) {
  const auto executor = co_await asio::this_coro::executor;
  http::ClientOptions options{.clock = endpoints.clock, .allow_loopback_http = true};
  http::Client client(executor, options);
  http::Request request;
  request.method = "POST";
  request.url = endpoints.api + "/oauth/revoke";
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  request.body = oauth::form_encode({{"token", token}});
  request.timeout = std::chrono::milliseconds{30'000};
  auto response = co_await client.request(std::move(request));
  if (!response) co_return fail("Linear didn't answer: " + response.error().message());
  if (response->status < 200 || response->status > 299) co_return fail("Linear answered " + reason_of(response->status));
  co_return Result<void>{};
}

namespace {

// The entry's header when it needs no refresh; none when it does.
std::optional<Result<std::string>> usable_header(const std::optional<std::map<std::string, std::string>>& entry,
                                                 Timestamp now) {
  if (!entry) return Result<std::string>(fail("Linear isn't connected"));
  if (auto key = entry->find("LINEAR_API_KEY"); key != entry->end()) return Result<std::string>(key->second);
  const auto access = entry->find("access");
  if (access == entry->end()) return Result<std::string>(fail("Linear isn't connected"));
  const auto expires = entry->find("expiresAt");
  auto at = expires == entry->end() ? Result<Timestamp>(fail("none")) : parse_rfc3339(expires->second);
  if (at && *at > now + std::chrono::minutes{1}) return Result<std::string>("Bearer " + access->second);
  return std::nullopt;
}

}  // namespace

rt::Awaitable<Result<std::string>> linear_authorization(std::shared_ptr<AutomationHost> host,
                                                        LinearSignInSettings settings) {
  if (auto header = usable_header(host->store().integration_secrets(linear_integration), host->now()))
    co_return std::move(*header);
  auto guard = co_await host->linear_refresh_lock().lock();
  // Another caller may have refreshed while this one waited.
  auto entry = host->store().integration_secrets(linear_integration);
  if (auto header = usable_header(entry, host->now())) co_return std::move(*header);
  const auto refresh = entry->find("refresh");
  if (refresh == entry->end()) co_return fail("Linear's sign-in expired. Connect Linear again.");
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "refresh_token"}, {"refresh_token", refresh->second}, {"client_id", settings.client_id}};
  auto token = co_await request_token(settings.endpoints, std::move(form), host->now());
  if (!token) {
    LOG_DEBUG(log_target, "refreshing Linear's sign-in failed", {"error", token.error().message()});
    co_return fail("Linear's sign-in expired (" + token.error().message() + "). Connect Linear again.");
  }
  const bool renewed = token->refresh.has_value();
  // A refresh token Linear did not renew stays usable.
  if (!token->refresh) token->refresh = refresh->second;
  const auto user = entry->find("user");
  // Only over the entry this refresh started from: a disconnect (or a new
  // connection) made while Linear answered wins.
  auto store = [host, expected = *entry,
                fresh = token_entry(*token, user == entry->end() ? std::string() : user->second)]() -> Result<bool> {
    return host->store().replace_integration_if(linear_integration, expected, fresh);
  };
  auto stored = co_await rt::run_blocking(std::move(store));
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) {
    // The tokens just made are stored nowhere: give them back.
    auto revoked = co_await revoke_token(settings.endpoints, renewed ? *token->refresh : token->access);
    if (!revoked) LOG_DEBUG(log_target, "revoking a Linear token failed", {"error", revoked.error().message()});
    if (auto header = usable_header(host->store().integration_secrets(linear_integration), host->now()))
      co_return std::move(*header);
    co_return fail("Linear isn't connected");
  }
  co_return "Bearer " + token->access;
}

std::map<std::string, std::string> token_entry(const LinearToken& token, const std::string& label) {
  std::map<std::string, std::string> entry{
      {"access", token.access}, {"expiresAt", offset_time_text(token.expires_at)}, {"user", label}};
  if (token.refresh) entry["refresh"] = *token.refresh;
  return entry;
}

std::string_view success_page() {
  static const std::string page =
      std::string(page_head) + "Linear is connected</h2><p>You can close this tab and go back to Tessarin.</p></div>";
  return page;
}

std::string failure_page(std::string_view message) {
  return std::string(page_head) + "Linear wasn't connected</h2><p>" + escape_html(message) + "</p></div>";
}

CallbackAnswer answer_callback(std::string_view request_line, std::string_view expected_state) {
  const std::size_t first = request_line.find_first_of(" \t");
  std::string_view rest = first == std::string_view::npos ? std::string_view() : request_line.substr(first);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  const std::string_view target = rest.substr(0, rest.find_first_of(" \t\r\n"));
  if (target.empty()) return {};
  const std::string full = "http://localhost" + std::string(target);
  auto url = boost::urls::parse_uri(full);
  if (!url || url->path() != "/linear/callback") return {};
  std::optional<std::string> state, error, description, code;
  for (const auto& param : url->params()) {
    const std::string key(param.key), value(param.value);
    if (key == "state" && !state) state = value;
    else if (key == "error" && !error) error = value;
    else if (key == "error_description" && !description) description = value;
    else if (key == "code" && !code) code = value;
  }
  if (state != expected_state)
    return {.status = 400, .page = failure_page("This sign-in link is out of date. Start again from Tessarin.")};
  if (error) {
    const std::string message = description.value_or(*error);
    return {.status = 200, .page = failure_page(message), .failure = "Linear: " + message};
  }
  if (code) return {.status = 200, .page = std::string(success_page()), .code = code};
  return {.status = 400, .page = failure_page("Linear sent no code.")};
}

struct LinearSignIn::Slot {
  std::mutex mutex;
  json::Value state;
  rt::JoinHandle<void> task;
};

namespace {

json::Value state_object(std::string_view state, std::optional<std::pair<std::string, std::string>> extra = {}) {
  json::Object o;
  o.set("state", json::Value(std::string(state)));
  if (extra) o.set(extra->first, json::Value(extra->second));
  return json::Value(std::move(o));
}

// The answer as Linear's sign-in writes it: the page with its status line.
std::string answer_bytes(int status, const std::string& page) {
  return "HTTP/1.1 " + reason_of(status) + "\r\nContent-Type: text/html; charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// Waits for the browser's callback (each request line read within its
// limit, the whole wait within settings.wait); the code, or why the sign-in
// failed.
rt::Awaitable<Result<std::string>> await_code(tcp::acceptor acceptor, const std::string& expected_state,
                                              const LinearSignInSettings& settings, const rt::Clock& clock) {
  std::optional<Result<std::string>> outcome;
  oauth::CallbackHandler handler = [&](std::string line) -> rt::Awaitable<oauth::CallbackPage> {
    CallbackAnswer reply = answer_callback(line, expected_state);
    if (reply.failure) outcome = fail(std::move(*reply.failure));
    else if (reply.code) outcome = std::move(*reply.code);
    co_return oauth::CallbackPage{.done = outcome.has_value(), .raw = answer_bytes(reply.status, reply.page)};
  };
  const oauth::CallbackListenerOptions options{
      .clock = clock,
      .lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(settings.wait),
      .read_limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings.request_line),
      .reading = oauth::CallbackReading::request_line,
      .line_limit = 8192,
      .one_at_a_time = true};
  rt::CancellationToken stop;
  co_await oauth::serve_callbacks(std::move(acceptor), options, stop, std::move(handler));
  if (!outcome) co_return fail("The sign-in timed out. Try again.");
  co_return std::move(*outcome);
}

rt::Awaitable<Outcome> run_sign_in(std::shared_ptr<AutomationHost> host, std::shared_ptr<tcp::acceptor> acceptor,
                                   std::string verifier, std::string state, std::string redirect,
                                   LinearSignInSettings settings) {
  const rt::Clock& clock = settings.endpoints.clock;
  auto code = co_await await_code(std::move(*acceptor), state, settings, clock);
  if (!code) co_return Outcome{false, code.error().message()};
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", *code},
                                                           {"redirect_uri", redirect},
                                                           {"client_id", settings.client_id},
                                                           {"code_verifier", verifier}};
  auto token = co_await request_token(settings.endpoints, std::move(form), host->now());
  if (!token) co_return Outcome{false, token.error().message()};
  auto label = co_await linear_account_label(settings.endpoints, "Bearer " + token->access);
  if (!label) co_return Outcome{false, label.error().message()};
  auto store = [host, entry = token_entry(*token, *label)]() -> Result<void> {
    SecretEntries entries = host->store().secrets_of(integrations_key);
    entries[std::string(linear_integration)] = entry;
    return host->store().set_secrets(integrations_key, std::move(entries));
  };
  auto stored = co_await rt::run_blocking(std::move(store));
  if (!stored) co_return Outcome{false, stored.error().message()};
  co_return Outcome{true, *label};
}

}  // namespace

LinearSignIn::~LinearSignIn() {
  std::lock_guard lock(mutex_);
  if (slot_) slot_->task.abort();
}

rt::Awaitable<Result<std::string>> LinearSignIn::start(std::shared_ptr<AutomationHost> host,
                                                       LinearSignInSettings settings) {
  std::shared_ptr<Slot> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::move(slot_);
  }
  if (earlier) {
    earlier->task.abort();
    (void)co_await earlier->task.join();
  }
  const auto executor = co_await asio::this_coro::executor;
  auto listening =
      oauth::listen_loopback(executor, "127.0.0.1", settings.redirect_port, asio::socket_base::max_listen_connections);
  if (!listening)
    co_return fail("Port " + std::to_string(settings.redirect_port) + " for Linear's sign-in is in use (" +
                   listening.error().message() + "). Use an API key instead.");
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*listening));
  const std::string verifier = random_token();
  const std::string state = random_token();
  const std::string redirect = "http://localhost:" + std::to_string(settings.redirect_port) + "/linear/callback";
  const std::string url = settings.sign_in + "/oauth/authorize?" +
                          oauth::form_encode({{"client_id", settings.client_id},
                                       {"redirect_uri", redirect},
                                       {"response_type", "code"},
                                       {"scope", "read,comments:create"},
                                       {"state", state},
                                       {"code_challenge", oauth::s256_challenge(verifier)},
                                       {"code_challenge_method", "S256"},
                                       {"prompt", "consent"}});
  auto slot = std::make_shared<Slot>();
  slot->state = state_object("pending");
  std::weak_ptr<Slot> weak = slot;
  auto body = [host, acceptor, verifier, state, redirect, settings, weak]() -> rt::Awaitable<void> {
    const Outcome outcome = co_await run_sign_in(host, acceptor, verifier, state, redirect, settings);
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->state = outcome.done ? state_object("done", std::pair<std::string, std::string>{"user", outcome.text})
                              : state_object("failed", std::pair<std::string, std::string>{"message", outcome.text});
    }
    if (!outcome.done)
      LOG_DEBUG(log_target, "Linear sign-in failed", {"error", outcome.text});
    host->publish_view();
    host->wake();
  };
  slot->task = rt::spawn(executor, std::move(body));
  {
    std::lock_guard lock(mutex_);
    slot_ = std::move(slot);
  }
  co_return url;
}

json::Value LinearSignIn::poll(bool cancel) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mutex_);
    if (cancel) slot = std::move(slot_);
    else slot = slot_;
  }
  if (cancel) {
    if (slot) slot->task.abort();
    return state_object("idle");
  }
  if (!slot) return state_object("idle");
  std::lock_guard lock(slot->mutex);
  return slot->state;
}

}  // namespace tessarin::engine::automations
