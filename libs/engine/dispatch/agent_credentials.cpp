/*
 * Live tokens are held as a map from their digest to the chat and sandbox they stand for. A grant
 * holds the plain token and reaches its map entry through a weak pointer and the digest, so it
 * neither keeps the store alive nor needs it to outlive the grant. Entries end through the grant
 * or through their chat, and both ways take the store's mutex.
 */
#include "engine/dispatch/agent_credentials.hpp"

#include "rpc/ipc_auth.hpp"

namespace tessarin::engine::dispatch {

AgentGrant::AgentGrant(AgentGrant&& other) noexcept
    : owner_(std::move(other.owner_)), token_(std::move(other.token_)), key_(other.key_) {
  // Both grants now hold the same key, so the source must lose its owner: otherwise its destructor
  // would revoke the credential just moved.
  other.owner_.reset();
  other.token_.clear();
}

AgentGrant& AgentGrant::operator=(AgentGrant&& other) noexcept {
  if (this != &other) {
    // The credential held so far ends first, since overwriting its key would leave it live with no
    // grant to revoke it. The self-check keeps a self-move from revoking its own.
    revoke();
    owner_ = std::move(other.owner_);
    token_ = std::move(other.token_);
    key_ = other.key_;
    other.owner_.reset();
    other.token_.clear();
  }
  return *this;
}

AgentGrant::~AgentGrant() { revoke(); }

void AgentGrant::set_sandbox(doc::SandboxMode sandbox) {
  if (auto owner = owner_.lock()) owner->set_sandbox(key_, sandbox);
}

// A second call finds no owner and does nothing, so an explicit revoke and the destructor can both
// run.
void AgentGrant::revoke() {
  if (auto owner = owner_.lock()) owner->revoke(key_);
  owner_.reset();
  token_.clear();
}

Result<AgentGrant> AgentCredentials::mint(AgentCaller caller) {
  auto token = rpc::ipc_auth::generate_token();
  if (!token) return fail(Error("no credential for the agent's session").caused_by(token.error()));
  const auto key = bytes::sha256(*token);
  {
    std::lock_guard lock(mutex_);
    live_.insert_or_assign(key, std::move(caller));
  }
  return AgentGrant(weak_from_this(), std::move(*token), key);
}

std::optional<CredentialKey> AgentCredentials::find(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const auto key = bytes::sha256(token);
  std::lock_guard lock(mutex_);
  if (!live_.contains(key)) return std::nullopt;
  return key;
}

std::optional<AgentCaller> AgentCredentials::caller(const CredentialKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = live_.find(key);
  if (it == live_.end()) return std::nullopt;
  return it->second;
}

std::size_t AgentCredentials::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void AgentCredentials::set_sandbox(const CredentialKey& key, doc::SandboxMode sandbox) {
  std::lock_guard lock(mutex_);
  // A missing key is left missing: inserting here would bring back a credential that `revoke_chat`
  // already ended.
  if (auto it = live_.find(key); it != live_.end()) it->second.sandbox = sandbox;
}

std::size_t AgentCredentials::revoke_chat(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(live_, [&](const auto& entry) { return entry.second.chat_id == chat_id; });
}

void AgentCredentials::revoke(const CredentialKey& key) {
  std::lock_guard lock(mutex_);
  live_.erase(key);
}

}  // namespace tessarin::engine::dispatch
