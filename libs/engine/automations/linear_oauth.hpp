// Signing in to Linear through the browser: OAuth's authorization code with
// PKCE (S256) and a loopback redirect. `start_linear_sign_in` listens on
// 127.0.0.1 only and gives the address the window opens; the sign-in task
// answers each browser request (a request line read within 10 s, the
// whole wait 10 minutes), takes the code only with the expected state,
// exchanges it with the verifier, asks who the account is and stores the
// tokens as the "linear" integration. The token request also refreshes.
//
// The sign-in host (TESSARIN_LINEAR_SIGN_IN_URL, https://linear.app), the
// client id (TESSARIN_LINEAR_CLIENT_ID) and the redirect port
// (TESSARIN_LINEAR_REDIRECT_PORT, 41872) are settings. Tokens never reach
// a log, a reply or an error text.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/automations/integrations.hpp"
#include "base/runtime/task.hpp"
#include "engine/automations/automation_host.hpp"
#include "engine/automations/linear_client.hpp"

namespace tessarin::engine::automations {

struct LinearToken {
  std::string access;
  std::optional<std::string> refresh;
  Timestamp expires_at{};
};

struct LinearSignInSettings {
  LinearEndpoints endpoints;
  std::string sign_in = "https://linear.app";
  std::string client_id = "tessarin-automations";
  std::uint16_t redirect_port = 41872;
  std::chrono::seconds wait{600};
  std::chrono::seconds request_line{10};
};
LinearSignInSettings linear_sign_in_from_env(const env::Environment& env, const rt::Clock& clock);

// POST /oauth/token on the API host with the form; the token, or "Linear
// didn't answer: ...", "Linear sent an unreadable reply: ...", "Linear
// refused the sign-in (<status>): <message>".
rt::Awaitable<Result<LinearToken>> request_token(LinearEndpoints endpoints,
                                                 std::vector<std::pair<std::string, std::string>> form, Timestamp now);

// POST /oauth/revoke on the API host with the token.
rt::Awaitable<Result<void>> revoke_token(LinearEndpoints endpoints, std::string token);

// The Authorization value of the connected account: its API key, or
// "Bearer " and the sign-in's access token, refreshed first (with the
// refresh token, under the host's refresh lock, so one refresh serves every
// caller) once it expires within a minute. "Linear isn't connected", or
// "Linear's sign-in expired. Connect Linear again." when no refresh works.
rt::Awaitable<Result<std::string>> linear_authorization(std::shared_ptr<AutomationHost> host,
                                                        LinearSignInSettings settings);

// The sign-in form of the "linear" entry.
std::map<std::string, std::string> token_entry(const LinearToken& token, const std::string& label);

// The page the browser gets for a failed sign-in (the message escaped).
std::string failure_page(std::string_view message);
std::string_view success_page();

// What the browser's request line asks of the sign-in.
struct CallbackAnswer {
  int status = 404;
  std::string page;
  std::optional<std::string> code;     // go on with it
  std::optional<std::string> failure;  // the sign-in ends with it
};
CallbackAnswer answer_callback(std::string_view request_line, std::string_view expected_state);

// The pending sign-in, as PollAutomationIntegrationLogin shows it:
// {"state":"idle"|"pending"|"done"(,"user")|"failed"(,"message")}.
class LinearSignIn {
public:
  ~LinearSignIn();
  // Replaces (and stops) a pending sign-in; the authorization address.
  rt::Awaitable<Result<std::string>> start(std::shared_ptr<AutomationHost> host, LinearSignInSettings settings);
  json::Value poll(bool cancel);

private:
  struct Slot;
  std::mutex mutex_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace tessarin::engine::automations
