/*
 * Keeps a user's session and hands out access tokens, taken from a runner's edge client, a fixed
 * string, or a cache filled by refresh requests. A background loop and direct callers both go
 * through access_token(), where refresh_lock_ admits one refresh at a time. The network wait
 * happens without mutex_, so a refresh notes epoch_ first and drops its result if the number has
 * moved. Changes of the session take file_lock_ before mutex_ and hold it until the file is
 * written or removed; announce() then tells the followers and the loop.
 */
#include "engine/auth/auth.hpp"

#include "engine/lifetime/runner/runner_edge.hpp"

#include <algorithm>

#include "base/fs/read_file.hpp"
#include "base/http/client.hpp"
#include "base/json/codec.hpp"
#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/deadline.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/system_events.hpp"
#include "base/text/unicode.hpp"
#include "engine/auth/provider_client.hpp"
#include "engine/auth/session_file.hpp"
#include "engine/graph/cloud_link.hpp"

namespace tessarin::engine::auth {

namespace {

constexpr std::string_view log_target = "tessarin_engine::auth";

// The longest wait between two failed refreshes.
constexpr std::chrono::seconds max_backoff{300};

// Doubles the wait with each consecutive failure: 1 s after the first, 2 s after the second, 256 s
// after the ninth; the tenth gives 512 s, cut to 300 s. Capping the shift at 9 keeps it within
// range however large the count grows.
rt::Duration backoff_after(std::uint32_t failures) {
  const auto shift = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 9);
  return std::min<rt::Duration>(std::chrono::seconds(1LL << shift), max_backoff);
}

}  // namespace

AuthConfig AuthConfig::development(std::string edge_url, std::filesystem::path dir) {
  return AuthConfig{std::move(edge_url), std::move(dir), std::string(default_workos_api_base), "tok-anon",
                    std::nullopt, std::nullopt};
}

std::shared_ptr<Auth> development_state(const Environment& env, const rt::Clock& clock) {
  auto token = graph::edge_token_from(env);
  auto tmp = env.raw("TMPDIR");
  auto config = AuthConfig::development("http://127.0.0.1:27640", tmp && !tmp->empty() ? *tmp : "/tmp");
  if (graph::edge_token_usable(token)) config.edge_token = *token;
  return load_session(std::move(config), clock);
}

AuthConfig AuthConfig::from_settings(const EngineSettings& settings, const Environment& env) {
  AuthConfig c;
  c.edge_url = settings.edge_url;
  c.data_dir = settings.data_dir;
  auto base = env.text("TESSARIN_WORKOS_API_BASE");
  c.api_base = base && !text::trim_ascii(*base).empty() ? *base : std::string(default_workos_api_base);
  c.edge_token = settings.edge_token.value_or("tok-anon");
  c.client_id = settings.workos_client_id;
  auto port = env.text("TESSARIN_CALLBACK_PORT");
  // Unset, unparsable and out-of-range values, such as 70000, all fall back to the default port,
  // so this configuration always carries one.
  c.callback_port = (port ? parse_u16(*port) : std::nullopt).value_or(default_callback_port);
  return c;
}

Auth::Auth(AuthConfig config, std::optional<StoredSession> stored, bool from_file,
           std::optional<RunnerIdentity> runner, const rt::Clock& clock)
    : config_(std::move(config)),
      from_file_(from_file),
      runner_(std::move(runner)),
      clock_(&clock),
      session_(std::move(stored)),
      pending_(clock),
      options_{.clock = clock} {
  if (config_.client_id && !text::trim_ascii(*config_.client_id).empty()) client_id_ = config_.client_id;
  if (!client_id_ && !runner_) {
    fixed_token_ = config_.edge_token;
    session_.reset();  // a fixed-token state never has a session
  }
  // Replaces the watch's initial signed-out value when a session was loaded. It follows the reset
  // above, or a fixed-token state could report a user.
  changes_.send(SignInChange{session_.has_value()});
}

