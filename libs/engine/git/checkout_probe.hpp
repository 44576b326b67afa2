// The checkout that holds a folder and its HEAD, read in-process with
// libgit2 instead of by starting git: a turn asks both before it starts,
// and a git process there costs milliseconds the first reply waits for.
//
// The answers are git's own: the in-process reading answers only where it
// cannot differ from git (the folder, its work tree and git folder owned
// by this user, no GIT_* variable that steers discovery, no repository
// extension or core.worktree, HEAD a plain branch or a commit); everywhere
// else it leaves the answer to git, which reads the place as
// `checkout_place` does; a `.git` that leads elsewhere (checkout_place.hpp)
// is no checkout here either.
//
// `probe_checkout` blocks (it reads the file system). No shared state;
// safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/env/environment.hpp"
#include "base/error.hpp"
#include "engine/git/git_checkout.hpp"

namespace tessarin::engine::git {

// A checkout and what its HEAD names.
struct CheckoutHead {
  GitCheckout checkout;
  // The branch checked out; "HEAD" when detached (as `current_branch`).
  std::string branch;
  // The commit HEAD names; none on an unborn branch.
  std::optional<std::string> head_sha;
  friend bool operator==(const CheckoutHead&, const CheckoutHead&) = default;
};

// What the in-process reading found.
struct NotACheckout {};
struct AskGit {};
using CheckoutProbe = std::variant<CheckoutHead, NotACheckout, AskGit>;

// Reads the checkout holding `folder` in-process. `env` is the engine's
// environment (git sees the same).
CheckoutProbe probe_checkout(std::string_view device_id, const std::filesystem::path& folder,
                             const env::Environment& env);

}  // namespace tessarin::engine::git
