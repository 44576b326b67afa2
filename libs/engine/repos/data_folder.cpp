/*
 * Splits the data folder into a fenced part and open work folders, as paths fixed once in `of`.
 * `fences` tests against that split, while `git_exclusions` builds on `relative_to` and ignores
 * it.
 */
#include "engine/repos/data_folder.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace tessarin::engine::repos {

namespace {

// The folders of the data folder that chats work in.
constexpr std::array<std::string_view, 3> work_folders = {"scratch", "worktrees", "repos"};

}  // namespace

DataFolder DataFolder::of(const std::filesystem::path& data_dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(data_dir, ec);
  DataFolder folder;
  folder.data_dir_ = ec ? data_dir.lexically_normal() : canonical;
  // A trailing slash leaves an empty last part: "/srv/data/" becomes "/srv/data", so relative
  // paths end in a name.
  if (!folder.data_dir_.has_filename()) folder.data_dir_ = folder.data_dir_.parent_path();
  for (auto name : work_folders) folder.open_folders_.push_back(folder.data_dir_ / std::string(name));
  return folder;
}

bool DataFolder::fences(const std::filesystem::path& path) const {
  if (!git::path_is_under(path, data_dir_)) return false;
  // Under "/srv/data", "/srv/data/keys" is fenced but "/srv/data/repos/a" is not; the data folder
  // itself is in no open folder, so it is fenced.
  return std::none_of(open_folders_.begin(), open_folders_.end(),
                      [&](const auto& open) { return git::path_is_under(path, open); });
}

std::optional<std::filesystem::path> DataFolder::relative_to(const std::filesystem::path& root) const {
  if (!lies_below(root)) return std::nullopt;
  auto relative = data_dir_.lexically_relative(root);
  // A `root` equal to the data folder gives ".", which would exclude the whole checkout.
  if (relative.empty() || relative == ".") return std::nullopt;
  return relative;
}

std::vector<std::string> DataFolder::git_exclusions(const std::filesystem::path& root) const {
  auto relative = relative_to(root);
  if (!relative) return {};
  // Literal: a data folder named with "*" or "?" is only a name.
  return {":(top,exclude,literal)" + relative->generic_string()};
}

}  // namespace tessarin::engine::repos