Auth::~Auth() {
  std::lock_guard lock(bind_mutex_);
  if (http_) http_->shutdown();
}

void Auth::bind(rt::Executor executor, SignInOptions options) {
  std::lock_guard lock(bind_mutex_);
  if (executor_) return;
  executor_ = executor;
  options_ = options;
  clock_ = &options.clock.get();
  pending_.use_clock(options.clock);
  // Plain http only to loopback hosts (the fakes of tests, a local edge).
  const rt::Clock& limits = options.request_clock ? *options.request_clock : options.clock.get();
  http_ = std::make_shared<http::Client>(executor, http::ClientOptions{.clock = limits, .allow_loopback_http = true});
}

bool Auth::can_sign_in() const {
  std::lock_guard lock(bind_mutex_);
  return executor_.has_value() && !uses_fixed_token();
}

// The client pointer is borrowed from http_: null until bind(), then valid as long as this object,
// since http_ is never replaced. Check can_sign_in() before using it.
ServiceEndpoints Auth::endpoints() const {
  std::lock_guard lock(bind_mutex_);
  return ServiceEndpoints{.http = http_.get(),
                          .api_base = config_.api_base,
                          .edge_url = config_.edge_url,
                          .client_id = client_id_.value_or(""),
                          .timeout = options_.request_timeout};
}

std::optional<StoredSession> Auth::current_session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

api::SignInState Auth::status() const {
  auto session = current_session();
  if (!session) return api::sign_in::SignedOut{};
  api::SignInUser user{session->user.id, session->user.email, session->user.name};
  if (!session->org_id) return api::sign_in::NeedsOrganization{std::move(user)};
  return api::sign_in::SignedIn{std::move(user), session->org_id};
}

bool Auth::signed_in() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

std::uint32_t Auth::refresh_failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::optional<std::uint16_t> Auth::callback_port() const {
  std::lock_guard lock(bind_mutex_);
  return listener_port_;
}

// Runs with mutex_ held. An empty result means a refresh is needed; otherwise the value is the
// final answer, a token or an error. Between refresh_due and expires_at the token is served only
// while a failed refresh backs off.
std::optional<TokenResult> Auth::cached_locked(rt::Instant now) const {
  if (!session_) return std::unexpected(rpc::AccessTokenError::signed_out());
  const bool fresh = !tokens_.access.empty() && now < tokens_.expires_at;
  if (fresh && now < tokens_.refresh_due) return tokens_.access;
  if (failures_ > 0 && now < retry_at_) {
    // Backing off: a token that has not expired yet still serves.
    if (fresh) return tokens_.access;
    return std::unexpected(rpc::AccessTokenError::unavailable(last_failure_));
  }
  return std::nullopt;
}

std::shared_ptr<engine::runner::RunnerEdge> Auth::runner_edge() {
  if (!runner_) return nullptr;
  std::lock_guard lock(bind_mutex_);
  if (http_ && !runner_edge_) {
    engine::runner::RunnerKey key{.org_id = runner_->config.org_id,
                         .device_id = runner_->config.device_id,
                         .edge_url = runner_->config.edge_url,
                         .seed = runner_->key.seed};
    runner_edge_ = std::make_shared<engine::runner::RunnerEdge>(std::move(key), http_, *clock_);
  }
  return runner_edge_;
}

rt::Awaitable<Result<dispatch::VaultGrant>> Auth::vault_grant() {
  if (!runner_) co_return fail("only a Cloud runner holds a vault grant");
  auto edge = runner_edge();
  if (!edge) co_return fail("runner token unavailable");
  co_return co_await edge->grant();
}

