// git's access to GitHub on a Cloud machine: the credential store
// (`<home>/.git-credentials`, 0600, git's own format: one URL whose user and
// password are percent-encoded), written whole from the vault's grant, and
// git's global credential helper "store" that reads it; and git's global
// identity. Everything git is told goes through the repository runner with
// HOME set to `home`, so the engine's git commands and the agents' see it.
//
// Free coroutines without state; the caller serialises writers (git's
// global configuration takes a lock file of its own). No token reaches a
// returned text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "base/runtime/clock.hpp"
#include "base/runtime/task.hpp"
#include "engine/dispatch/vault_grant.hpp"

namespace tessarin::engine::credentials {

// Where git's global configuration is, and what git starts from.
struct GitHome {
  std::filesystem::path home;
  env::Environment env;
  std::reference_wrapper<const rt::Clock> clock;
};

std::filesystem::path git_credentials_file(const GitHome& at);

// The store's one line for the grant.
std::string git_credentials_line(const dispatch::GithubGrant& grant);

// Writes the store and sets the helper; none, or why git's access is not
// set up.
rt::Awaitable<std::optional<std::string>> write_git_credentials(const GitHome& at, const dispatch::GithubGrant& grant);

// Removes the store and the helper "store" that the engine set; a store or
// helper that is not there counts as removed. Never fails.
rt::Awaitable<void> remove_git_credentials(const GitHome& at);

// git's global user.name and user.email.
rt::Awaitable<Result<void>> set_git_identity(const GitHome& at, std::string name, std::string email);

}  // namespace tessarin::engine::credentials
