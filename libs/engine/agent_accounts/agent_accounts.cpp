#include "engine/agent_accounts/agent_accounts.hpp"

#include "engine/agent_accounts/usage/usage_probes.hpp"

#include <map>
#include <set>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/runtime/blocking.hpp"
#include "base/runtime/task.hpp"
#include "base/time/clock.hpp"
#include "engine/agent_accounts/claude_refresh_lock.hpp"
#include "engine/agent_accounts/hermes_pool.hpp"
#include "engine/agent_accounts/identities.hpp"
#include "engine/agent_accounts/save_login.hpp"
#include "engine/agent_accounts/live_files.hpp"
#include "engine/agent_accounts/provider_auth_files.hpp"

namespace tessarin::engine::agent_accounts {

namespace {

constexpr std::string_view log_target = "tessarin_engine::agent_accounts";
Error message(std::string text) { return Error(std::move(text)); }

}  // namespace

std::shared_ptr<AgentAccounts> AgentAccounts::open(AgentAccountsOptions options) {
  const auto dir = options.locations.data_dir / "agent-accounts";
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) {
    if (auto made = ensure_private_dir(dir); !made)
      LOG_WARN(log_target, "could not make the agent-accounts dir private", {"error", made.error().chain_text()});
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.size() < 7 || !name.starts_with(".login-")) continue;
      std::error_code ignored;
      // A link is removed itself; a plain file is left where it is.
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) std::filesystem::remove_all(it->path(), ignored);
      else if (it->is_symlink(ignored)) std::filesystem::remove(it->path(), ignored);
    }
  }
  auto accounts = std::make_shared<AgentAccounts>(std::move(options));
  accounts->usage_->cache = load_usage_cache(accounts->options_.locations.data_dir);
  return accounts;
}

std::optional<json::Value> AgentAccounts::cached_claude_credentials(const std::optional<std::string>& key) {
  const auto now = clock().now();
  {
    std::lock_guard lock(claude_cache_mutex_);
    if (claude_cache_.filled && claude_cache_.key == key && now - claude_cache_.read_at < std::chrono::seconds(10))
      return claude_cache_.document;
  }
  auto document = read_claude_credentials(options_.locations);
  std::lock_guard lock(claude_cache_mutex_);
  claude_cache_ = {.key = key, .document = document, .read_at = now, .filled = true};
  return document;
}

void AgentAccounts::clear_claude_cache() {
  std::lock_guard lock(claude_cache_mutex_);
  claude_cache_.key.reset();
  claude_cache_.filled = false;
}

rt::Awaitable<std::vector<ProviderLiveLogin>> AgentAccounts::look_up_provider_logins() {
  auto read = [at = options_.locations] {
    std::vector<ProviderLiveLogin> found;
    for (auto harness : {HarnessKind::Opencode, HarnessKind::Pi}) {
      for (const auto& known : known_providers(harness)) {
        auto entry = read_provider_oauth_entry(at, harness, std::string(known.name));
        if (!entry) continue;
        ProviderLiveLogin live{harness, std::string(known.name), known.provider_class, std::nullopt};
        live.login = CapturedLogin{.credentials = std::move(*entry)};
        found.push_back(std::move(live));
      }
    }
    return found;
  };
  auto entries = co_await rt::run_blocking(std::move(read));
  if (!entries) co_return std::vector<ProviderLiveLogin>{};
  for (auto& live : *entries) {
    auto entry = std::move(*live.login->credentials);
    live.login.reset();
    if (live.provider_class == 0) {
      live.login = chatgpt_identity(live.provider, entry, std::nullopt);
      continue;
    }
    if (!options_.http) continue;
    ProviderLookup lookup{*options_.http, options_.endpoints, identity_lookups_, clock(),
                          options_.locations.data_dir};
    auto identified = provider_login_identity(lookup, live.provider, std::move(entry), live.harness, live.provider_class);
    live.login = co_await std::move(identified);
  }
  co_return std::move(*entries);
}

rt::Awaitable<std::optional<CapturedLogin>> AgentAccounts::identify_provider_entry(HarnessKind harness,
                                                                                   std::string provider,
                                                                                   json::Value entry) {
  const auto provider_class = provider_number(harness, provider);
  if (!provider_class || !options_.http) co_return std::nullopt;
  ProviderLookup lookup{*options_.http, options_.endpoints, identity_lookups_, clock(),
                        options_.locations.data_dir};
  auto identified = provider_login_identity(lookup, std::move(provider), std::move(entry), harness, *provider_class);
  co_return co_await std::move(identified);
}