rt::Awaitable<TokenResult> Auth::access_token() {
  if (runner_) {
    auto edge = runner_edge();
    if (!edge) co_return std::unexpected(rpc::AccessTokenError::unavailable("runner token unavailable"));
    auto token = co_await edge->access_token();
    if (!token) co_return std::unexpected(rpc::AccessTokenError::unavailable(token.error().message()));
    co_return std::move(*token);
  }
  if (fixed_token_) co_return *fixed_token_;
  {
    // Checked first without refresh_lock_, so callers with a usable cache do not queue behind a
    // running refresh.
    std::lock_guard lock(mutex_);
    if (auto cached = cached_locked(clock().now())) co_return std::move(*cached);
  }
  // One refresh for every caller: whoever waited here finds its result.
  auto guard = co_await refresh_lock_.lock();
  {
    // A waiter also inherits a failure: retry_at_ is set by then, so it gets the recorded error,
    // or the old token while unexpired, instead of sending a second request.
    std::lock_guard lock(mutex_);
    if (auto cached = cached_locked(clock().now())) co_return std::move(*cached);
  }
  co_return co_await refresh_held();
}

// Runs with refresh_lock_ held. A refusal ends the session, other failures lengthen the back-off,
// and a grant goes to install(); none of these is applied once epoch_ has moved.
rt::Awaitable<TokenResult> Auth::refresh_held() {
  if (is_shut_down()) co_return std::unexpected(rpc::AccessTokenError::unavailable("the engine is shutting down"));
  std::uint64_t epoch = 0;
  std::string refresh_token;
  {
    std::lock_guard lock(mutex_);
    if (!session_) co_return std::unexpected(rpc::AccessTokenError::signed_out());
    epoch = epoch_;
    refresh_token = session_->refresh_token;
  }
  if (!can_sign_in()) co_return std::unexpected(rpc::AccessTokenError::unavailable("sign-in is not running"));
  const auto at = endpoints();
  auto grant = co_await refresh_grant(at, std::move(refresh_token), std::nullopt);
  if (!grant) {
    const auto& failure = grant.error();
    // Status 429 means too many requests and says nothing about the token, so it takes the
    // back-off path instead of signing the user out.
    if (failure.refused && failure.status != 429) {
      // The provider no longer takes this session's refresh token.
      auto files = co_await file_lock_.lock();
      {
        // Waiting for file_lock_ leaves time for another change; without this test the refusal of
        // an old token would delete a newer session and its file.
        std::lock_guard lock(mutex_);
        if (epoch_ != epoch)
          co_return std::unexpected(rpc::AccessTokenError::unavailable(std::string(session_changed_text)));
        session_.reset();
        tokens_ = {};
        ++epoch_;
        failures_ = 0;
      }
      // Named, not a temporary: GCC 12 destroys a temporary function object
      // of an awaited call twice.
      auto remove = [dir = config_.data_dir] { return remove_session_file(dir); };
      (void)co_await rt::run_blocking(remove);
      files.unlock();
      LOG_WARN(log_target, "the sign-in session was refused by the sign-in service; signed out",
               {"status", failure.status});
      pending_.clear();
      announce(false);
      co_return std::unexpected(rpc::AccessTokenError::signed_out());
    }
    std::lock_guard lock(mutex_);
    // A late failure of a replaced session must not count against the new one.
    if (epoch_ != epoch) co_return std::unexpected(rpc::AccessTokenError::unavailable(std::string(session_changed_text)));
    ++failures_;
    last_failure_ = failure.text;
    retry_at_ = clock().now() + backoff_after(failures_);
    LOG_WARN(log_target, "access token refresh failed", {"error", failure.text}, {"failures", failures_});
    if (!tokens_.access.empty() && clock().now() < tokens_.expires_at) co_return tokens_.access;
    co_return std::unexpected(rpc::AccessTokenError::unavailable(failure.text));
  }
  GrantView view{StoredSession{grant->refresh_token, grant->user, grant->org_id}, grant->access_token,
                 grant->expires_in};
  {
    // A refresh keeps the session's organisation when the answer names none.
    std::lock_guard lock(mutex_);
    // Otherwise status() would drop from signed in to needing an organisation. If session_ was
    // replaced meanwhile, its organisation may be copied here, but the epoch test in install()
    // then discards the view.
    if (!view.session.org_id && session_) view.session.org_id = session_->org_id;
  }
  // Called by install() with mutex_ already held; locking it again here would deadlock, as
  // std::mutex is not recursive.
  std::function<bool()> still_current = [this, epoch] { return epoch_ == epoch; };
  auto installed = co_await install(view, std::move(still_current));
  if (!installed) co_return std::unexpected(rpc::AccessTokenError::unavailable(installed.error().message()));
  if (!*installed) co_return std::unexpected(rpc::AccessTokenError::unavailable(std::string(session_changed_text)));
  co_return view.access_token;
}

