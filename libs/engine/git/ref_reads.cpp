/*
 * Builds a small git folder for a linked worktree on the blocking pool, then hands its path to a
 * shared OwnGitDir, whose destructor deletes it, and points the git options at it. A caller has to
 * hold the returned git_dir for as long as a git runs with the returned options, or the folder
 * they name is gone.
 */
#include "engine/git/ref_reads.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/fs/engine_temp.hpp"
#include "base/fs/private_file.hpp"
#include "base/fs/regular_file.hpp"
#include "base/fs/write_all.hpp"
#include "base/runtime/blocking.hpp"
#include "engine/git/checkout_place.hpp"
#include "engine/git/git_checkout.hpp"

namespace tessarin::engine::git {

namespace {

// Far more than a HEAD holds.
constexpr std::size_t head_cap = 64 * 1024;

// A file of the call's own folder, made and written once: it goes with the
// call (and a start sweeps what a kill left), so nothing of it is flushed.
Result<void> put_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fd = fs::open_private_file(path, fs::PrivateOpen::create_new);
  if (!fd) return fail(std::move(fd.error()));
  if (auto wrote = fs::write_all(fd->get(), bytes); !wrote)
    return fail(std::move(wrote.error()).context(fmt::format("cannot write {}", path.string())));
  return {};
}

// The folder of `common`'s refs for a worktree whose HEAD is `git_dir`'s.
Result<std::filesystem::path> make_own_git_dir(const std::filesystem::path& git_dir,
                                               const std::filesystem::path& common, const env::Environment& env) {
  // A HEAD that is itself a symbolic link is refused, which fails the whole call.
  auto head = fs::read_regular_file(git_dir / "HEAD", {.cap = head_cap, .final_link = fs::FinalLink::refuse});
  if (!head) return fail(std::move(head.error().error).context(fmt::format("cannot read {}", (git_dir / "HEAD").string())));
  auto made = fs::make_engine_temp_dir("worktree-git-dir", env);
  if (!made) return fail(std::move(made.error()).context("cannot make a git folder to read the worktree's refs"));
  // No OwnGitDir holds the folder yet, so a failed write has to remove it here.
  const auto removed = [&](Error error) {
    std::error_code ec;
    std::filesystem::remove_all(*made, ec);
    return fail(std::move(error));
  };
  if (auto put = put_new_file(*made / "commondir", common.string() + "\n"); !put) return removed(std::move(put.error()));
  if (auto put = put_new_file(*made / "HEAD", *head); !put) return removed(std::move(put.error()));
  return std::move(*made);
}

}  // namespace

OwnGitDir::~OwnGitDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

rt::Awaitable<Result<RefReads>> ref_reads(const GitCheckout& checkout, GitOptions pinned) {
  // An empty common folder, or one equal to the git folder, means there is no separate worktree
  // folder to stand in for.
  if (checkout.common_dir.empty() || checkout.common_dir == checkout.git_dir) co_return RefReads{std::move(pinned), nullptr};
  // Captures copies, so the work on the pool refers to neither the checkout nor the options.
  auto make = [git_dir = checkout.git_dir, common = checkout.common_dir, env = pinned.base_env] {
    return make_own_git_dir(git_dir, common, env);
  };
  auto made = co_await rt::run_blocking(std::move(make));
  if (!made) co_return fail(std::move(made.error()));
  auto own = std::make_shared<const OwnGitDir>(std::move(*made));
  // Has to come before the return, which moves both the options and the folder's holder away.
  pinned.base_env = pinned_env(pinned.base_env, checkout.root, own->path(), checkout.common_dir);
  co_return RefReads{std::move(pinned), std::move(own)};
}

}  // namespace tessarin::engine::git