rt::Awaitable<std::optional<std::string>> AgentAccounts::provider_live_key(HarnessKind harness, std::string provider) {
  const auto provider_class = provider_number(harness, provider);
  if (!provider_class) co_return std::nullopt;
  auto read = [at = options_.locations, harness, provider] { return read_provider_oauth_entry(at, harness, provider); };
  auto entry = co_await rt::run_blocking(std::move(read));
  if (!entry || !*entry) co_return std::nullopt;
  std::optional<CapturedLogin> login;
  if (*provider_class == 0) {
    login = chatgpt_identity(provider, **entry, std::nullopt);
  } else if (options_.http) {
    ProviderLookup lookup{*options_.http, options_.endpoints, identity_lookups_, clock(),
                          options_.locations.data_dir};
    auto identified = provider_login_identity(lookup, provider, std::move(**entry), harness, *provider_class);
    login = co_await std::move(identified);
  }
  if (!login) co_return std::nullopt;
  co_return login->account_key;
}

rt::Awaitable<Result<api::AgentAccountsSnapshot>> AgentAccounts::build_list_off_thread() {
  auto provider_logins = co_await look_up_provider_logins();
  auto build = [this, logins = std::move(provider_logins)]() -> Result<api::AgentAccountsSnapshot> {
    auto gathered = gather_logins(logins);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    return assemble_with_usage(*gathered);
  };
  co_return co_await rt::run_blocking(std::move(build));
}

api::AgentAccountsSnapshot AgentAccounts::assemble_with_usage(const GatheredLogins& gathered) {
  UsageEntries cache;
  {
    std::lock_guard lock(usage_->cache_mutex);
    cache = usage_->cache;
  }
  return assemble_account_list(gathered, cache, now_ms());
}

rt::Awaitable<Result<api::AgentAccountsSnapshot>> AgentAccounts::list(bool force_usage) {
  auto guard = co_await accounts_lock_.lock();
  if (!force_usage) co_return co_await build_list_off_thread();
  // Live logins are captured first, so the probes see every saved login;
  // the answer is assembled from the same gathering.
  auto provider_logins = co_await look_up_provider_logins();
  auto gather = [this, logins = std::move(provider_logins)] { return gather_logins(logins); };
  auto gathered = co_await rt::run_blocking(std::move(gather));
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  std::vector<UsageTarget> targets;
  for (const auto& [slot, live] : saved_logins_of(*gathered)) targets.push_back({.slot = *slot, .active = live});
  auto probed = co_await run_usage_probes(*this, std::move(targets));
  // The file is written behind the answer, which reads the entries in memory.
  if (probed) {
    const auto executor = co_await boost::asio::this_coro::executor;
    usage_writer_.write(executor, std::move(*probed));
  }
  // Devin's probes may have rewritten its saved logins' profiles.
  auto assemble = [this, &gathered]() -> api::AgentAccountsSnapshot {
    for (auto& [harness, slots] : gathered->saved)
      if (harness == HarnessKind::Devin) slots = list_slots(options_.locations.data_dir, HarnessKind::Devin);
    return assemble_with_usage(*gathered);
  };
  co_return co_await rt::run_blocking(std::move(assemble));
}

rt::Awaitable<Result<void>> AgentAccounts::adopt_live_login(const Slot& slot) {
  const auto harness = slot.harness;
  ClaudeLoginLock claude_lock;
  if (harness == HarnessKind::ClaudeCode) {
    auto taken = co_await lock_claude_login(options_.locations.claude_config_dir, clock(), options_.executor);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    claude_lock = std::move(*taken);
  }
  // Pi's and OpenCode's live login is named by its provider (a lookup).
  std::optional<std::string> provider_live;
  if ((harness == HarnessKind::Pi || harness == HarnessKind::Opencode) && slot.store_key)
    provider_live = co_await provider_live_key(harness, *slot.store_key);
  auto adopted = co_await rt::run_blocking([&]() -> Result<void> {
    const auto& at = options_.locations;
    const auto live = provider_live ? provider_live : live_account_key(at, harness, slot.store_key);
    const bool same = live && *live == slot.account_key;
    switch (harness) {
      case HarnessKind::ClaudeCode:
        if (live && !same) return {};
        return switch_claude_credentials(at, slot);
      case HarnessKind::Codex:
        if (live && !same) return {};
        return install_codex_login(at, slot);
      case HarnessKind::Cursor: {
        auto auth = read_json_object(at.cursor_auth_file);
        if (auth && cursor_key_usable(*auth, now_ms()) && !same) return {};
        return install_cursor_login(at, slot);
      }
      case HarnessKind::Grok:
        if (live && !same) return {};
        return install_grok_login(at, slot, clock());
      case HarnessKind::Pi:
      case HarnessKind::Opencode:
        if (!slot.store_key) return {};
        if (live ? !same : read_provider_oauth_entry(at, harness, *slot.store_key).has_value()) return {};
        return install_provider_login(at, harness, *slot.store_key, slot, clock());
      case HarnessKind::Devin:
        if (live && !same) return {};
        return install_devin_login(at, slot);
      default:
        return {};
    }
  });
  if (adopted) clear_claude_cache();
  claude_lock.release();
  co_return adopted;
}