rt::Awaitable<Result<bool>> Auth::install(GrantView grant, std::function<bool()> still_current) {
  auto files = co_await file_lock_.lock();
  {
    std::lock_guard lock(mutex_);
    if (!still_current()) co_return false;
    const auto now = clock().now();
    const auto life = std::chrono::duration_cast<rt::Duration>(grant.expires_in);
    session_ = grant.session;
    tokens_.access = grant.access_token;
    // Both margins shrink for short lives. A 300 s grant expires here at 270 s (300 - 30) and is
    // due for refresh at 240 s (300 - 60); a 60 s grant at 54 s and 30 s. In between, a failing
    // refresh can retry while the old token still serves.
    tokens_.expires_at = now + life - std::min<rt::Duration>(std::chrono::seconds(30), life / 10);
    tokens_.refresh_due = now + life - std::min<rt::Duration>(std::chrono::seconds(60), life / 2);
    ++epoch_;
    failures_ = 0;
    last_failure_.clear();
  }
  // The rotated refresh token must survive a restart: written before the
  // new token is handed out. Named, not a temporary (GCC 12).
  auto write = [dir = config_.data_dir, session = grant.session] { return write_session_file(dir, session); };
  auto written = co_await rt::run_blocking(write);
  files.unlock();
  announce(true);
  if (!written) {
    LOG_ERROR(log_target, "cannot save the sign-in session", {"error", written.error().message()});
    co_return std::unexpected(written.error());
  }
  co_return true;
}

rt::Awaitable<Result<void>> Auth::sign_out() {
  pending_.clear();
  // A fixed-token state has no session, no file and no listener of its own.
  if (uses_fixed_token()) co_return Result<void>{};
  // Waits for a write in progress, so the removal comes after it and an older session cannot
  // reappear in the file.
  auto files = co_await file_lock_.lock();
  {
    std::lock_guard lock(mutex_);
    session_.reset();
    tokens_ = {};
    // Makes a refresh still waiting for its answer find another epoch and drop its grant, which
    // would otherwise sign the user back in.
    ++epoch_;
    failures_ = 0;
    last_failure_.clear();
  }
  auto remove = [dir = config_.data_dir] { return remove_session_file(dir); };  // named (GCC 12)
  auto removed = co_await rt::run_blocking(remove);
  files.unlock();
  if (!removed) LOG_ERROR(log_target, "cannot remove the sign-in session", {"error", removed.error().message()});
  LOG_INFO(log_target, "signed out");
  announce(false);
  co_await stop_listener();
  co_return removed;
}

// Its callers have released mutex_ and file_lock_ by then. The flag may repeat its old value, as
// after a refresh, so the counter shows that the credentials moved; the wake makes refresh_loop()
// compute its due time anew.
void Auth::announce(bool signed_in) {
  changes_.send(SignInChange{signed_in});
  credentials_.modify([](std::uint64_t& n) { ++n; });
  wake_.notify_one();
}

// Clearing the failures lifts the back-off, so a missing or overdue token becomes due at once. The
// tokens themselves stay.
void Auth::reset_refresh() {
  {
    std::lock_guard lock(mutex_);
    failures_ = 0;
    last_failure_.clear();
    retry_at_ = {};
  }
  refresh_attempts_.modify([](std::uint64_t& n) { ++n; });
  wake_.notify_one();
}

