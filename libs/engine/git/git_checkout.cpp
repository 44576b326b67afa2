/*
 * Builds a checkout value from a place already read, deriving its id from the device id and git
 * folder, not the top-level folder.
 */
#include "engine/git/git_checkout.hpp"

#include "base/bytes/sha256.hpp"
#include "engine/git/paths.hpp"

namespace tessarin::engine::git {

std::string device_path_digest(std::string_view device_id, const std::filesystem::path& path) {
  auto text = path_text(path);
  // The zero byte marks where the id ends: without it, "ab" with "c" and "a" with "bc" would hash
  // alike.
  return bytes::Sha256().update(device_id).update_byte('\0').update(text).hex();
}

Result<GitCheckout> checkout_at(std::string_view device_id, const std::filesystem::path& folder,
                                const CheckoutPlace& place) {
  // Must come first: the return below dereferences `git_dir`.
  if (!place.git_dir) return fail(Error::git("fatal: not a git repository: " + path_text(folder)));
  return GitCheckout{device_path_digest(device_id, *place.git_dir), place.root, *place.git_dir,
                     place.common_dir.value_or(std::filesystem::path())};
}

}  // namespace tessarin::engine::git