rt::Awaitable<Result<void>> AgentAccounts::store_finished_login(HarnessKind harness, CapturedLogin login) {
  auto guard = co_await accounts_lock_.lock();
  auto slot = co_await rt::run_blocking([&]() -> Result<std::optional<Slot>> {
    if (auto saved = save_captured_login(options_.locations.data_dir, harness, login, now_ms()); !saved)
      return fail(std::move(saved.error()));
    return read_slot(options_.locations.data_dir, harness, slot_id(harness, login.account_key));
  });
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  if (!*slot) co_return Result<void>{};
  co_return co_await adopt_live_login(**slot);
}

rt::Awaitable<Result<void>> AgentAccounts::save_signed_in_slot(Slot slot) {
  auto guard = co_await accounts_lock_.lock();
  struct Placed {
    std::optional<tessarin::fs::PlacedFile> file;
    std::optional<Slot> slot;
  };
  auto placed = co_await rt::run_blocking([&]() -> Result<Placed> {
    auto file = place_slot(options_.locations.data_dir, slot);
    if (!file) return fail(std::move(file.error()));
    return Placed{std::move(*file), read_slot(options_.locations.data_dir, slot.harness, slot.id)};
  });
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  // The saved login reaches the disk while it goes live: a sign-in waits
  // for the slower of the two flushes, not for one after the other.
  auto flush = [file = std::move(*placed->file)]() mutable { return file.flush(); };
  const auto executor = co_await boost::asio::this_coro::executor;
  auto flushing_work = rt::run_blocking(std::move(flush));
  auto flushing = rt::spawn(executor, std::move(flushing_work));
  Result<void> adopted;
  if (placed->slot) adopted = co_await adopt_live_login(*placed->slot);
  auto flushed = co_await flushing.join();
  if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  co_return adopted;
}

rt::Awaitable<Result<Slot>> AgentAccounts::claude_login_to_switch_to(Slot slot) {
  // Tokens that outlive the next few minutes go live as they are; so does
  // the login that is live already (Claude Code refreshes its own).
  const auto* oauth = slot.credentials.find("claudeAiOauth");
  const auto* expires = oauth ? oauth->find("expiresAt") : nullptr;
  const auto now = clock().wall_ms();
  if (expires && expires->kind() == json::Kind::UInt && expires->as_uint() > 0 && now >= 0 &&
      expires->as_uint() > static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(claude_expiry_margin_ms))
    co_return slot;
  auto live = co_await rt::run_blocking([&] { return live_account_key(options_.locations, HarnessKind::ClaudeCode); });
  if (live && *live && **live == slot.account_key) co_return slot;
  // Tokens close to their end would leave Claude Code signed out: renewed
  // first.
  auto refreshed = co_await refresh_claude_slot(*this, slot);
  if (!refreshed) {
    const auto* refused = std::get_if<probe::Unauthorized>(&refreshed.error());
    if (refused && refused->status == 400)
      co_return std::unexpected(message(fmt::format(
          "The saved Claude login for {} has expired. Sign in to it again with Add account, then switch.",
          slot.profile.email)));
    co_return slot;
  }
  if (!*refreshed) co_return slot;
  auto reread = co_await rt::run_blocking(
      [&] { return read_slot(options_.locations.data_dir, HarnessKind::ClaudeCode, slot.id); });
  if (reread && *reread) co_return std::move(**reread);
  co_return slot;
}