std::optional<rt::Instant> Auth::next_refresh_at() const {
  if (uses_fixed_token()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  // Tested before the tokens: an empty or overdue token would otherwise be due right away and the
  // loop would retry without pause.
  if (failures_ > 0) return retry_at_;
  // A session loaded from the file has no access token yet, so the loop fetches one on its first
  // pass.
  if (tokens_.access.empty()) return clock().now();
  return tokens_.refresh_due;
}

void Auth::cut_backoff() {
  std::lock_guard lock(mutex_);
  // The count stays, so a further failure keeps lengthening the wait: after a fourth failure (8 s)
  // cut short here, a fifth waits 16 s. Without failures nothing changes, and a good token is not
  // refreshed early.
  if (failures_ > 0) retry_at_ = clock().now();
}

rt::Awaitable<void> Auth::refresh_loop(std::weak_ptr<Auth> weak) {
  // The system waking from suspend, or a link of the engine getting an
  // answer again: the network may be back, so a failed refresh does not
  // wait out the rest of its back-off.
  auto resumed = rt::subscribe_resumed_from_suspend();
  auto reachable = rt::subscribe_network_reachable();
  rt::Notify never;
  rt::Select select;
  for (;;) {
    auto self = weak.lock();
    if (!self || self->is_shut_down()) co_return;
    const rt::Clock& clock = self->clock();
    const auto due = self->next_refresh_at();
    // The result can be ignored because the attempt leaves its trace in the state: success moves
    // refresh_due, a failure sets retry_at_, a refusal removes the session.
    if (due && *due <= clock.now()) {
      (void)co_await self->access_token();
      continue;
    }
    // What came before this wait (during the attempt that failed, or while
    // no refresh was due) says nothing of the network now.
    while (resumed.try_recv()) {
    }
    while (reachable.try_recv()) {
    }
    // The argument order gives the case numbers: 0 the deadline, 1 wake_, 2 resume, 3 reachable
    // link. Each case takes its own event, or the next wait would end at once; the deadline needs
    // none, as the next pass finds it due.
    const auto which = co_await select.ready(rt::DeadlineSource{clock, due, never}, self->wake_, resumed, reachable);
    if (self->is_shut_down()) co_return;
    switch (which) {
      case 1: (void)self->wake_.try_take(); break;
      case 2:
        (void)resumed.try_recv();
        self->cut_backoff();
        break;
      case 3:
        (void)reachable.try_recv();
        self->cut_backoff();
        break;
      default: break;
    }
  }
}

rt::JoinHandle<void> Auth::start_refresh(std::shared_ptr<Auth> auth, rt::Executor executor, SignInOptions options) {
  // Binding comes first: unbound, refresh_held() fails without recording a back-off, so a stored
  // session would stay due and the loop would spin.
  auth->bind(executor, options);
  std::weak_ptr<Auth> weak = auth;
  return rt::spawn(executor, refresh_loop(std::move(weak)));
}

std::shared_ptr<Auth> load_session(AuthConfig config, const rt::Clock& clock) {
  // The same blank test as in the constructor, which would drop a session loaded for a fixed-token
  // state anyway.
  const bool has_client = config.client_id && !text::trim_ascii(*config.client_id).empty();
  std::optional<StoredSession> stored;
  if (has_client) {
    // An unreadable or invalid file is the same as none: signed out.
    auto text = fs::read_file_if_exists(config.data_dir / session_file_name);
    if (text && *text)
      if (auto s = json::read<StoredSession>(std::string_view(**text))) stored = std::move(*s);
  }
  const bool from_file = stored.has_value();
  return std::make_shared<Auth>(std::move(config), std::move(stored), from_file, std::nullopt, clock);
}

std::shared_ptr<Auth> for_runner(RunnerIdentity identity, const std::filesystem::path& data_dir,
                                 const rt::Clock& clock) {
  auto edge = identity.config.edge_url;
  while (!edge.empty() && edge.back() == '/') edge.pop_back();
  return std::make_shared<Auth>(AuthConfig::development(std::move(edge), data_dir), std::nullopt, false,
                                std::move(identity), clock);
}

}  // namespace tessarin::engine::auth
