// The credentials the engine mints for its agents' sessions. Each one names
// the chat whose agent holds it and that chat's sandbox, and opens the
// local RPC channel in place of the window's token until its session ends:
// calls made with it are that chat's (agent_door.hpp), whatever their
// params say. A credential is 64 hexadecimal characters of OS randomness,
// a secret like the window's token: it is never logged, and only its
// SHA-256 digest is kept here, so that a look-up's timing tells nothing
// about the credentials held.
//
// `AgentCredentials` is shared by the local channel's admission, the agent
// door and the session runtime; it is safe from any thread (one mutex, held
// for a look-up or a change, never across a wait). An `AgentGrant` belongs
// to the session that minted it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/sha256.hpp"
#include "base/error.hpp"
#include "engine/dispatch/call.hpp"

namespace tessarin::engine::dispatch {

// What names a credential here: the digest of its text.
using CredentialKey = bytes::Sha256Digest;

class AgentCredentials;

// One minted credential; it stops working when revoked or dropped, which
// the session does when it ends. Move-only.
class AgentGrant {
public:
  AgentGrant() = default;
  AgentGrant(AgentGrant&& other) noexcept;
  AgentGrant& operator=(AgentGrant&& other) noexcept;
  AgentGrant(const AgentGrant&) = delete;
  AgentGrant& operator=(const AgentGrant&) = delete;
  ~AgentGrant();

  // The secret: for the agent's MCP server, and nothing else.
  const std::string& token() const noexcept { return token_; }
  const CredentialKey& key() const noexcept { return key_; }
  bool live() const noexcept { return !owner_.expired() && !token_.empty(); }
  // The chat's sandbox changed (a reconfigured session).
  void set_sandbox(doc::SandboxMode sandbox);
  void revoke();

private:
  friend class AgentCredentials;
  AgentGrant(std::weak_ptr<AgentCredentials> owner, std::string token, CredentialKey key)
      : owner_(std::move(owner)), token_(std::move(token)), key_(key) {}

  std::weak_ptr<AgentCredentials> owner_;
  std::string token_;
  CredentialKey key_{};
};

class AgentCredentials : public std::enable_shared_from_this<AgentCredentials> {
public:
  static std::shared_ptr<AgentCredentials> create() { return std::shared_ptr<AgentCredentials>(new AgentCredentials); }
  AgentCredentials(const AgentCredentials&) = delete;
  AgentCredentials& operator=(const AgentCredentials&) = delete;

  // A fresh credential for `caller`'s session; fails only without OS
  // randomness.
  Result<AgentGrant> mint(AgentCaller caller);
  // The key of `token` while it is a live credential.
  std::optional<CredentialKey> find(std::string_view token) const;
  // Who a live credential names; none once it is revoked.
  std::optional<AgentCaller> caller(const CredentialKey& key) const;
  // Revokes every credential that names the chat (it was archived or
  // deleted); each stops working before this returns. How many there were.
  std::size_t revoke_chat(std::string_view chat_id);
  // Live credentials (for tests and monitoring).
  std::size_t size() const;

private:
  friend class AgentGrant;
  AgentCredentials() = default;
  void set_sandbox(const CredentialKey& key, doc::SandboxMode sandbox);
  void revoke(const CredentialKey& key);

  mutable std::mutex mutex_;
  std::map<CredentialKey, AgentCaller> live_;  // guarded by mutex_
};

}  // namespace tessarin::engine::dispatch
