#include "engine/agent_accounts/sign_in/pending_logins.hpp"

#include "engine/agent_accounts/sign_in/cli_sign_in.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tessarin::engine::agent_accounts {

namespace {

rt::Instant started_at(const PendingLogin& login) {
  return std::visit([](const auto& l) { return l.started_at; }, login);
}

void stop_login(PendingLogin& login) {
  if (auto* cli = std::get_if<CliLogin>(&login)) {
    if (cli->child) cli->child->stop();
    for (const auto& w : cli->watchers) w.abort();
    std::error_code ignored;
    std::filesystem::remove_all(cli->home, ignored);
  }
  if (auto* task = std::get_if<TaskLogin>(&login)) {
    task->task.abort();
    if (task->home) {
      std::error_code ignored;
      std::filesystem::remove_all(*task->home, ignored);
    }
  }
}

}  // namespace

std::optional<std::uint16_t> callback_port_of_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  std::optional<std::string> redirect;
  for (auto param : parsed->params()) {
    if (param.key == "redirect_uri") {
      redirect = std::string(param.value);
      break;
    }
  }
  if (!redirect) return std::nullopt;
  auto target = boost::urls::parse_uri(*redirect);
  if (!target || target->scheme() != "http") return std::nullopt;
  const std::string host(target->encoded_host());
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return std::nullopt;
  if (!target->has_port() || target->port().empty()) return std::nullopt;
  const auto port = target->port_number();
  if (port == 0 || port == 80) return std::nullopt;
  return port;
}

std::string new_login_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

void PendingLogins::insert(const std::string& login_id, PendingLogin login) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(login_id, std::move(login));
}

std::optional<PendingLogin> PendingLogins::find(const std::string& login_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(login_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<PendingLogin> PendingLogins::take(const std::string& login_id) {
  relay_->remove(login_id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(login_id);
  if (it == entries_.end()) return std::nullopt;
  auto login = std::move(it->second);
  entries_.erase(it);
  return login;
}

void PendingLogins::cancel(const std::string& login_id) {
  if (auto login = take(login_id)) stop_login(*login);
}

void PendingLogins::cancel_where(const std::function<bool(const PendingLogin&)>& match) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, login] : entries_)
      if (match(login)) ids.push_back(id);
  }
  for (const auto& id : ids) cancel(id);
}

void PendingLogins::sweep_stale() {
  const auto now = clock_->now();
  cancel_where([&](const PendingLogin& login) { return now - started_at(login) > sign_in_lifetime; });
}

void PendingLogins::cancel_logins_of(proto::HarnessKind harness) {
  cancel_where([&](const PendingLogin& login) {
    if (const auto* cli = std::get_if<CliLogin>(&login)) return cli->harness == harness;
    const auto* task = std::get_if<TaskLogin>(&login);
    return task && task->harness == harness;
  });
}

void PendingLogins::free_port_1455() {
  cancel_where([](const PendingLogin& login) {
    // `codex login` listens on 1455 itself.
    if (const auto* cli = std::get_if<CliLogin>(&login)) return cli->harness == proto::HarnessKind::Codex;
    const auto* task = std::get_if<TaskLogin>(&login);
    return task && task->callback_port == 1455;
  });
}

void PendingLogins::cancel_all() {
  cancel_where([](const PendingLogin&) { return true; });
}

std::size_t PendingLogins::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<rt::Instant> PendingLogins::next_expiry() const {
  std::lock_guard lock(mutex_);
  std::optional<rt::Instant> oldest;
  for (const auto& [id, login] : entries_) {
    const auto at = started_at(login);
    if (!oldest || at < *oldest) oldest = at;
  }
  if (!oldest) return std::nullopt;
  return *oldest + sign_in_lifetime;
}

}  // namespace tessarin::engine::agent_accounts
