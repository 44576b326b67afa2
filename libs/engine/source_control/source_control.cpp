/*
 * Finds the GitHub account that gh is configured with by running gh, and remembers the outcome, a
 * missing login included, for a short time. Whether a token variable is set is read once, at
 * construction, and settles each later question before lock or command.
 */
#include "engine/source_control/source_control.hpp"

#include <algorithm>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "engine/source_control/gh_requests.hpp"

namespace tessarin::engine::source_control {

namespace {
constexpr auto login_reuse = std::chrono::seconds(30);

bool holds_token(const env::Environment& env) {
  for (auto name : {"GH_TOKEN", "GITHUB_TOKEN"})
    if (auto value = env.raw(name); value && !value->empty()) return true;
  return false;
}
// Built outside the coroutine: GCC 12 cannot build a braced list of texts
// inside a co_await expression.
CommandRequest login_lookup_command() {
  return gh_command({"config", "get", "user", "-h", std::string(github_host)});
}
}  // namespace

bool is_github_login(std::string_view text) {
  return !text.empty() && text.size() <= 39 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// clock_ is declared before cache_, so it is bound when the cache receives it; keep that order.
SourceControl::SourceControl(SourceControlOptions options)
    : runner_(std::move(options.runner)),
      store_(std::move(options.store)),
      clock_(options.clock),
      token_in_env_(holds_token(options.env)),
      cache_(options.executor, clock_) {}

rt::Awaitable<std::optional<std::string>> SourceControl::github_login() {
  if (token_in_env_) co_return std::nullopt;
  auto guard = co_await login_lock_.lock();
  // Read after the lock: a caller that waited for another's lookup sees the fresh answer and runs
  // no command. Whole seconds are compared, so 29.9 counts as 29 and is reused.
  auto now = clock_.now();
  if (login_ && std::chrono::duration_cast<std::chrono::seconds>(now - login_->looked_up_at) < login_reuse)
    co_return login_->login;
  std::optional<std::string> login;
  auto run = co_await runner_->run(login_lookup_command());
  if (run && run->success && !run->stdout_truncated && text::is_valid_utf8(run->stdout_bytes)) {
    auto answer = text::trim(run->stdout_bytes);
    if (is_github_login(answer)) login = std::string(answer);
  }
  // A failed run is stored as none too, timed from the end of the command.
  login_ = LoginLookup{clock_.now(), login};
  co_return login;
}

rt::Awaitable<void> SourceControl::shutdown() { co_await cache_.shutdown(); }

}  // namespace tessarin::engine::source_control