rt::Awaitable<Result<api::AgentAccountsSnapshot>> AgentAccounts::activate(HarnessKind harness, std::string account_id) {
  if (harness == HarnessKind::Hermes)
    co_return std::unexpected(message("Hermes picks from its own credential pool — tessarin doesn't reorder it. Use "
                                      "`hermes auth` to manage it."));
  auto guard = co_await accounts_lock_.lock();
  ClaudeLoginLock claude_lock;
  if (harness == HarnessKind::ClaudeCode) {
    auto taken = co_await lock_claude_login(options_.locations.claude_config_dir, clock(), options_.executor);
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    claude_lock = std::move(*taken);
  }
  clear_claude_cache();
  if (auto before = co_await build_list_off_thread(); !before) co_return std::unexpected(std::move(before.error()));

  auto listed = co_await rt::run_blocking([&]() -> Result<Slot> {
    const auto slots = list_slots(options_.locations.data_dir, harness);
    auto it = std::ranges::find(slots, account_id, &Slot::id);
    if (it == slots.end()) return fail(std::string("That saved login no longer exists — refresh and try again."));
    return *it;
  });
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (harness == HarnessKind::ClaudeCode) {
    auto fresh = co_await claude_login_to_switch_to(std::move(*listed));
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    listed = std::move(*fresh);
  }
  auto installed = co_await rt::run_blocking([&]() -> Result<void> {
    const auto* it = &*listed;
    switch (harness) {
      case HarnessKind::ClaudeCode:
        return switch_claude_credentials(options_.locations, *it);
      case HarnessKind::Codex:
        return install_codex_login(options_.locations, *it);
      case HarnessKind::Cursor:
        return install_cursor_login(options_.locations, *it);
      case HarnessKind::Devin:
        return install_devin_login(options_.locations, *it);
      case HarnessKind::Grok:
        return install_grok_login(options_.locations, *it, clock());
      case HarnessKind::Pi:
      case HarnessKind::Opencode:
        if (!it->store_key) return fail(std::string("That saved login names no provider."));
        return install_provider_login(options_.locations, harness, *it->store_key, *it, clock());
      default:
        return fail(fmt::format("agent accounts are not supported for {}", proto::harness_display_name(harness)));
    }
  });
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  clear_claude_cache();
  auto after = co_await build_list_off_thread();
  claude_lock.release();
  co_return after;
}

rt::Awaitable<Result<api::AgentAccountsSnapshot>> AgentAccounts::forget(HarnessKind harness, std::string account_id) {
  if (!well_formed_slot_id(account_id)) co_return std::unexpected(message("Unknown account."));
  if (harness == HarnessKind::Hermes)
    co_return std::unexpected(
        message("Hermes keeps this login in its own credential pool — remove it with `hermes auth remove`."));
  auto guard = co_await accounts_lock_.lock();
  auto before = co_await build_list_off_thread();
  if (!before) co_return std::unexpected(std::move(before.error()));

  const api::AgentAccount* entry = nullptr;
  for (const auto& account : before->accounts)
    if (account.harness == harness && account.id == account_id) entry = &account;
  static constexpr std::string_view changed = "The live login changed while it was being removed — refresh and try again.";

  if (entry && entry->active) {
    const auto provider = entry->provider;
    auto key = co_await rt::run_blocking([&] { return live_account_key(options_.locations, harness, provider); });
    if (!key || !*key || slot_id(harness, **key) != account_id) co_return std::unexpected(message(std::string(changed)));
    Result<void> signed_out;
    switch (harness) {
      case HarnessKind::ClaudeCode: {
        auto lock = co_await lock_claude_login(options_.locations.claude_config_dir, clock(), options_.executor);
        if (!lock) co_return std::unexpected(std::move(lock.error()));
        signed_out = co_await rt::run_blocking([&]() -> Result<void> {
          if (live_account_key(options_.locations, harness) != **key) return fail(std::string(changed));
          return sign_out_claude(options_.locations);
        });
        clear_claude_cache();
        lock->release();
        break;
      }
      case HarnessKind::Codex:
      case HarnessKind::Cursor:
      case HarnessKind::Devin:
        signed_out = co_await rt::run_blocking([&] { return remove_live_file(options_.locations, harness); });
        break;
      case HarnessKind::Grok:
        signed_out = co_await rt::run_blocking([&] { return remove_grok_login(options_.locations, clock()); });
        break;
      case HarnessKind::Pi:
      case HarnessKind::Opencode:
        if (!provider) {
          signed_out = fail(std::string("That login names no provider."));
          break;
        }
        signed_out = co_await rt::run_blocking(
            [&] { return remove_provider_login(options_.locations, harness, *provider, clock()); });
        break;
      default:
        signed_out = fail(std::string("That's the live login — it can't be removed here."));
    }
    if (!signed_out) co_return std::unexpected(std::move(signed_out.error()));
  }

  auto removed = co_await rt::run_blocking([&]() -> Result<void> {
    auto dir = slot_dir(options_.locations.data_dir, harness);
    if (!dir) return fail(std::move(dir.error()));
    std::error_code ec;
    std::filesystem::remove(*dir / (account_id + ".json"), ec);
    if (ec) return fail(Error::io(ec));
    return {};
  });
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return co_await build_list_off_thread();
}

}  // namespace tessarin::engine::agent_accounts
