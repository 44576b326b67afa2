/*
 * Hands an explicitly named path back unchanged, or fails with one message whether it is missing,
 * unreadable or a folder.
 */
#include "harness/launch/explicit_path.hpp"

#include <fmt/format.h>

namespace tessarin::harness::executable {

Result<std::filesystem::path> require_existing(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return fail(fmt::format("{} does not exist", path.string()));
}

}  // namespace tessarin::harness::executable
