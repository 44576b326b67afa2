/*
 * Keeps the store's paths and its list of extra roots; readers take a copy under the shared lock
 * and walk it without one.
 */
#include "engine/uploads/upload_store.hpp"

#include <algorithm>
#include <mutex>

namespace tessarin::engine::uploads {

UploadStore::UploadStore(std::filesystem::path folder, std::optional<std::filesystem::path> first_root)
    : folder_(std::move(folder)), temp_(folder_ / "tmp") {
  if (first_root) extra_.push_back(std::move(*first_root));
}

std::vector<std::filesystem::path> UploadStore::extra_roots() const {
  std::shared_lock lock(mutex_);
  return extra_;
}

namespace {

// "a", "a/" and "a/." name one folder.
std::filesystem::path comparable(const std::filesystem::path& p) {
  auto normal = p.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

// The exclusive lock spans the search and the append, so two threads adding one folder cannot both
// append it. Paths are compared as text: symbolic links are not resolved.
void UploadStore::add_root(std::filesystem::path root) {
  std::unique_lock lock(mutex_);
  const auto key = comparable(root);
  if (std::none_of(extra_.begin(), extra_.end(), [&](const auto& known) { return comparable(known) == key; }))
    extra_.push_back(std::move(root));
}

}  // namespace tessarin::engine::uploads
