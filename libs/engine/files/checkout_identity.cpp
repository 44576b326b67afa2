/*
 * Lets libgit2 search upwards from a folder for its repository, makes the two paths it reports
 * canonical, and derives the checkout id from the device id and the git folder.
 */
#include "engine/files/checkout_identity.hpp"

#include <git2.h>

#include <mutex>

namespace tessarin::engine::files {

std::optional<repos::GitCheckout> discover_checkout(std::string_view device_id, const std::filesystem::path& folder) {
  static std::once_flag init;
  std::call_once(init, [] { git_libgit2_init(); });
  git_repository* repo = nullptr;
  if (git_repository_open_ext(&repo, folder.c_str(), 0, nullptr) != 0) return std::nullopt;
  std::unique_ptr<git_repository, void (*)(git_repository*)> owner(repo, git_repository_free);
  const char* workdir = git_repository_workdir(repo);
  const char* git_dir = git_repository_path(repo);
  // A bare repository has no working folder.
  if (!workdir || !git_dir) return std::nullopt;
  // libgit2 ends folder paths with a slash: "/w/app/" becomes "/w/app", while "/" stays.
  auto strip = [](std::filesystem::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return repos::canonical_or_same(p);
  };
  auto root = strip(workdir);
  auto dir = strip(git_dir);
  return repos::GitCheckout{repos::device_path_digest(device_id, dir), std::move(root), std::move(dir)};
}

}  // namespace tessarin::engine::files
